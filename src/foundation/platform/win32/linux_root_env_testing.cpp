#include "foundation/platform/linux_root_testing.h"

namespace host {

// The Windows build has no simulated machine, so nothing reads the variable.
std::optional<std::string> exchangeLinuxRootVariable(const std::optional<std::string>&) {
    return std::nullopt;
}

}  // namespace host
