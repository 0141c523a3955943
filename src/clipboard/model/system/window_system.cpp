#include "clipboard/model/system/window_system.h"

namespace host::clipboard {

const WindowSystemAccess& sharedWindowSystem() {
    static const WindowSystemAccess system = platformWindowSystem();
    return system;
}

}  // namespace host::clipboard
