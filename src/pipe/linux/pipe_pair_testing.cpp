#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <fcntl.h>

#include "pipe/linux/linux_pipe.h"
#include "host/worker/linux/worker_process_linux.h"
#include "pipe/pipe_testing.h"

namespace host::testing {

std::pair<PipeHandle, PipeHandle> makePipePair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    PipeHandle server = makeLinuxPipeEndpoint(fds[0]);
    PipeHandle client = makeLinuxPipeEndpoint(fds[1]);
    return {server, client};
}

TestWakeEvent::TestWakeEvent() {
    handle_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (handle_ < 0) throw std::runtime_error("eventfd");
}

TestWakeEvent::~TestWakeEvent() { ::close(static_cast<int>(handle_)); }

void TestWakeEvent::signal() {
    const std::uint64_t one = 1;
    (void)!::write(static_cast<int>(handle_), &one, sizeof one);
}

std::uint64_t makeSelfQueryHandle(bool inheritable) {
    const int pidfd = openPidfd(::getpid());
    if (pidfd < 0) throw std::runtime_error("pidfd_open");
    if (inheritable) ::fcntl(pidfd, F_SETFD, 0);
    return static_cast<std::uint64_t>(pidfd);
}

void closeSelfQueryHandle(std::uint64_t handle) { ::close(static_cast<int>(handle)); }

}  // namespace host::testing
