#include <gtest/gtest.h>

#include "stream/holds/linux/simulated_streaming_holds.h"
#include "stream/rate/stream_pacing.h"
#include "stream/holds/streaming_holds.h"

namespace host {
namespace {

TEST(StreamingHoldsLinux, TheSimulatedRecordShowsWhatAStreamHolds) {
    SimulatedStreamingHolds& record = simulatedStreamingHolds();
    {
        ExecutionStateHold hold(platformExecutionStateSetter());
        ProcessPriorityBoost boost;
        std::lock_guard lock(record.mutex);
        EXPECT_EQ(record.executionState, kStreamingExecutionState);
        EXPECT_EQ(record.priorityClass, kAboveNormalPriorityClass);
        EXPECT_TRUE(record.throttlingControlled);
    }
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.executionState, 0x80000000u);
    EXPECT_EQ(record.priorityClass, kNormalPriorityClass);
    EXPECT_FALSE(record.throttlingControlled);
}

TEST(StreamingHoldsLinux, PacingWaitReachesItsDeadline) {
    PacingWaitAccess wait = platformPacingWait();
    for (const std::int64_t step : {0, 500, 2000, 16666}) {
        SCOPED_TRACE(step);
        const std::int64_t until = wait.nowUs() + step;
        wait.sleepUntil(until);
        EXPECT_GE(wait.nowUs(), until);
    }
}

}  // namespace
}  // namespace host
