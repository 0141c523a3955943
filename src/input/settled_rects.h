// Waiting for monitor rectangles to settle after a display change: Windows reports the new
// rectangles in several steps, so a list counts only once two readings in a row agree.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "input/input_records.h"

namespace host {

// Polls `rects` every `interval` until two consecutive readings hold equal lists (same length,
// same rectangles in the same order) and answers that list; nothing when the next poll would
// pass the deadline or `stop` is set. A reading without a list breaks the chain.
std::optional<std::vector<InputRect>> awaitSettledRects(
    const std::function<std::optional<std::vector<InputRect>>()>& rects,
    const std::function<void(std::chrono::milliseconds)>& sleep,
    const std::function<std::chrono::steady_clock::time_point()>& clock, std::chrono::steady_clock::time_point deadline,
    const std::atomic<bool>& stop, std::chrono::milliseconds interval);

}  // namespace host
