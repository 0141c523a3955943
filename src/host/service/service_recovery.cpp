#include "host/service/service_recovery.h"

#include <optional>

#include "display/recovery/recovery_inventory.h"
#include "host/bridge/session/launch_identity.h"

namespace host {

std::string serviceRecoveryFragment(std::uint32_t consoleSessionId) {
    const LaunchIdentityAccess identity = platformLaunchIdentityAccess();
    std::optional<NativeRecoveryScope> scope;
    if (consoleSessionId != 0 && consoleSessionId != 0xFFFFFFFFu) {
        try {
            scope = identity.recoveryScopeForSession(consoleSessionId);
        } catch (...) {
            // An unreadable logon reads as "unknown".
        }
    }
    return nativeRecoveryFragment(identity.selfIdentity ? identity.selfIdentity() : NativeStreamProcessIdentity{}, scope);
}

}  // namespace host
