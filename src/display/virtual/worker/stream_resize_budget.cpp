#include "display/virtual/worker/stream_resize_budget.h"

#include <algorithm>
#include <stdexcept>

namespace host {

std::uint32_t StreamResizeBudget::take(std::uint32_t requestedMs, std::uint32_t reserveMs) const {
    const std::int64_t now = clock();
    const std::int64_t left = deadlineMs - static_cast<std::int64_t>(reserveMs) - now;
    if (cancelled() || left <= 0 || requestedMs == 0) throw std::runtime_error("resize_failed");
    return static_cast<std::uint32_t>(std::min<std::int64_t>(requestedMs, left));
}

bool StreamResizeBudget::spent() const { return cancelled() || clock() >= deadlineMs; }

StreamResizeBudget StreamResizeBudget::shortened(std::int64_t byMs) const {
    StreamResizeBudget copy = *this;
    copy.deadlineMs -= byMs;
    return copy;
}

}  // namespace host
