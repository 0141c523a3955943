// The host's clocks and its precise wait for frame pacing.
// - fileTimeMilliseconds: wall-clock time as Windows keeps it (since 1601-01-01 UTC).
// - steadyMilliseconds: the machine-wide steady clock; deadlines handed between the service
//   and the worker are values of this clock.
// - monotonicMicroseconds: the high-resolution performance counter.
#pragma once

#include <cstdint>
#include <functional>

namespace host {

// The counters behind the clocks, one per build (windowsClockAccess in win32/,
// linuxClockAccess in linux/); tests build their own.
struct ClockAccess {
    // System time as a FILETIME value: 100-ns units since 1601-01-01 00:00 UTC.
    std::function<std::int64_t()> systemTimeAsFileTime;
    // Performance counter ticks per second.
    std::function<std::int64_t()> performanceFrequency;
    // The performance counter now.
    std::function<std::int64_t()> performanceCounter;
};

ClockAccess platformClockAccess();

std::int64_t fileTimeMilliseconds();
std::int64_t fileTimeMilliseconds(const ClockAccess& access);

// Milliseconds since the machine started (GetTickCount64; CLOCK_BOOTTIME on Linux).
std::uint64_t machineTickMilliseconds();

// A number that stays the same for one boot of the machine and changes with the next, whatever
// the wall clock does; 0 when there is none. Windows: drawn at random by the first reader of a
// boot into a volatile registry value (HKLM\SOFTWARE\Zorvane\Host\BootSession, gone at the
// restart); Linux: the kernel's boot_id.
std::uint64_t machineBootIdentity();

// The standard steady clock in nanoseconds, and in milliseconds.
std::int64_t steadyNanoseconds();
std::int64_t steadyMilliseconds();

// Microseconds of the performance counter. The frequency is read once per process.
std::int64_t monotonicMicroseconds();
// The conversion on its own: a frequency that is not positive counts as 1, a counter that is
// not positive as 0. Exact (no intermediate overflow) for every counter and frequency; a
// result beyond the signed 64-bit range (only possible below 1 MHz) stays at INT64_MAX, so the
// clock never runs backwards.
std::int64_t monotonicMicrosecondsFrom(std::int64_t counter, std::int64_t frequency);

// What waitUntilPrecise stands on; tests give a fake clock.
struct PreciseWaitAccess {
    // The steady clock in nanoseconds (the deadline's clock).
    std::function<std::int64_t()> steadyNanoseconds;
    // The high-resolution timer, when there is one (both empty otherwise): arm once, relative,
    // for a duration in nanoseconds, answering whether arming succeeded; wait for it to be
    // signalled for at most a time-out in milliseconds, answering whether it was.
    std::function<bool(std::int64_t durationNs)> armTimer;
    std::function<bool(std::uint32_t timeoutMs)> waitTimer;
    // Sleeps until the steady clock reaches the time given (nanoseconds).
    std::function<void(std::int64_t steadyNs)> sleepUntil;
    // Gives up the rest of the time slice.
    std::function<void()> yield;
};

// The standard library's steady clock, sleep and yield, without a timer.
PreciseWaitAccess steadyPreciseWait();
// steadyPreciseWait with this machine's high-resolution timer when one can be created (none
// otherwise); the timer lives as long as the access and its copies. One waiter at a time.
PreciseWaitAccess platformPreciseWait();

// The longest wait on the timer before falling back to sleeping and spinning.
inline constexpr std::uint32_t kPreciseTimerWaitLimitMs = 1100;

// Returns when the steady clock reaches deadlineNs: through the timer when it arms and fires
// within kPreciseTimerWaitLimitMs; otherwise by sleeping until 1 ms before the deadline and
// spinning (yielding between readings) for the rest. A deadline not in the future returns at
// once. Never throws.
void waitUntilPrecise(const PreciseWaitAccess& access, std::int64_t deadlineNs);
// Without a timer.
void waitUntilPrecise(std::int64_t deadlineNs);

}  // namespace host
