#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "foundation/time/clocks.h"
#include "pipe/linux/linux_pipe.h"
#include "pipe/native_pipe.h"
#include "pipe/pipe_frame.h"

namespace host {

LinuxPipeEndpoint::LinuxPipeEndpoint(int socketFd) : fd(socketFd) {
    cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancelFd < 0) {
        ::close(fd);
        fd = -1;
        throw std::runtime_error("Worker pipe cancel event");
    }
}

void LinuxPipeEndpoint::stopListening() {
    if (listenFd < 0) return;
    ::close(listenFd);
    listenFd = -1;
    std::error_code ignored;
    std::filesystem::remove(listenPath, ignored);
}

LinuxPipeEndpoint::~LinuxPipeEndpoint() {
    stopListening();
    if (fd >= 0) ::close(fd);
    if (cancelFd >= 0) ::close(cancelFd);
}

void LinuxPipeEndpoint::cancelAndClose() {
    if (closed.exchange(true)) return;
    const std::uint64_t one = 1;
    (void)!::write(cancelFd, &one, sizeof one);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

PipeHandle makeLinuxPipeEndpoint(int socketFd) {
    return std::make_shared<LinuxPipeEndpoint>(socketFd);
}

LinuxPipeEndpoint* linuxPipeEndpoint(const PipeHandle& pipe) {
    return dynamic_cast<LinuxPipeEndpoint*>(pipe.get());
}

namespace {

// Non-blocking send or receive standing in for one overlapped ReadFile or WriteFile.
PipeIoStatus moveBytes(LinuxPipeEndpoint& end, bool write, std::uint8_t* buffer, std::uint32_t count,
                       std::uint32_t& moved) {
    if (end.closed.load() || end.fd < 0) return PipeIoStatus::failed;
    for (;;) {
        const ssize_t n = write ? ::send(end.fd, buffer, count, MSG_DONTWAIT | MSG_NOSIGNAL)
                                : ::recv(end.fd, buffer, count, MSG_DONTWAIT);
        if (n >= 0) {
            moved = static_cast<std::uint32_t>(n);
            return PipeIoStatus::completed;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return PipeIoStatus::pending;
        return PipeIoStatus::failed;
    }
}

struct PendingTransfer {
    std::shared_ptr<PipeEndpoint> keep;
    LinuxPipeEndpoint* end = nullptr;
    bool write = false;
    std::uint8_t* buffer = nullptr;
    std::uint32_t count = 0;
};

std::unique_ptr<PipeOperation> openOperation(const PipeHandle& pipe, bool write) {
    LinuxPipeEndpoint* end = linuxPipeEndpoint(pipe);
    if (end == nullptr) return nullptr;
    auto state = std::make_shared<PendingTransfer>();
    state->keep = pipe;
    state->end = end;
    state->write = write;
    // One closure owns the state and the others point at it: they live and end together in the
    // record, and a closure holding only a pointer is stored in its function object, not beside it.
    PendingTransfer* const at = state.get();
    auto op = std::make_unique<PipeOperation>();
    op->issue = [state = at](std::uint8_t* buffer, std::uint32_t count, std::uint32_t& moved) {
        state->buffer = buffer;
        state->count = count;
        return moveBytes(*state->end, state->write, buffer, count, moved);
    };
    op->wait = [state = at](WaitableHandle wake, bool hasWake, std::int64_t waitMs) {
        pollfd fds[3] = {
            {state->end->fd, static_cast<short>(state->write ? POLLOUT : POLLIN), 0},
            {hasWake ? static_cast<int>(wake) : -1, POLLIN, 0},
            {state->end->cancelFd, POLLIN, 0},
        };
        int rc;
        do {
            rc = ::poll(fds, 3, static_cast<int>(waitMs));
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) return PipeWaitStatus::failed;
        if (rc == 0) return PipeWaitStatus::tick;
        // Same precedence as a wait for any of several objects: the lowest index wins.
        if (fds[0].revents != 0 && !state->end->closed.load()) return PipeWaitStatus::completed;
        if (fds[1].revents != 0) return PipeWaitStatus::wake;
        return PipeWaitStatus::failed;
    };
    op->result = [state = at](std::uint32_t& moved) {
        return moveBytes(*state->end, state->write, state->buffer, state->count, moved);
    };
    // Nothing is queued in the kernel between calls, so there is nothing left to cancel.
    op->cancel = [state = std::move(state)] {};
    return op;
}

}  // namespace

PipeIoAccess linuxPipeIoAccess() {
    PipeIoAccess access;
    access.open = openOperation;
    access.steadyMs = [] { return steadyMilliseconds(); };
    access.cancelAndClose = [](const PipeHandle& pipe) {
        if (LinuxPipeEndpoint* end = linuxPipeEndpoint(pipe)) end->cancelAndClose();
    };
    return access;
}

PipeIoAccess platformPipeIoAccess() { return linuxPipeIoAccess(); }

PipeHandle adoptNativePipe(NativePipe pipe) { return makeLinuxPipeEndpoint(static_cast<int>(pipe)); }

std::optional<NativePipe> nativePipeOf(const PipeHandle& pipe) {
    const LinuxPipeEndpoint* end = linuxPipeEndpoint(pipe);
    if (end == nullptr) return std::nullopt;
    return end->fd;
}

}  // namespace host
