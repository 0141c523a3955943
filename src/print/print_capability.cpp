#include "print/print_capability.h"

namespace host {

// Print redirection is not part of this build: there is no spooler path to offer.
std::string printCapabilityField() { return ",\"printUnavailableReason\":\"print_spooler_unavailable\""; }

}  // namespace host
