// The launch identity proofs on Linux: the simulated service manager, root standing in for the
// local system account, /proc for images and pidfds for processes, and the session's logon from
// the simulated sessions. A worker process has no token of its own here, so its scope is never
// shown and a launch record cannot be proven yet.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "broker/status/service_executable.h"
#include "display/profile/logon_scope.h"
#include "display/profile/process_identity.h"
#include "foundation/text/text.h"
#include "host/bridge/session/launch_identity.h"
#include "host/worker/worker_launch.h"
#include "foundation/platform/linux/process_facts.h"

namespace host {

LaunchIdentityAccess linuxLaunchIdentityAccess() {
    LaunchIdentityAccess a;
    a.serviceControl = platformServiceControlAccess();
    a.serviceExecutable = platformServiceExecutableAccess();
    a.currentProcessId = [] { return static_cast<std::uint32_t>(::getpid()); };
    a.runsAsLocalSystem = [] { return ::getuid() == 0 && ::geteuid() == 0; };
    a.selfImageMatches = [](const std::u16string& path) {
        std::error_code error;
        const std::filesystem::path image = linuxProcessImage("self", error);
        return !error && simulatedWindowsProgramPath(image.string()) == path;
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
    a.processRunning = [](std::uintptr_t process) { return processRunning(process); };
    a.processScope = [](std::uintptr_t process, std::uint32_t session) -> std::optional<NativeRecoveryScope> {
        try {
            const NativeStreamProcessIdentity before = processIdentity(process);
            if (before.processId == 0) return std::nullopt;
            std::ifstream in("/proc/" + std::to_string(before.processId) + "/environ", std::ios::binary);
            std::string entry;
            std::optional<std::string> named;
            while (std::getline(in, entry, '\0'))
                if (entry.rfind("ZORVANE_SIMULATED_SESSION=", 0) == 0) named = entry.substr(26);
            // The id must still name the process the pidfd holds, and that process must still run.
            if (!named || *named != std::to_string(session) || processIdentity(process) != before ||
                !processRunning(process))
                return std::nullopt;
            return recoveryScopeForSession(session);
        } catch (...) {
            return std::nullopt;
        }
    };
    a.recoveryScopeForSession = [](std::uint32_t session) { return recoveryScopeForSession(session); };
    return a;
}

LaunchIdentityAccess platformLaunchIdentityAccess() { return linuxLaunchIdentityAccess(); }

}  // namespace host
