#include "broker/channel/rate/send_rate_controller.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>
#include <vector>

namespace host {
namespace {

constexpr std::uint64_t kT0 = 1000000;

TEST(SendRateController, ConstructionClampsTheBoundsAndTheStartingTarget) {
    struct Case {
        std::int64_t initial, maximum, fps;
        double target;
        std::int32_t maxBitrate, fpsOut;
    };
    const Case cases[] = {
        {12000000, 50000000, 60, 12000000, 50000000, 60},
        {1000000, 1000000, 0, 2000000, 2000000, 1},
        {500000000, 500000000, 240, 100000000, 100000000, 60},
        {30000000, 20000000, 30, 20000000, 20000000, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.initial);
        SendRateController r(c.initial, c.maximum, c.fps);
        EXPECT_EQ(r.minBitrate, 2000000);
        EXPECT_EQ(r.maxBitrate, c.maxBitrate);
        EXPECT_EQ(r.fps, c.fpsOut);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.lastReported, static_cast<std::int32_t>(c.target));
        EXPECT_FALSE(r.takeBitrateChange(true)) << "nothing moved yet";
    }
}

TEST(SendRateController, SmallChangesAreHeldBackUnlessABoundIsReached) {
    struct Case {
        const char* name;
        std::int32_t lastReported;
        double target;
        bool force;
        std::optional<std::int32_t> expected;
    };
    const Case cases[] = {
        {"1.5 percent up", 10000000, 10150000, false, std::nullopt},
        {"2 percent up", 10000000, 10200000, false, 10200000},
        {"just under 2 percent", 10000000, 10199999, false, std::nullopt},
        {"rounds to 2 percent", 10000000, 10199999.5, false, 10200000},
        {"2 percent down", 10000000, 9800000, false, 9800000},
        {"integer division of the threshold", 1000000, 1019999, false, std::nullopt},
        {"threshold reached", 1000000, 1020000, false, 1020000},
        {"small step onto the maximum", 10000000, 10100000, false, 10100000},
        {"small step onto the minimum", 2010000, 2000000, false, 2000000},
        {"forced small step", 10000000, 10000001, true, 10000001},
        {"forced but unchanged", 10000000, 10000000.2, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendRateController r(10000000, 10100000, 30);
        r.lastReported = c.lastReported;
        r.target = c.target;
        EXPECT_EQ(r.takeBitrateChange(c.force), c.expected);
        EXPECT_EQ(r.lastReported, c.expected.value_or(c.lastReported));
    }
}

TEST(SendRateController, CutHalvesTheTargetOrFollowsTheDeliveredRate) {
    struct Case {
        const char* name;
        double target;
        double rate;
        std::uint64_t otherBytes;  // non-video media in the last 2 s
        bool probing;
        double expected;
    };
    const Case cases[] = {
        {"no rate known", 10000000, 0, 0, false, 5000000},
        {"delivered rate lower", 10000000, 5000000, 0, false, 4000000},
        {"delivered rate higher", 10000000, 20000000, 0, false, 5000000},
        {"other media takes its share", 10000000, 5000000, 250000, false, 3000000},
        {"never below the minimum", 3000000, 0, 0, false, 2000000},
        {"a probe keeps its target", 10000000, 0, 0, true, 10000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendRateController r(10000000, 20000000, 30);
        r.target = c.target;
        r.probing = c.probing;
        if (c.otherBytes) r.otherWindow.add(kT0 - 1000, c.otherBytes);
        r.cut(kT0, c.rate);
        EXPECT_DOUBLE_EQ(r.target, c.expected);
        EXPECT_EQ(r.lastCutAt, kT0);
        EXPECT_EQ(r.lastDecreaseAt, kT0);
        EXPECT_EQ(r.holdUntil, kT0 + 500000);
    }
}

TEST(SendRateController, SentFramesCarryTheirDrainTimeAndMarkBursts) {
    SendRateController r(8000000, 20000000, 30);  // drains at 10 Mbit/s; a burst is over 133333 bytes
    r.onSent(kT0, true, 7, 100, 12500, false);
    EXPECT_DOUBLE_EQ(r.senderQueue, 10000);
    EXPECT_EQ(r.videoStartedAt, kT0);
    EXPECT_EQ(r.regularVideoWindow.samples.size(), 1u);
    EXPECT_EQ(r.burstHoldUntil, 0u);

    r.onSent(kT0 + 4000, true, 7, 101, 200000, false);
    EXPECT_DOUBLE_EQ(r.senderQueue, 6000 + 160000) << "4 ms drained before the burst was added";
    EXPECT_EQ(r.burstHoldUntil, kT0 + 4000 + 166000 + 1600000);
    EXPECT_EQ(r.regularVideoWindow.samples.size(), 1u) << "a burst is not regular video";

    r.onSent(kT0 + 4000, true, 7, 102, 200000, true);
    EXPECT_EQ(r.burstHoldUntil, kT0 + 4000 + 166000 + 1600000) << "tiles never count as bursts";
    EXPECT_EQ(r.regularVideoWindow.samples.size(), 1u);

    r.onSent(kT0 + 4000, false, 7, 103, 500, false);
    EXPECT_EQ(r.otherWindow.samples.size(), 1u);
    EXPECT_EQ(r.videoWindow.samples.size(), 3u);
    ASSERT_EQ(r.frameHistory.size(), 3u) << "only video enters the frame history";
    EXPECT_EQ(r.frameHistory.back().mediaTimestamp, 102u);
    EXPECT_EQ(r.frameHistory.back().epoch, 7);

    r.senderQueue = 2999000;
    r.onSent(kT0 + 4000, true, 7, 104, 10000000, true);
    EXPECT_DOUBLE_EQ(r.senderQueue, 3000000) << "the carried delay is capped at 3 s";

    r.prune(kT0 + 2100000);
    EXPECT_TRUE(r.videoWindow.samples.empty()) << "windows keep 2 s";
    EXPECT_DOUBLE_EQ(r.senderQueue, 3000000 - 2096000);

    for (std::uint64_t i = 0; i < 1100; ++i) r.onSent(kT0 + 2100000 + i, true, 7, 1000 + i, 10, false);
    EXPECT_EQ(r.frameHistory.size(), 1024u);
    EXPECT_EQ(r.frameHistory.front().mediaTimestamp, 1000u + 1100 - 1024);
    r.onSent(kT0 + 6200000, true, 7, 5000, 10, false);
    EXPECT_EQ(r.frameHistory.size(), 1u) << "entries older than 4 s leave";
}

TEST(SendRateController, LossDecreasesFromTheTargetBeforeTheFirstLoss) {
    struct Sample {
        std::uint64_t after;
        std::uint32_t received, lost;
    };
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        double factor;
    };
    const Case cases[] = {
        {"fewer than 30 packets count as no loss", {{0, 20, 5}}, 1.0},
        {"5 percent once", {{0, 95, 5}}, 0.9025},
        {"heavy single loss keeps 0.85", {{0, 50, 50}}, 0.85},
        {"second lossy report in the window", {{0, 95, 5}, {100000, 80, 20}}, 0.95 * 0.875},
        {"second report floors at 0.3", {{0, 95, 5}, {100000, 0, 1000}}, 0.3},
        {"no loss", {{0, 1000, 0}, {100000, 1000, 0}}, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendRateController r(10000000, 20000000, 30);
        std::uint64_t now = kT0;
        for (const Sample& s : c.samples) {
            now += s.after;
            r.onLossFeedback(now, 0, s.received, s.lost);
        }
        EXPECT_NEAR(r.target, 10000000 * c.factor, 1e-3);
        EXPECT_EQ(r.lastFeedbackAt, now);
    }
}

TEST(SendRateController, SecondLossDecreaseHoldsOffTheNext) {
    SendRateController r(10000000, 20000000, 30);
    r.onLossFeedback(kT0, 40000, 95, 5);
    r.onLossFeedback(kT0 + 100000, 40000, 80, 20);
    EXPECT_EQ(r.lossHoldUntil, kT0 + 100000 + 400000);
    EXPECT_EQ(r.holdUntil, r.lossHoldUntil);
    EXPECT_TRUE(r.lossSamples.empty());
    const double after = r.target;
    r.onLossFeedback(kT0 + 200000, 40000, 80, 20);
    r.onLossFeedback(kT0 + 300000, 40000, 80, 20);
    EXPECT_EQ(r.target, after) << "no decrease before the hold ends";
}

// Frames sent 10 ms apart; feedback reports their arrival `delays` after sending.
struct DelayRun {
    SendRateController r{10000000, 20000000, 30};
    std::uint64_t now = kT0;
    std::uint64_t nextTs = 1;

    void feedback(std::int64_t delay) {
        const std::uint64_t ts = nextTs++;
        r.onSent(now, true, 0, ts, 100, false);
        const std::uint64_t sentAt = now;
        now += 10000;
        r.onStreamFeedback(now, 0, {{ts, sentAt + static_cast<std::uint64_t>(delay)}}, 0, 0, 0);
    }
};

TEST(SendRateController, GrowingQueueDelayLowersTheTarget) {
    DelayRun run;
    run.feedback(10000);  // the base
    EXPECT_EQ(run.r.baseDelay, 10000);
    EXPECT_EQ(run.r.queueDelay, 0);
    run.feedback(110000);
    EXPECT_EQ(run.r.highDelayCount, 1);
    EXPECT_EQ(run.r.target, 10000000) << "one rising report is not enough";
    run.feedback(130000);
    EXPECT_DOUBLE_EQ(run.r.target, 8500000);
    EXPECT_NE(run.r.undoDeadline, 0u);
    EXPECT_EQ(run.r.highDelayCount, 0);
    EXPECT_GE(run.r.holdUntil, run.now + 300000);

    DelayRun high;
    high.feedback(10000);
    high.feedback(500000);
    EXPECT_DOUBLE_EQ(high.r.target, 8500000) << "one report above 400 ms decreases at once";
}

TEST(SendRateController, QuietFeedbackRaisesTheTargetTowardsWhatIsOffered) {
    SendRateController r(4000000, 20000000, 30);
    std::uint64_t now = kT0;
    std::uint64_t ts = 1;
    double previous = r.target;
    std::optional<double> firstStep;
    for (int round = 0; round < 60; ++round) {
        // Three frames of 16667 bytes per 100 ms: 4 Mbit/s offered.
        for (int f = 0; f < 3; ++f) {
            r.onSent(now, true, 0, ts, 16667, false);
            ++ts;
            now += 33333;
        }
        r.onStreamFeedback(now, 0, {{ts - 1, now - 33333 + 5000}}, 0, 0, 0);
        EXPECT_GE(r.target, previous);
        if (!firstStep && r.target > previous) firstStep = r.target / previous;
        previous = r.target;
    }
    ASSERT_TRUE(firstStep);
    EXPECT_NEAR(*firstStep, 1.03, 1e-6) << "3 percent per 100 ms away from a known good rate";
    EXPECT_LE(r.target, 16 * 16667 * 16 * 1.5 + 1) << "growth stays within 1.5 times what is offered";
    EXPECT_GT(r.target, 5000000);
}

TEST(SendRateController, ProbeFollowsAnEncoderWellAboveTheTarget) {
    SendRateController r(4000000, 20000000, 30);
    std::uint64_t now = kT0;
    for (int i = 0; i < 200; ++i) {  // 30000 bytes at 30 fps: 7.2 Mbit/s of regular video
        r.onSent(now, true, 0, static_cast<std::uint64_t>(i), 30000, false);
        r.probeUp(now);
        now += 33333;
    }
    EXPECT_TRUE(r.probing);
    EXPECT_GT(r.target, 5000000);
    EXPECT_LT(r.target, 7200000 / 1.3 + 200000);
    const double probed = r.target;
    r.cut(now, 0);
    EXPECT_EQ(r.target, probed) << "cuts leave a probe alone";
}

}  // namespace
}  // namespace host
