#include <cstdlib>

#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux_root_testing.h"

namespace host {

std::optional<std::string> exchangeLinuxRootVariable(const std::optional<std::string>& value) {
    std::optional<std::string> previous;
    if (const char* current = std::getenv(kLinuxRootVariable)) previous = current;
    if (value) {
        ::setenv(kLinuxRootVariable, value->c_str(), 1);
    } else {
        ::unsetenv(kLinuxRootVariable);
    }
    return previous;
}

}  // namespace host
