#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "host/worker/linux/worker_process_linux.h"
#include "host/worker/self_query_testing.h"

namespace host::testing {

std::uint64_t makeSelfQueryHandle(bool inheritable) {
    const int pidfd = openPidfd(::getpid());
    if (pidfd < 0) throw std::runtime_error("pidfd_open");
    if (inheritable) ::fcntl(pidfd, F_SETFD, 0);
    return static_cast<std::uint64_t>(pidfd);
}

void closeSelfQueryHandle(std::uint64_t handle) { ::close(static_cast<int>(handle)); }

}  // namespace host::testing
