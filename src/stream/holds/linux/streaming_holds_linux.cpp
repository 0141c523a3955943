#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <thread>

#include "stream/holds/linux/simulated_streaming_holds.h"
#include "stream/rate/stream_pacing.h"
#include "stream/holds/streaming_holds.h"

namespace host {
namespace {

std::int64_t monotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// An absolute CLOCK_MONOTONIC timerfd: the Linux counterpart of the waitable timer.
struct PacingTimerFd {
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    ~PacingTimerFd() {
        if (fd >= 0) close(fd);
    }
    bool arm(std::int64_t untilUs) {
        if (fd < 0) return false;
        itimerspec spec{};
        spec.it_value.tv_sec = untilUs / 1000000;
        spec.it_value.tv_nsec = (untilUs % 1000000) * 1000;
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
        return timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
    }
    void disarm() {
        if (fd < 0) return;
        itimerspec spec{};
        timerfd_settime(fd, 0, &spec, nullptr);
    }
    // Waits at most 1100 ms for the timer; true when it fired.
    bool wait() {
        pollfd p{fd, POLLIN, 0};
        for (;;) {
            const int n = ::poll(&p, 1, 1100);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            std::uint64_t expirations = 0;
            return read(fd, &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations);
        }
    }
};

int handleFd(void* handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)) - 1; }

// Reads (and so resets) a signalled eventfd; false when it was not signalled.
bool takeHandle(void* handle) {
    std::uint64_t count = 0;
    return ::read(handleFd(handle), &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

void sleepUntilWith(PacingTimerFd& timer, std::int64_t untilUs) {
    if (monotonicUs() >= untilUs) return;
    if (timer.arm(untilUs) && timer.wait() && monotonicUs() >= untilUs) return;
    const std::int64_t sleepUntil = untilUs - 1000;
    if (sleepUntil > monotonicUs()) std::this_thread::sleep_for(std::chrono::microseconds(sleepUntil - monotonicUs()));
    while (monotonicUs() < untilUs) std::this_thread::yield();
}

}  // namespace

SimulatedStreamingHolds& simulatedStreamingHolds() {
    static SimulatedStreamingHolds holds;
    return holds;
}

ExecutionStateSetter platformExecutionStateSetter() {
    return [](std::uint32_t state) {
        SimulatedStreamingHolds& h = simulatedStreamingHolds();
        std::lock_guard lock(h.mutex);
        const std::uint32_t previous = h.executionState;
        h.executionState = state;
        return previous;
    };
}

ProcessPriorityAccess platformProcessPriorityAccess() {
    ProcessPriorityAccess access;
    access.getClass = [] {
        SimulatedStreamingHolds& h = simulatedStreamingHolds();
        std::lock_guard lock(h.mutex);
        return h.priorityClass;
    };
    access.setClass = [](std::uint32_t cls) {
        SimulatedStreamingHolds& h = simulatedStreamingHolds();
        std::lock_guard lock(h.mutex);
        h.priorityClass = cls;
        return true;
    };
    access.setThrottling = [](bool controlSpeed) {
        SimulatedStreamingHolds& h = simulatedStreamingHolds();
        std::lock_guard lock(h.mutex);
        h.throttlingControlled = controlSpeed;
        return true;
    };
    return access;
}

PacingWaitAccess platformPacingWait() {
    auto timer = std::make_shared<PacingTimerFd>();
    PacingWaitAccess access;
    access.nowUs = monotonicUs;
    access.sleepUntil = [timer](std::int64_t untilUs) { sleepUntilWith(*timer, untilUs); };
    // Handles are eventfds held as fd + 1 (the input wake's form); reading one resets it, as a
    // wait resets an auto-reset event on Windows.
    access.waitAny = [timer](const std::vector<void*>& handles, std::int64_t untilUs) {
        std::vector<pollfd> fds;
        for (void* h : handles) fds.push_back(pollfd{handleFd(h), POLLIN, 0});
        const bool armed = timer->arm(untilUs);
        if (armed) fds.push_back(pollfd{timer->fd, POLLIN, 0});
        const std::int64_t remainingMs = (untilUs - monotonicUs()) / 1000 + 1;
        const int timeout = armed ? 1100 : static_cast<int>(std::clamp<std::int64_t>(remainingMs, 1, 1100));
        int n = 0;
        do {
            n = ::poll(fds.data(), fds.size(), timeout);
        } while (n < 0 && errno == EINTR);
        bool woken = false;
        for (std::size_t i = 0; n > 0 && i < handles.size(); ++i) {
            if (fds[i].revents & POLLIN) woken = takeHandle(handles[i]) || woken;
        }
        if (armed) timer->disarm();
        return woken;
    };
    access.poll = [](const std::vector<void*>& handles) {
        bool woken = false;
        for (void* h : handles) woken = takeHandle(h) || woken;
        return woken;
    };
    return access;
}

}  // namespace host
