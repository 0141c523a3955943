// The watcher's stop event (an eventfd) and change notification (inotify on the folder for
// names created, removed and renamed in or out).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "broker/requests/pending_connection_watcher.h"
#include "foundation/platform/windows_error.h"

namespace host {
namespace {

class LinuxPendingWatchEvents : public PendingWatchEvents {
public:
    LinuxPendingWatchEvents() : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (stop_ < 0) throw WindowsOperationError("Pending connection stop event", 8 /* ERROR_NOT_ENOUGH_MEMORY */);
    }
    ~LinuxPendingWatchEvents() override {
        closeChange();
        ::close(stop_);
    }

    void signalStop() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
    }
    bool openChange(const std::filesystem::path& folder) override {
        closeChange();
        const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd < 0) return false;
        if (::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
            ::close(fd);
            return false;
        }
        change_ = fd;
        return true;
    }
    bool hasChange() const override { return change_ >= 0; }
    void closeChange() override {
        if (change_ >= 0) ::close(change_);
        change_ = -1;
    }
    Wake wait(std::optional<std::uint32_t> timeoutMs) override {
        pollfd fds[2] = {{stop_, POLLIN, 0}, {change_, POLLIN, 0}};
        const nfds_t count = change_ >= 0 ? 2 : 1;
        const int timeout = timeoutMs ? static_cast<int>(*timeoutMs) : -1;
        int n = 0;
        do {
            n = ::poll(fds, count, timeout);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return Wake::failed;
        if (n == 0) return Wake::timeout;
        if (fds[0].revents != 0) return Wake::stop;
        if (count == 2 && (fds[1].revents & (POLLERR | POLLNVAL))) return Wake::failed;
        return Wake::change;
    }
    bool nextChange() override {
        // Drain what was reported; the next wait sees only later changes.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(change_, buffer, sizeof buffer);
            if (n > 0) continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
    bool waitStop(std::uint32_t timeoutMs) override {
        pollfd fd{stop_, POLLIN, 0};
        return ::poll(&fd, 1, static_cast<int>(timeoutMs)) > 0;
    }

private:
    int stop_;
    int change_ = -1;
};

}  // namespace

std::unique_ptr<PendingWatchEvents> platformPendingWatchEvents() {
    return std::make_unique<LinuxPendingWatchEvents>();
}

}  // namespace host
