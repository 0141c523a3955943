// The launch identity proofs on Linux: the simulated service manager, root standing in for the
// local system account, /proc for images and pidfds for processes, and the session's logon from
// the simulated sessions. A worker process has no token of its own here, so its scope is never
// shown and a launch record cannot be proven yet.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "display/profile/logon_scope.h"
#include "display/profile/process_identity.h"
#include "foundation/text/text.h"
#include "host/bridge/session/launch_identity.h"
#include "host/worker/worker_launch.h"

namespace host {

LaunchIdentityAccess linuxLaunchIdentityAccess() {
    LaunchIdentityAccess a;
    a.serviceControl = platformServiceControlAccess();
    a.serviceExecutable = platformServiceExecutableAccess();
    a.currentProcessId = [] { return static_cast<std::uint32_t>(::getpid()); };
    a.runsAsLocalSystem = [] { return ::getuid() == 0 && ::geteuid() == 0; };
    a.selfImageMatches = [](const std::u16string& path) {
        std::error_code error;
        const std::filesystem::path image = std::filesystem::read_symlink("/proc/self/exe", error);
        return !error && toWide(image.string()) == path;
    };
    a.processImageMatches = [](std::uintptr_t process, const std::u16string& path) {
        return processImageMatches(process, path);
    };
    a.selfIdentity = [] {
        const long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
        if (fd < 0) return NativeStreamProcessIdentity{};
        const NativeStreamProcessIdentity identity = processIdentity(static_cast<std::uintptr_t>(fd));
        ::close(static_cast<int>(fd));
        return identity;
    };
    a.processIdentity = [](std::uintptr_t process) { return processIdentity(process); };
    a.processRunning = [](std::uintptr_t process) {
        pollfd entry{static_cast<int>(process), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 0;
    };
    a.recoveryScopeForSession = [](std::uint32_t session) { return recoveryScopeForSession(session); };
    return a;
}

LaunchIdentityAccess platformLaunchIdentityAccess() { return linuxLaunchIdentityAccess(); }

}  // namespace host
