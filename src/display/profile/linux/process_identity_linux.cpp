#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "display/profile/process_identity.h"
#include "foundation/platform/linux/process_start.h"

namespace host {
namespace {

// The process behind a pidfd, from its fdinfo; 0 when the descriptor is no pidfd or the process
// is gone (-1).
std::uint32_t pidfdProcessId(int pidfd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pid:", 0) == 0) {
            try {
                const long long pid = std::stoll(line.substr(4));
                return pid > 0 ? static_cast<std::uint32_t>(pid) : 0;
            } catch (...) {
                return 0;
            }
        }
    }
    return 0;
}

}  // namespace

NativeStreamProcessIdentity processIdentity(std::uintptr_t process) {
    const std::uint32_t pid = pidfdProcessId(static_cast<int>(process));
    if (pid == 0) return {};
    const std::uint64_t start = linuxAnyTaskStartTicks(pid);
    if (start == 0) return {};
    // The pid could have been reused between the two reads: the pidfd must still name it.
    if (pidfdProcessId(static_cast<int>(process)) != pid) return {};
    return {pid, start};
}

NativeStreamProcessObservation observeProcessState(const NativeStreamProcessIdentity& identity) {
    NativeStreamProcessObservation result;
    if (identity.processId == 0 || identity.processId == 0xFFFFFFFFu || identity.creationTime == 0) return result;
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(identity.processId), 0);
    if (fd < 0) {
        if (errno == ESRCH) result.state = NativeStreamProcessState::gone;
        return result;
    }
    result.handle = static_cast<std::uintptr_t>(fd);
    // Everything below asks the descriptor, which names this one process however its id is reused.
    pollfd entry{static_cast<int>(fd), POLLIN, 0};
    const int wait = ::poll(&entry, 1, 0);
    const NativeStreamProcessIdentity current = processIdentity(static_cast<std::uintptr_t>(fd));
    if (current.processId != identity.processId || current.creationTime == 0) return result;
    if (current.creationTime != identity.creationTime) {
        result.state = NativeStreamProcessState::gone;
    } else if (wait > 0) {
        result.state = NativeStreamProcessState::gone;
    } else if (wait == 0) {
        result.state = NativeStreamProcessState::running;
    }
    return result;
}

NativeStreamProcessIdentity currentProcessIdentity() {
    const long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
    if (fd < 0) return {};
    const NativeStreamProcessIdentity identity = processIdentity(static_cast<std::uintptr_t>(fd));
    ::close(static_cast<int>(fd));
    return identity;
}

void closeProcessHandle(std::uintptr_t process) { ::close(static_cast<int>(process)); }

bool processRunning(std::uintptr_t process) {
    pollfd entry{static_cast<int>(process), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

NativeStreamProcessState processStateOf(const NativeStreamProcessIdentity& identity) {
    const NativeStreamProcessObservation observation = observeProcessState(identity);
    if (observation.handle) closeProcessHandle(*observation.handle);
    return observation.state;
}

}  // namespace host
