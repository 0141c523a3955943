// The time budget of one resize inside the worker: every step of a display change takes its
// waits from it, and the caller may cancel it.
#pragma once

#include <cstdint>
#include <functional>

namespace host {

struct StreamResizeBudget {
    std::function<std::int64_t()> clock;  // steady milliseconds
    std::function<bool()> cancelled;
    std::int64_t deadlineMs = 0;

    // min(requested, time left before deadline - reserve); throws "resize_failed" when the budget
    // is cancelled, nothing is left or nothing was asked for.
    std::uint32_t take(std::uint32_t requestedMs, std::uint32_t reserveMs) const;
    // Cancelled or out of time (never throws for a missing member: that is the caller's error).
    bool spent() const;
    // The same budget with its deadline moved earlier.
    StreamResizeBudget shortened(std::int64_t byMs) const;
};

}  // namespace host
