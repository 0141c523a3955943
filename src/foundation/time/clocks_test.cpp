#include "foundation/time/clocks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace host {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(MonotonicMicroseconds, ConversionIsExactAndNeverOverflows) {
    struct Case {
        std::int64_t counter;
        std::int64_t frequency;
        std::int64_t expected;  // floor(counter * 1e6 / frequency), capped at INT64_MAX
    };
    const Case cases[] = {
        {0, 10000000, 0},
        {-5, 10000000, 0},
        {kMax * -1, 10000000, 0},
        {10000000, 10000000, 1000000},
        {15, 10, 1500000},
        {1, 3, 333333},
        {2, 3, 666666},
        {3000000000007, 3, 1000000000002333333},
        {123456789, 3579545, 34489520},
        {kMax, 10000000, 922337203685477580},
        {kMax, 3579545, 2576688388288113658},
        {kMax, kMax, 1000000},
        {kMax - 1, kMax, 999999},
        {kMax, 4611686018427387905, 1999999},
        {kMax, 1000001, 9223362813491962315},
        {kMax, 1000000, kMax},  // exactly representable
        {kMax, 999999, kMax},   // beyond the range: stays at the top
        {5, 0, 5000000},        // a frequency that is not positive counts as 1
        {5, -7, 5000000},
        {kMax, 0, kMax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.counter << " at " << c.frequency << " Hz");
        EXPECT_EQ(monotonicMicrosecondsFrom(c.counter, c.frequency), c.expected);
    }
}

TEST(MonotonicMicroseconds, NeverDecreasesAcrossSecondBoundariesAndTheTop) {
    const std::int64_t frequencies[] = {1,        3,          999999,   1000000, 3579545,
                                        10000000, 1000000007, kMax / 3, kMax};
    for (std::int64_t frequency : frequencies) {
        SCOPED_TRACE(frequency);
        std::vector<std::int64_t> counters;
        for (std::int64_t k : {1LL, 2LL, 1000LL}) {
            if (frequency > (kMax - 3) / k) continue;
            for (std::int64_t d = -3; d <= 3; ++d) counters.push_back(k * frequency + d);
        }
        for (std::int64_t d = 20; d >= 0; --d) counters.push_back(kMax - d);
        std::int64_t previous = 0;
        std::int64_t previousCounter = 0;
        for (std::int64_t counter : counters) {
            if (counter < previousCounter) continue;
            const std::int64_t now = monotonicMicrosecondsFrom(counter, frequency);
            EXPECT_GE(now, previous) << "counter " << counter;
            previous = now;
            previousCounter = counter;
        }
    }
}

TEST(Clocks, AgreeWithTheStandardClocks) {
    // FILETIME counts from 1601; the standard system clock from 1970.
    const std::int64_t unixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    EXPECT_NEAR(static_cast<double>(fileTimeMilliseconds()),
                static_cast<double>(unixMs + 11644473600000LL), 5000.0);

    const std::int64_t steadyMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
    EXPECT_NEAR(static_cast<double>(steadyMilliseconds()), static_cast<double>(steadyMs), 5000.0);

    std::int64_t previousSteady = steadyMilliseconds();
    std::int64_t previousMono = monotonicMicroseconds();
    EXPECT_GT(previousMono, 0);
    for (int i = 0; i < 1000; ++i) {
        const std::int64_t steady = steadyMilliseconds();
        const std::int64_t mono = monotonicMicroseconds();
        ASSERT_GE(steady, previousSteady);
        ASSERT_GE(mono, previousMono);
        previousSteady = steady;
        previousMono = mono;
    }
}

TEST(Clocks, FileTimeConversionFromTheTable) {
    ClockAccess access;
    access.systemTimeAsFileTime = [] { return std::int64_t{132537600009999999}; };
    EXPECT_EQ(fileTimeMilliseconds(access), 13253760000999);
}

// A steady clock that moves a little on every reading, so spinning always ends, and jumps
// when asked to sleep or when the timer fires.
struct FakeWait {
    std::int64_t now = 1000000000;
    std::int64_t step = 50000;  // 0.05 ms per reading
    int reads = 0;
    std::vector<std::int64_t> armed;
    std::vector<std::uint32_t> waited;
    std::vector<std::int64_t> slept;
    int yields = 0;
    bool hasTimer = false;
    bool armSucceeds = true;
    bool timerFires = true;

    PreciseWaitAccess access() {
        PreciseWaitAccess a;
        a.steadyNanoseconds = [this] {
            ++reads;
            const std::int64_t value = now;
            now += step;
            return value;
        };
        if (hasTimer) {
            a.armTimer = [this](std::int64_t ns) {
                armed.push_back(ns);
                return armSucceeds;
            };
            a.waitTimer = [this](std::uint32_t ms) {
                waited.push_back(ms);
                if (timerFires) now += armed.back();
                return timerFires;
            };
        }
        a.sleepUntil = [this](std::int64_t until) {
            slept.push_back(until);
            if (until > now) now = until;
        };
        a.yield = [this] { ++yields; };
        return a;
    }
};

TEST(WaitUntilPrecise, PastDeadlineReturnsAtOnce) {
    for (std::int64_t behind : {0LL, 1LL, 5000000LL}) {
        SCOPED_TRACE(behind);
        FakeWait fake;
        fake.hasTimer = true;
        waitUntilPrecise(fake.access(), fake.now - behind);
        EXPECT_EQ(fake.reads, 1);
        EXPECT_TRUE(fake.armed.empty());
        EXPECT_TRUE(fake.slept.empty());
        EXPECT_EQ(fake.yields, 0);
    }
}

TEST(WaitUntilPrecise, PathsByTimerAndTimeLeft) {
    struct Case {
        const char* name;
        bool hasTimer;
        bool armSucceeds;
        bool timerFires;
        std::int64_t left;
        bool expectWait;
        bool expectSleep;
        bool expectSpin;
    };
    const Case cases[] = {
        {"no timer, half a millisecond: only spins", false, true, true, 500000, false, false, true},
        {"no timer, 5 ms: sleeps then spins", false, true, true, 5000000, false, true, true},
        {"timer fires", true, true, true, 5000000, true, false, false},
        {"timer fails to arm: sleeps and spins", true, false, true, 5000000, false, true, true},
        {"timer never fires: sleeps and spins", true, true, false, 5000000, true, true, true},
        {"timer fails to arm, 0.5 ms: spins", true, false, true, 500000, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWait fake;
        fake.hasTimer = c.hasTimer;
        fake.armSucceeds = c.armSucceeds;
        fake.timerFires = c.timerFires;
        const std::int64_t deadline = fake.now + c.left;
        waitUntilPrecise(fake.access(), deadline);
        if (c.hasTimer) {
            ASSERT_EQ(fake.armed.size(), 1u);
            EXPECT_EQ(fake.armed[0], c.left);  // the remaining time at the first reading
        }
        EXPECT_EQ(!fake.waited.empty(), c.expectWait);
        if (!fake.waited.empty()) {
            EXPECT_EQ(fake.waited[0], 1100u);
        }
        EXPECT_EQ(!fake.slept.empty(), c.expectSleep);
        if (!fake.slept.empty()) {
            EXPECT_EQ(fake.slept[0], deadline - 1000000);
        }
        EXPECT_EQ(fake.yields > 0, c.expectSpin);
        if (c.expectSpin) {
            EXPECT_GE(fake.now - fake.step, deadline);
        }
    }
}

TEST(WaitUntilPrecise, FailuresOfThePrimitivesDoNotEscape) {
    PreciseWaitAccess access;
    access.steadyNanoseconds = [] () -> std::int64_t { throw std::runtime_error("clock"); };
    EXPECT_NO_THROW(waitUntilPrecise(access, 1));
}

TEST(WaitUntilPrecise, RealSteadyClockReachesTheDeadline) {
    for (std::int64_t ahead : {300000LL, 3000000LL}) {
        SCOPED_TRACE(ahead);
        const std::int64_t deadline = steadyNanoseconds() + ahead;
        waitUntilPrecise(deadline);
        EXPECT_GE(steadyNanoseconds(), deadline);
    }
}

TEST(MachineClocks, TheBootIdentityHoldsForTheBoot) {
    const std::uint64_t identity = machineBootIdentity();
    EXPECT_NE(identity, 0u);
    EXPECT_EQ(machineBootIdentity(), identity);
}

}  // namespace
}  // namespace host
