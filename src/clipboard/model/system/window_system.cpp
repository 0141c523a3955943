#include "clipboard/model/system/window_system.h"

namespace zorvane::clipboard {

const WindowSystemAccess& sharedWindowSystem() {
    static const WindowSystemAccess system = platformWindowSystem();
    return system;
}

}  // namespace zorvane::clipboard
