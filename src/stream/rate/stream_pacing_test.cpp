#include "stream/rate/stream_pacing.h"

#include <gtest/gtest.h>

#include "input/remote_input.h"

namespace host {
namespace {

TEST(StreamPacing, BitrateCeilingAndFrameBudget) {
    EXPECT_EQ(maxBitrateForFrame(1920, 1080, 60), 4976640);
    EXPECT_EQ(maxBitrateForFrame(640, 360, 30), 2000000);
    EXPECT_EQ(maxBitrateForFrame(3840, 2160, 60), 19906560);
    EXPECT_EQ(maxBitrateForFrame(0, 1080, 60), 2000000);
    const EncodeRefinement r = frameBudgetForBitrate(4000000, 60);
    EXPECT_EQ(r, (EncodeRefinement{8333, 4166, 2083, 3, 90, 100000}));
    EXPECT_EQ(frameBudgetForBitrate(0, 60), (EncodeRefinement{0, 0, 0, 3, 0, 100000}));
}

TEST(StreamPacing, EncodeSizes) {
    struct Case {
        std::int32_t cw, ch, w, h, fps;
        std::uint64_t budget;
        std::pair<std::int32_t, std::int32_t> expected;
    } cases[] = {
        {1920, 1080, 1920, 1080, 60, 4194304, {1920, 1080}},
        {1920, 1080, 1280, 720, 60, 4194304, {1280, 720}},
        {3840, 2160, 3840, 2160, 60, 4194304, {2716, 1528}},
        {3840, 2160, 3840, 2160, 30, 4194304, {3840, 2160}},
        {10, 17, 1920, 1080, 60, 4194304, {16, 16}},
        {1921, 1081, 4000, 4000, 60, 4194304, {1920, 1080}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cw << "x" << c.ch << "->" << c.w << "x" << c.h << "@" << c.fps);
        const auto size = encodeSizeForPixelBudget(c.cw, c.ch, c.w, c.h, c.fps, c.budget);
        EXPECT_EQ(size, c.expected);
    }
    EXPECT_EQ(scaledEncodeSize(1920, 1080, 1280, 720), std::make_pair(1280, 720));
    EXPECT_EQ(scaledEncodeSize(1921, 1081, 4000, 4000), std::make_pair(1920, 1080));
    EXPECT_EQ(scaledEncodeSize(1920, 1080, 16, 16), std::make_pair(16, 16));
}

// A clock that only the waits move.
struct FakePacingClock {
    std::int64_t now = 1000000;
    std::vector<std::int64_t> sleeps;
    bool handleSignalledAt = false;
    std::int64_t signalAt = -1;

    PacingWaitAccess access() {
        PacingWaitAccess a;
        a.nowUs = [this] { return now; };
        a.sleepUntil = [this](std::int64_t until) {
            sleeps.push_back(until);
            now = std::max(now, until);
        };
        a.waitAny = [this](const std::vector<void*>&, std::int64_t until) {
            if (signalAt >= 0 && signalAt < until) {
                now = std::max(now, signalAt);
                signalAt = -1;
                return true;
            }
            now = std::max(now, until);
            return false;
        };
        a.poll = [](const std::vector<void*>&) { return false; };
        return a;
    }
};

TEST(StreamPacing, SixtyFramesPerSecondWithoutDrift) {
    FakePacingClock clock;
    const std::int64_t start = clock.now;
    StreamPacer pacer(clock.access(), start);
    std::vector<std::int64_t> starts;
    for (int i = 0; i < 600; ++i) {
        starts.push_back(clock.now);
        clock.now += 3000;  // the iteration's work
        pacer.pace(16666, clock.now, starts.back(), {});
    }
    for (int i = 0; i < 600; ++i) EXPECT_EQ(starts[i], start + 16666LL * i) << i;
}

TEST(StreamPacing, LateWorkMovesTheNextDueTimeAndAHandleEndsTheWaitEarly) {
    FakePacingClock clock;
    StreamPacer pacer(clock.access(), clock.now);
    const std::int64_t t0 = clock.now;
    clock.now += 40000;  // an iteration longer than two intervals
    pacer.pace(16666, clock.now, t0, {});
    EXPECT_EQ(pacer.nextDueUs(), t0 + 40000);  // due at once, not in a burst of catch-up frames

    int handle = 0;
    const std::int64_t t1 = clock.now;
    clock.signalAt = t1 + 16666 * 9 / 10 + 500;  // a new frame after the 90 % mark
    pacer.pace(16666, clock.now, t1, {&handle});
    EXPECT_EQ(clock.sleeps.back(), t1 + 16666 * 9 / 10);
    EXPECT_EQ(pacer.nextDueUs(), t1 + 16666 * 9 / 10 + 500);
}

// The input wake's handle is what the loop's pacing waits on besides its timer: this build's
// wait reports it (and so resets it), and taking the wake resets it too.
TEST(StreamPacing, TheInputWakesHandleEndsThePlatformsWait) {
    InputWake wake;
    void* handle = wake.waitHandle();
    ASSERT_NE(handle, nullptr);
    PacingWaitAccess wait = platformPacingWait();
    ASSERT_TRUE(wait.waitAny && wait.poll);
    EXPECT_FALSE(wait.poll({handle}));
    EXPECT_FALSE(wait.waitAny({handle}, wait.nowUs() + 2000)) << "the timer ends an unsignalled wait";
    wake.set();
    EXPECT_TRUE(wait.waitAny({handle}, wait.nowUs() + 5000000)) << "the wake, not the timer, ended it";
    EXPECT_FALSE(wait.poll({handle})) << "the wait took the signal";
    wake.rearm();
    wake.set();
    EXPECT_TRUE(wake.take());
    EXPECT_FALSE(wait.poll({handle})) << "taking the wake resets its handle";
}

// A burst of input between two frames signals the handle once; after the waiter rearms, the
// next input signals it again (a loop that never rearmed would never be woken again), and
// taking the wake rearms it.
TEST(StreamPacing, TheInputWakeSignalsItsHandleOncePerRearm) {
    InputWake wake;
    void* handle = wake.waitHandle();
    ASSERT_NE(handle, nullptr);
    PacingWaitAccess wait = platformPacingWait();
    for (int i = 0; i < 3; ++i) wake.set();
    EXPECT_TRUE(wait.poll({handle}));
    wake.set();
    EXPECT_FALSE(wait.poll({handle})) << "not signalled again before the rearm";
    wake.rearm();
    wake.set();
    EXPECT_TRUE(wait.waitAny({handle}, wait.nowUs() + 5000000)) << "signalled again after the rearm";
    wake.rearm();
    EXPECT_FALSE(wait.poll({handle}));
    EXPECT_TRUE(wake.take());
    wake.set();
    EXPECT_TRUE(wait.poll({handle})) << "taking the wake rearms it";
}

}  // namespace
}  // namespace host
