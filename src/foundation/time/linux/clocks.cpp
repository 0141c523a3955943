#include "foundation/time/linux/clocks.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <memory>
#include <string>

namespace host {
namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochInFileTimeSeconds = 11644473600;

std::int64_t readClock(clockid_t clock, std::int64_t& nanoseconds) {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0) {
        nanoseconds = 0;
        return 0;
    }
    nanoseconds = now.tv_nsec;
    return now.tv_sec;
}

}  // namespace

std::uint64_t machineTickMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

std::uint64_t machineBootIdentity() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string text;
    if (!(in >> text)) return 0;
    // The first 16 hexadecimal digits of the UUID text.
    std::uint64_t identity = 0;
    int digits = 0;
    for (char c : text) {
        if (c == '-') continue;
        const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (value < 0) return 0;
        identity = identity << 4 | static_cast<std::uint64_t>(value);
        if (++digits == 16) break;
    }
    return digits == 16 ? identity : 0;
}

ClockAccess linuxClockAccess() {
    ClockAccess access;
    access.systemTimeAsFileTime = [] {
        std::int64_t nanoseconds = 0;
        const std::int64_t seconds = readClock(CLOCK_REALTIME, nanoseconds);
        return (seconds + kUnixEpochInFileTimeSeconds) * 10000000 + nanoseconds / 100;
    };
    access.performanceFrequency = [] { return std::int64_t{1000000000}; };
    access.performanceCounter = [] {
        std::int64_t nanoseconds = 0;
        const std::int64_t seconds = readClock(CLOCK_MONOTONIC, nanoseconds);
        return seconds * 1000000000 + nanoseconds;
    };
    return access;
}

ClockAccess platformClockAccess() { return linuxClockAccess(); }

PreciseWaitAccess linuxPreciseWaitAccess() {
    PreciseWaitAccess access = steadyPreciseWait();
    // Non-blocking, so that reading the expiry count after poll can never hang.
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return access;
    struct Timer {
        explicit Timer(int held) : fd(held) {}
        ~Timer() { ::close(fd); }
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;
        const int fd;
    };
    const auto timer = std::make_shared<const Timer>(fd);
    access.armTimer = [timer](std::int64_t durationNs) {
        // A zero expiry disarms instead of firing.
        if (durationNs < 1) durationNs = 1;
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(durationNs / 1000000000);
        spec.it_value.tv_nsec = static_cast<long>(durationNs % 1000000000);
        return ::timerfd_settime(timer->fd, 0, &spec, nullptr) == 0;
    };
    access.waitTimer = [timer](std::uint32_t timeoutMs) {
        pollfd ready{timer->fd, POLLIN, 0};
        const int timeout = timeoutMs > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
        if (::poll(&ready, 1, timeout) != 1 || (ready.revents & POLLIN) == 0) return false;
        // Reading the count resets the timer, as an auto-reset Windows timer resets on a wait.
        std::uint64_t expirations = 0;
        return ::read(timer->fd, &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations);
    };
    return access;
}

PreciseWaitAccess platformPreciseWait() { return linuxPreciseWaitAccess(); }

}  // namespace host
