// What the service proves before it records a console stream profile launch: that it is the
// running host service started from the verified executable, as the local system account, and
// that the session's worker runs the same image with the session user's logon.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "broker/status/service_executable.h"
#include "display/profile/stream_launch.h"
#include "servicecontrol/service_control.h"

namespace host {

struct LaunchIdentityAccess {
    ServiceControlAccess serviceControl;
    ServiceExecutableAccess serviceExecutable;
    std::function<std::uint32_t()> currentProcessId;
    std::function<bool()> runsAsLocalSystem;
    // The image of this process, and of another process, is the file at path.
    std::function<bool(const std::u16string& path)> selfImageMatches;
    std::function<bool(std::uintptr_t process, const std::u16string& path)> processImageMatches;
    std::function<NativeStreamProcessIdentity()> selfIdentity;
    std::function<NativeStreamProcessIdentity(std::uintptr_t process)> processIdentity;
    // The recovery scope of the session's user; throws "native_recovery_scope_unavailable".
    std::function<NativeRecoveryScope(std::uint32_t windowsSessionId)> recoveryScopeForSession;
    // The scope of the process's token; nothing when the token cannot be opened.
    std::function<std::optional<NativeRecoveryScope>(std::uintptr_t process, std::uint32_t windowsSessionId)>
        processScope;
    // A wait of 0 ms on the process times out.
    std::function<bool(std::uintptr_t process)> processRunning;
};

LaunchIdentityAccess windowsLaunchIdentityAccess();
LaunchIdentityAccess linuxLaunchIdentityAccess();
LaunchIdentityAccess platformLaunchIdentityAccess();

}  // namespace host
