#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "stream/linux/simulated_streaming_holds.h"
#include "stream/stream_pacing.h"
#include "stream/streaming_holds.h"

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
    // The simulated capture has no frame event and the worker no input wake event here, so the
    // loop paces by the timer alone; handles are not waited on.
    return access;
}

}  // namespace host
