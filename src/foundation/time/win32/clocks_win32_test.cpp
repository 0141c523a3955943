#include <windows.h>
#include <gtest/gtest.h>

#include "foundation/time/win32/clocks.h"
#include "foundation/platform/win32/handles.h"
#include "foundation/time/win32/waitable_timer.h"

namespace host {
namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

WinHandle newTimer() {
    HANDLE timer = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                            TIMER_ALL_ACCESS);
    if (timer == nullptr) timer = ::CreateWaitableTimerW(nullptr, FALSE, nullptr);
    return WinHandle(timer);
}

TEST(WaitableTimer, ArmsForAtLeastOneUnit) {
    WinHandle timer = newTimer();
    ASSERT_TRUE(timer.valid());
    for (std::int64_t ns : {0LL, 50LL, 2000000LL}) {
        SCOPED_TRACE(ns);
        ASSERT_TRUE(armWaitableTimer(timer.get(), ns));
        EXPECT_EQ(::WaitForSingleObject(timer.get(), 5000), WAIT_OBJECT_0);
    }
    EXPECT_FALSE(armWaitableTimer(nullptr, 1000000));
}

TEST(WindowsClocks, PreciseWaitWithAndWithoutATimer) {
    WinHandle timer = newTimer();
    ASSERT_TRUE(timer.valid());
    for (HANDLE t : {timer.get(), static_cast<HANDLE>(nullptr)}) {
        SCOPED_TRACE(t == nullptr ? "no timer" : "timer");
        const std::int64_t deadline = steadyNanoseconds() + 5000000;
        waitUntilPrecise(t, deadline);
        // The timer counts whole 100-ns units, so it may fire a fraction of a unit early.
        EXPECT_GE(steadyNanoseconds(), deadline - 100);
    }
    const std::int64_t past = steadyNanoseconds() - 1000000;
    waitUntilPrecise(timer.get(), past);
    // Nothing was armed for a deadline in the past.
    EXPECT_EQ(::WaitForSingleObject(timer.get(), 0), WAIT_TIMEOUT);
}

TEST(WindowsClocks, CountersArePositive) {
    const ClockAccess access = windowsClockAccess();
    EXPECT_GT(access.performanceFrequency(), 0);
    EXPECT_GT(access.performanceCounter(), 0);
    EXPECT_GT(access.systemTimeAsFileTime(), 0);
}

}  // namespace
}  // namespace host
