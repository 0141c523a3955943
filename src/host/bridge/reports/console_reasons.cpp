#include "host/bridge/reports/console_reasons.h"

#include "foundation/diagnostics/diagnostics_fragments.h"

namespace host {

std::string knownConsoleReason(std::string_view code) {
    if (!code.empty() && isConsoleRecoveryReason(code)) return std::string(code);
    return "worker_failed";
}

}  // namespace host
