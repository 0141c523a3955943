#include "foundation/time/clocks.h"

#include <chrono>
#include <limits>
#include <thread>

namespace host {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kNanosPerMilli = 1000000;

const ClockAccess& clockAccess() {
    static const ClockAccess access = platformClockAccess();
    return access;
}

// floor(a * b / c) for a < c, by binary long division so that nothing overflows 64 bits:
// r stays below c <= 2^63, so r + r and r + a both fit.
std::uint64_t mulDivBelow(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t quotient = 0;
    std::uint64_t remainder = 0;
    for (int bit = 63; bit >= 0; --bit) {
        quotient <<= 1;
        remainder <<= 1;
        if (remainder >= c) {
            remainder -= c;
            ++quotient;
        }
        if ((b >> bit) & 1u) {
            remainder += a;
            if (remainder >= c) {
                remainder -= c;
                ++quotient;
            }
        }
    }
    return quotient;
}

}  // namespace

std::int64_t fileTimeMilliseconds(const ClockAccess& access) {
    return access.systemTimeAsFileTime() / 10000;
}

std::int64_t fileTimeMilliseconds() { return fileTimeMilliseconds(clockAccess()); }

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t steadyMilliseconds() { return steadyNanoseconds() / kNanosPerMilli; }

std::int64_t monotonicMicrosecondsFrom(std::int64_t counter, std::int64_t frequency) {
    if (frequency <= 0) frequency = 1;
    if (counter <= 0) return 0;
    const std::int64_t whole = counter / frequency;
    const std::int64_t rest = counter % frequency;
    const auto fraction = static_cast<std::int64_t>(
        mulDivBelow(static_cast<std::uint64_t>(rest), kMicrosPerSecond,
                    static_cast<std::uint64_t>(frequency)));
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (whole > (kMax - fraction) / kMicrosPerSecond) return kMax;
    return whole * kMicrosPerSecond + fraction;
}

std::int64_t monotonicMicroseconds() {
    static const std::int64_t frequency = clockAccess().performanceFrequency();
    return monotonicMicrosecondsFrom(clockAccess().performanceCounter(), frequency);
}

PreciseWaitAccess steadyPreciseWait() {
    PreciseWaitAccess access;
    access.steadyNanoseconds = [] { return steadyNanoseconds(); };
    access.sleepUntil = [](std::int64_t steadyNs) {
        std::this_thread::sleep_until(
            std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steadyNs)));
    };
    access.yield = [] { std::this_thread::yield(); };
    return access;
}

void waitUntilPrecise(const PreciseWaitAccess& access, std::int64_t deadlineNs) {
    try {
        std::int64_t now = access.steadyNanoseconds();
        if (deadlineNs <= now) return;
        if (access.armTimer && access.waitTimer && access.armTimer(deadlineNs - now) &&
            access.waitTimer(kPreciseTimerWaitLimitMs)) {
            return;
        }
        now = access.steadyNanoseconds();
        if (deadlineNs - now > kNanosPerMilli) access.sleepUntil(deadlineNs - kNanosPerMilli);
        while (access.steadyNanoseconds() < deadlineNs) access.yield();
    } catch (...) {
        // Pacing is best effort: a failed wait only makes one frame early.
    }
}

void waitUntilPrecise(std::int64_t deadlineNs) {
    static const PreciseWaitAccess access = steadyPreciseWait();
    waitUntilPrecise(access, deadlineNs);
}

}  // namespace host
