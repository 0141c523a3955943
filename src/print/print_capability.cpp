#include "print/print_capability.h"

#include "print/print_availability.h"

namespace host {

std::string printCapabilityField() {
    const char* reason = printRedirectionState();
    if (reason[0] == '\0') return ",\"printProtocol\":\"print-v1\"";
    return std::string(",\"printUnavailableReason\":\"") + reason + "\"";
}

}  // namespace host
