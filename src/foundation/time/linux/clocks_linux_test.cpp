#include "foundation/time/linux/clocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace host {
namespace {

// The timer's access with the fallback counted, so a test sees which path a wait took.
struct CountedWait {
    PreciseWaitAccess access = linuxPreciseWaitAccess();
    std::shared_ptr<std::atomic<int>> fallbacks = std::make_shared<std::atomic<int>>(0);

    CountedWait() {
        auto sleep = access.sleepUntil;
        auto yield = access.yield;
        access.sleepUntil = [sleep, count = fallbacks](std::int64_t ns) {
            ++*count;
            sleep(ns);
        };
        access.yield = [yield, count = fallbacks] {
            ++*count;
            yield();
        };
    }
};

TEST(LinuxPreciseWait, WaitsOnTheTimerUntilTheDeadline) {
    CountedWait wait;
    ASSERT_TRUE(wait.access.armTimer && wait.access.waitTimer) << "timerfd is always there on Linux";
    for (std::int64_t aheadNs : {3000000LL, 1LL, 500000LL, 20000000LL}) {
        SCOPED_TRACE(aheadNs);
        const std::int64_t start = steadyNanoseconds();
        const std::int64_t deadline = start + aheadNs;
        waitUntilPrecise(wait.access, deadline);
        const std::int64_t end = steadyNanoseconds();
        EXPECT_GE(end, deadline);
        EXPECT_LT(end - start, 1000000000) << "a hang, not a slow machine";
    }
    EXPECT_EQ(wait.fallbacks->load(), 0) << "every wait went through the timer";
}

TEST(LinuxPreciseWait, TheTimerFiresOnceAndResets) {
    const PreciseWaitAccess access = linuxPreciseWaitAccess();
    ASSERT_TRUE(access.armTimer && access.waitTimer);
    EXPECT_FALSE(access.waitTimer(0)) << "never armed";
    // Zero would disarm a timerfd; the arm still fires.
    ASSERT_TRUE(access.armTimer(0));
    EXPECT_TRUE(access.waitTimer(kPreciseTimerWaitLimitMs));
    EXPECT_FALSE(access.waitTimer(0)) << "the expiry was taken";

    ASSERT_TRUE(access.armTimer(60'000'000'000LL));
    EXPECT_FALSE(access.waitTimer(0)) << "a minute away";
    // Re-arming replaces the pending expiry.
    ASSERT_TRUE(access.armTimer(1'000'000));
    EXPECT_TRUE(access.waitTimer(kPreciseTimerWaitLimitMs));
}

TEST(LinuxPreciseWait, TheTimerLivesWithTheLastCopy) {
    PreciseWaitAccess copy;
    {
        const PreciseWaitAccess original = platformPreciseWait();
        ASSERT_TRUE(original.armTimer && original.waitTimer);
        copy = original;
    }
    CountedWait counted;
    counted.access.armTimer = copy.armTimer;
    counted.access.waitTimer = copy.waitTimer;
    const std::int64_t deadline = steadyNanoseconds() + 2'000'000;
    waitUntilPrecise(counted.access, deadline);
    EXPECT_GE(steadyNanoseconds(), deadline);
    EXPECT_EQ(counted.fallbacks->load(), 0);
}

}  // namespace
}  // namespace host
