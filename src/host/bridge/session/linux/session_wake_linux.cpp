#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "host/bridge/session/session_wake.h"

namespace host {
namespace {

// An eventfd stays readable until read, so the waiter takes the signal itself.
class LinuxSessionWake final : public SessionWakeEvent {
public:
    LinuxSessionWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) throw std::runtime_error("Cannot create the session wake event");
    }
    ~LinuxSessionWake() override { ::close(fd_); }
    LinuxSessionWake(const LinuxSessionWake&) = delete;
    LinuxSessionWake& operator=(const LinuxSessionWake&) = delete;

    WaitableHandle handle() const override { return fd_; }
    void signal() override {
        const std::uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
    }
    void take() override {
        std::uint64_t count = 0;
        (void)!::read(fd_, &count, sizeof count);
    }

private:
    int fd_;
};

}  // namespace

std::shared_ptr<SessionWakeEvent> createSessionWakeEvent() { return std::make_shared<LinuxSessionWake>(); }

}  // namespace host
