#include "stream/worker/stream_input_latency.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/text/json.h"

namespace host {
namespace {

constexpr std::uint64_t kMs = 1000;

struct LatencyFixture : ::testing::Test {
    InputFrameTiming timing;
    StreamInputLatency latency{timing};

    LatencyFixture() {
        timing.negotiate(parseControlJson(
            R"({"type":"session.start","sessionId":"s1","mode":"stream","inputLatencyProtocol":"input-latency-v1",)"
            R"("inputFrameTimingProtocol":"frame-timing-v1"})"));
    }
    // A sampled key-down, received 100 us before its injection at `atUs`.
    void inject(int sample, std::uint64_t atUs) {
        const Json event = parseControlJson(R"({"type":"input","event":"key","vk":65,"down":true,"sample":)" +
                                            std::to_string(sample) + R"(,"latencyReceivedUs":)" + std::to_string(atUs - 100) + "}");
        ASSERT_TRUE(timing.workerInputLatencyMessage(event, true, atUs, true));
    }
    // One loop pass: before the capture at `atUs`, the frame (pts = atUs) decided 1 ms later.
    void frame(std::uint64_t atUs, bool changed) {
        latency.beforeCapture(atUs);
        latency.observeFrame(atUs, changed, atUs + kMs);
    }
    std::optional<std::string> delivered(std::uint64_t pts, std::uint64_t atUs) {
        return timing.inputFrameMessage(pts, 3, true, atUs);
    }
};

TEST_F(LatencyFixture, TheFirstChangedFrameAfterAnInjectionCarriesItsSample) {
    inject(9, 1000 * kMs);
    frame(1010 * kMs, false);
    EXPECT_FALSE(delivered(1010 * kMs, 1015 * kMs)) << "an unchanged frame shows nothing";
    frame(1020 * kMs, true);
    EXPECT_EQ(delivered(1020 * kMs, 1025 * kMs),
              R"({"type":"input.frame","sessionId":"s1","epoch":3,"sample":9,"pts":1020000,"outputUs":1025000,)"
              R"("captureUs":21000,"encodeUs":4000})");
    EXPECT_FALSE(delivered(1030 * kMs, 1035 * kMs)) << "reported once";
    EXPECT_EQ(timing.inputLatencySummary(1040 * kMs),
              R"(,"inputFrame":{"samples":1,"injectToCaptureP50Ms":21.00,"injectToCaptureP95Ms":21.00,)"
              R"("captureToEncodedP50Ms":4.00,"captureToEncodedP95Ms":4.00,"expired":0,"ambient":0})");
}

TEST_F(LatencyFixture, ASampleInjectedDuringTheCaptureWaitsForTheNextFrame) {
    latency.beforeCapture(1000 * kMs);
    inject(4, 1000 * kMs + 500);
    latency.observeFrame(1000 * kMs, true, 1001 * kMs);
    EXPECT_FALSE(delivered(1000 * kMs, 1002 * kMs)) << "the frame was captured before the input";
    frame(1016 * kMs, true);
    const auto text = delivered(1016 * kMs, 1020 * kMs);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("sample":4,"pts":1016000)"), std::string::npos) << *text;
}

TEST_F(LatencyFixture, ASampleNoFrameShowsExpiresAfterHalfASecond) {
    inject(5, 1000 * kMs);
    frame(1400 * kMs, false);
    frame(1500 * kMs, false);
    EXPECT_EQ(timing.inputLatencySummary(1500 * kMs), "") << "not yet past the window";
    frame(1501 * kMs, false);
    frame(1520 * kMs, true);
    EXPECT_FALSE(delivered(1520 * kMs, 1525 * kMs)) << "an expired sample is not reported later";
    EXPECT_EQ(timing.inputLatencySummary(1530 * kMs), R"(,"inputFrame":{"samples":0,"expired":1,"ambient":0})");
}

TEST_F(LatencyFixture, AChangeOnTheScreensOwnBeatIsAmbientAndTheSampleWaits) {
    // The screen changes by itself every 500 ms.
    for (std::uint64_t t : {1000, 1500, 2000}) frame(t * kMs - kMs, true);
    inject(6, 2300 * kMs);
    frame(2500 * kMs - kMs, true);  // on the beat: not the input's doing
    EXPECT_FALSE(delivered(2499 * kMs, 2505 * kMs));
    frame(2600 * kMs, true);  // off the beat: the input shows
    const auto text = delivered(2600 * kMs, 2605 * kMs);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("sample":6)"), std::string::npos);
    EXPECT_NE(timing.inputLatencySummary(2610 * kMs).find(R"("expired":0,"ambient":1})"), std::string::npos);
}

TEST_F(LatencyFixture, NothingIsTouchedWithoutNegotiatedLatency) {
    timing.negotiate(parseControlJson(R"({"type":"session.start","sessionId":"s1","mode":"stream"})"));
    frame(1000 * kMs, true);
    EXPECT_FALSE(delivered(1000 * kMs, 1001 * kMs));
    EXPECT_EQ(timing.inputLatencySummary(1002 * kMs), "");
}

}  // namespace
}  // namespace host
