#include <windows.h>
#include <gtest/gtest.h>

#include <cstdio>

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

TEST(WindowsClocks, PreciseWaitOnATimerOfItsOwn) {
    // Wine and older Windows may refuse the high-resolution flag: then there is no timer, and the
    // wait still ends at its deadline.
    const PreciseWaitAccess access = platformPreciseWait();
    const bool timer = access.armTimer && access.waitTimer;
    EXPECT_EQ(static_cast<bool>(access.armTimer), static_cast<bool>(access.waitTimer));
    ::testing::Test::RecordProperty("highResolutionTimer", timer ? "yes" : "no");
    std::printf("high-resolution timer: %s\n", timer ? "yes" : "no");
    int fallbacks = 0;
    PreciseWaitAccess counted = access;
    counted.sleepUntil = [&](std::int64_t ns) {
        ++fallbacks;
        access.sleepUntil(ns);
    };
    counted.yield = [&] {
        ++fallbacks;
        access.yield();
    };
    for (std::int64_t aheadNs : {3000000LL, 500000LL}) {
        SCOPED_TRACE(aheadNs);
        const std::int64_t start = steadyNanoseconds();
        const std::int64_t deadline = start + aheadNs;
        waitUntilPrecise(counted, deadline);
        const std::int64_t end = steadyNanoseconds();
        // The timer counts whole 100-ns units, so it may fire a fraction of a unit early.
        EXPECT_GE(end, deadline - 100);
        EXPECT_LT(end - start, 1000000000) << "a hang, not a slow machine";
    }
    if (timer) {
        EXPECT_EQ(fallbacks, 0) << "the waits went through the timer";
        ASSERT_TRUE(access.armTimer(1000000));
        EXPECT_EQ(access.waitTimer(kPreciseTimerWaitLimitMs), true);
        EXPECT_EQ(access.waitTimer(0), false) << "an auto-reset timer";
    } else {
        EXPECT_GT(fallbacks, 0);
    }
}

TEST(WindowsClocks, CountersArePositive) {
    const ClockAccess access = windowsClockAccess();
    EXPECT_GT(access.performanceFrequency(), 0);
    EXPECT_GT(access.performanceCounter(), 0);
    EXPECT_GT(access.systemTimeAsFileTime(), 0);
}

}  // namespace
}  // namespace host
