#include "foundation/diagnostics/startup_timeline.h"

#include "foundation/time/clocks.h"

namespace host {

StartupTimeline::StartupTimeline(std::uint64_t startTick) : start(startTick) {
    for (auto& slot : slots) slot.store(-1);
}

bool StartupTimeline::mark(Milestone milestone, std::uint64_t nowTick) {
    const std::int64_t elapsedMs =
        nowTick < start ? 0 : static_cast<std::int64_t>(nowTick - start);
    std::int64_t expected = -1;
    return slots[milestone].compare_exchange_strong(expected, elapsedMs);
}

std::int64_t StartupTimeline::elapsed(Milestone milestone) const {
    return slots[milestone].load();
}

StartupTimeline& startupTimeline() {
    static StartupTimeline* timeline = new StartupTimeline(machineTickMilliseconds());
    return *timeline;
}

}  // namespace host
