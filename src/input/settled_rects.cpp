#include "input/settled_rects.h"

namespace host {

std::optional<std::vector<InputRect>> awaitSettledRects(
    const std::function<std::optional<std::vector<InputRect>>()>& rects,
    const std::function<void(std::chrono::milliseconds)>& sleep,
    const std::function<std::chrono::steady_clock::time_point()>& clock, std::chrono::steady_clock::time_point deadline,
    const std::atomic<bool>& stop, std::chrono::milliseconds interval) {
    if (stop.load()) return std::nullopt;
    std::optional<std::vector<InputRect>> previous;
    for (;;) {
        std::optional<std::vector<InputRect>> current = rects();
        if (current && previous && *current == *previous) return current;
        previous = std::move(current);
        if (clock() + interval > deadline) return std::nullopt;
        sleep(interval);
        if (stop.load()) return std::nullopt;
    }
}

}  // namespace host
