#include "foundation/time/linux/clocks.h"

#include <time.h>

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

}  // namespace host
