// Two small signalling helpers of the stream side: arming a waitable timer for one relative
// due time, and a flag whose setting to true also signals an event that a waiting loop holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace host {

// The relative due time of a timer armed for `nanoseconds`, in units of 100 ns: at least one
// unit, so that a zero or negative wait still fires rather than being refused.
std::int64_t relativeTimerUnits(std::int64_t nanoseconds);

// Arms a waitable timer (Windows: a timer HANDLE; Linux: a timerfd, cast to a pointer) once,
// relative to now, for relativeTimerUnits(nanoseconds) x 100 ns: no period, no completion
// routine, no resume. True when the system accepted it.
bool armRelativeTimer(void* timer, std::int64_t nanoseconds);

// A boolean that other threads read without a lock. Setting it to true also signals the
// event (a function that sets it, e.g. SetEvent), so that a loop waiting on the event wakes.
class SignalledFlag {
public:
    explicit SignalledFlag(std::function<void()> signalEvent = {}) : signalEvent_(std::move(signalEvent)) {}
    void set(bool value);
    bool get() const { return value_.load(); }

private:
    std::atomic<bool> value_{false};
    std::function<void()> signalEvent_;
};

}  // namespace host
