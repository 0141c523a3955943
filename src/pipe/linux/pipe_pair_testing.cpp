/*
 * Gives tests two connected pipe ends over a Unix-domain stream socket pair, and an eventfd to
 * signal; both throw std::runtime_error when the kernel refuses.
 */
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "pipe/linux/linux_pipe.h"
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
    // An eventfd takes writes of eight bytes and adds the value to its counter.
    const std::uint64_t one = 1;
    (void)!::write(static_cast<int>(handle_), &one, sizeof one);
}

}  // namespace host::testing
