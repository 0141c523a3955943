// The streaming holds and the pacing wait against Windows itself (run under Wine in CI).
#include <windows.h>

#include <gtest/gtest.h>

#include "stream/waits/signalling.h"
#include "stream/rate/stream_pacing.h"
#include "stream/holds/streaming_holds.h"

namespace host {
namespace {

TEST(StreamingHoldsWin32, RelativeTimerFiresOnceWithoutPeriod) {
    HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(armRelativeTimer(timer, 50));
    EXPECT_EQ(WaitForSingleObject(timer, 5000), WAIT_OBJECT_0);
    // No period: an auto-reset timer that fired stays unsignalled.
    EXPECT_EQ(WaitForSingleObject(timer, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(timer);
    EXPECT_FALSE(armRelativeTimer(nullptr, 1000));
}

TEST(StreamingHoldsWin32, ProcessBoostRaisesAndRestoresThePriorityClass) {
    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS));
    {
        ProcessPriorityBoost boost;
        EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(ABOVE_NORMAL_PRIORITY_CLASS));
    }
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
    static_assert(kAboveNormalPriorityClass == ABOVE_NORMAL_PRIORITY_CLASS);
    static_assert(kBelowNormalPriorityClass == BELOW_NORMAL_PRIORITY_CLASS);
    static_assert(kIdlePriorityClass == IDLE_PRIORITY_CLASS);
    static_assert(kHighPriorityClass == HIGH_PRIORITY_CLASS);
    static_assert(kStreamingExecutionState == (ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED));
}

TEST(StreamingHoldsWin32, ExecutionStateHoldAsksForTheStreamingState) {
    ExecutionStateSetter setter = platformExecutionStateSetter();
    std::vector<std::uint32_t> asked;
    {
        ExecutionStateHold hold([&](std::uint32_t s) {
            asked.push_back(s);
            return setter(s);
        });
        if (hold.previous() == 0) GTEST_SKIP() << "SetThreadExecutionState is refused here";
    }
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], kStreamingExecutionState);
}

TEST(StreamingHoldsWin32, PacingWaitReachesItsDeadline) {
    PacingWaitAccess wait = platformPacingWait();
    for (const std::int64_t step : {0, 500, 2000, 16666}) {
        SCOPED_TRACE(step);
        const std::int64_t until = wait.nowUs() + step;
        wait.sleepUntil(until);
        EXPECT_GE(wait.nowUs(), until);
    }
    HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(wait.poll({event}));  // signalled (and reset by the poll)
    EXPECT_FALSE(wait.waitAny({event}, wait.nowUs() + 2000));
    SetEvent(event);
    EXPECT_TRUE(wait.waitAny({event}, wait.nowUs() + 1000000));
    CloseHandle(event);
}

}  // namespace
}  // namespace host
