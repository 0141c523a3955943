// The start-up timeline of this process: when it reached each milestone of getting ready, for
// the service's start-up report. The agent, the service and the session thread each mark theirs.
#pragma once

#include <atomic>
#include <cstdint>

namespace host {

// Start-up milestones of this process, in milliseconds after the process start tick; -1 until
// set. Each slot is set once: later attempts change nothing. Safe from any thread.
struct StartupTimeline {
    enum Milestone : int { configMs, brokerMs, virtualDisplayMs, logonMs, sessionWorkerMs,
                           readyMs, milestoneCount };

    explicit StartupTimeline(std::uint64_t startTick);

    // Sets the slot to now - start (0 when now is earlier than start) unless already set.
    // Returns whether this call set it.
    bool mark(Milestone milestone, std::uint64_t nowTick);
    std::int64_t elapsed(Milestone milestone) const;

    const std::uint64_t start;
    std::atomic<std::int64_t> slots[milestoneCount];
    std::atomic<bool> reported{false};
};

// The process-wide timeline, created on first use with the machine's tick count at that moment
// and never destroyed.
StartupTimeline& startupTimeline();

}  // namespace host
