// The Linux stand-in for what a stream holds of Windows: the thread execution state and the
// process priority class and power throttling, kept as one process-wide record that the holds
// change and tests read. Linux has no such settings; the record starts as a normal process.
#pragma once

#include <cstdint>
#include <mutex>

namespace host {

struct SimulatedStreamingHolds {
    std::mutex mutex;
    std::uint32_t executionState = 0x80000000u;  // ES_CONTINUOUS alone: the default
    std::uint32_t priorityClass = 0x20;
    bool throttlingControlled = false;
};

SimulatedStreamingHolds& simulatedStreamingHolds();

}  // namespace host
