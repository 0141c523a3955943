#include "stream/rate/encode_scale.h"

#include <gtest/gtest.h>

#include <cmath>

namespace host {
namespace {

constexpr std::int64_t kS = 1000000000;

EncodeScaleInputs inputs(std::int32_t cw, std::int32_t ch, std::uint64_t maxPixels, std::uint64_t maxPixelRate,
                         std::int32_t fps = 60) {
    EncodeScaleInputs in;
    in.captureWidth = in.width = cw;
    in.captureHeight = in.height = ch;
    in.maxWidth = static_cast<std::uint32_t>(cw);
    in.maxHeight = static_cast<std::uint32_t>(ch);
    in.maxPixels = maxPixels;
    in.maxPixelRate = maxPixelRate;
    in.fps = fps;
    return in;
}

// A window of one second in which every iteration encodes and takes `msPerFrame`.
ScaleWindow busyWindow(double msPerFrame, std::uint32_t frames) {
    ScaleWindow w;
    w.seconds = 1;
    w.encodedIterations = frames;
    w.workMs = msPerFrame * frames;
    w.captureMs = 4 * frames;
    w.encodeMs = (msPerFrame - 4) * frames;
    return w;
}

ScaleWindow calmWindow() { return busyWindow(5, 60); }

TEST(EncodeScale, StartingSizesUnderDecoderLimits) {
    struct Case {
        const char* name;
        EncodeScaleInputs in;
        std::int32_t w, h;
        double decoderScale, rateScale;
        EncodeLimit limit;
    };
    const Case cases[] = {
        // 1080 rounds up to 1088 lines: 120 x 68 macroblocks exceed 8100; two shrink steps.
        {"1080p macroblock budget", inputs(1920, 1080, 2073600, 0), 1900, 1068, 1.0, 1.0, EncodeLimit::decoderSize},
        {"4K with a 1080p decoder", inputs(3840, 2160, 2073600, 124416000), 1900, 1068, 0.5, 1.0,
         EncodeLimit::decoderSize},
        {"1440p within the host rate", inputs(2560, 1440, 8294400, 0), 2560, 1440, 1.0, 1.0, EncodeLimit::none},
        {"4K above the host rate", inputs(3840, 2160, 8294400, 0), 2730, 1536, 1.0, std::sqrt(4194304.0 / 8294400.0),
         EncodeLimit::decoderRate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EncodeScaleController s(c.in, {}, 0);
        EXPECT_EQ(s.encodeWidth(), c.w);
        EXPECT_EQ(s.encodeHeight(), c.h);
        EXPECT_NEAR(s.decoderScale(), c.decoderScale, 1e-9);
        EXPECT_NEAR(s.rateScale(), c.rateScale, 1e-9);
        EXPECT_EQ(s.limitReason(), c.limit);
        EXPECT_EQ(s.fpsTarget(), 60);
    }
}

TEST(EncodeScale, CpuOverloadLowersTheFrameRateThenRecoversAfterTheQuietPeriod) {
    EncodeScaleController s(inputs(1280, 720, 8294400, 0), {}, 0);
    // 24 ms a frame, 40 frames a second: work ratio 0.96.
    EXPECT_FALSE(s.evaluate(busyWindow(24, 40), {}, 1 * kS, true));
    EXPECT_EQ(s.fpsTarget(), 60);
    EXPECT_FALSE(s.evaluate(busyWindow(24, 40), {}, 3 * kS, true));
    // 45 needs at most 16.7 ms a frame; 30 allows 25 ms.
    EXPECT_EQ(s.fpsTarget(), 30);
    EXPECT_EQ(s.limitReason(), EncodeLimit::hostCpu);
    EXPECT_EQ(s.memory(), (EncodeScaleMemory{0, EncodeLimit::hostCpu, 30}));
    EXPECT_EQ(s.encodeWidth(), 1280);

    // Calm windows: nothing within 10 s of the adaptive step.
    for (std::int64_t t = 4; t < 13; ++t) {
        s.evaluate(calmWindow(), {}, t * kS, true);
        ASSERT_EQ(s.fpsTarget(), 30) << t;
    }
    s.evaluate(calmWindow(), {}, 13 * kS, true);
    EXPECT_EQ(s.fpsTarget(), 45);
    // The next step waits 2 s after that change.
    s.evaluate(calmWindow(), {}, 14 * kS, true);
    EXPECT_EQ(s.fpsTarget(), 45);
    s.evaluate(calmWindow(), {}, 15 * kS, true);
    EXPECT_EQ(s.fpsTarget(), 60);
    EXPECT_EQ(s.limitReason(), EncodeLimit::none);
    EXPECT_EQ(s.memory(), EncodeScaleMemory{});
}

TEST(EncodeScale, AGpuEncoderScalesDownInsteadOfLoweringTheRate) {
    EncodeScaleController s(inputs(1280, 720, 8294400, 0), {}, 0);
    EXPECT_FALSE(s.evaluate(busyWindow(24, 40), {}, 1 * kS, false));
    EXPECT_TRUE(s.evaluate(busyWindow(24, 40), {}, 3 * kS, false));
    EXPECT_EQ(s.fpsTarget(), 60);
    EXPECT_LT(s.encodeWidth(), 1280);
    EXPECT_EQ(s.limitReason(), EncodeLimit::hostCpu);
    EXPECT_EQ(s.memory().pixels, static_cast<std::uint64_t>(s.encodeWidth()) * s.encodeHeight());
}

TEST(EncodeScale, DecoderOverloadScalesDownNeverBelowAQuarter) {
    EncodeScaleController s(inputs(1920, 1080, 8294400, 0), {}, 0);
    const DecoderLoad busy = decoderLoadOf(((950ULL + 1) | (1ULL << 24)) << 16);
    ASSERT_TRUE(busy.present);
    ASSERT_EQ(busy.busy, 950);
    EXPECT_FALSE(s.evaluate(calmWindow(), busy, 1 * kS, true));
    // Two overloaded windows in a row, 3 s after the last change.
    EXPECT_FALSE(s.evaluate(calmWindow(), busy, 2 * kS, true));
    EXPECT_TRUE(s.evaluate(calmWindow(), busy, 3 * kS, true));
    EXPECT_NEAR(s.scale(), std::sqrt(750.0 / 950.0), 1e-9);
    EXPECT_EQ(s.limitReason(), EncodeLimit::decoderLoad);
    // A calm decoder: no scale-up within 10 s of the adaptive step.
    const DecoderLoad calm = decoderLoadOf(((100ULL + 1) | (1ULL << 24)) << 16);
    for (std::int64_t t = 4; t < 13; ++t) ASSERT_FALSE(s.evaluate(calmWindow(), calm, t * kS, true)) << t;
    EXPECT_TRUE(s.evaluate(calmWindow(), calm, 13 * kS, true));
    EXPECT_NEAR(s.scale(), 1.0, 1e-9);
    EXPECT_EQ(s.memory(), EncodeScaleMemory{});

    std::int64_t t = 13;
    for (int i = 0; i < 40; ++i) {
        t += 3;
        s.evaluate(calmWindow(), busy, t * kS, true);
        s.evaluate(calmWindow(), busy, t * kS, true);
    }
    EXPECT_NEAR(s.scale(), 0.25, 1e-9);
}

TEST(EncodeScale, ARestartedStreamStartsFromTheRememberedState) {
    const EncodeScaleMemory remembered{960ULL * 540, EncodeLimit::hostCpu, 30};
    const EncodeScaleController s(inputs(1920, 1080, 8294400, 0), remembered, 0);
    EXPECT_EQ(s.encodeWidth(), 960);
    EXPECT_EQ(s.encodeHeight(), 540);
    EXPECT_EQ(s.fpsTarget(), 30);
    EXPECT_EQ(s.limitReason(), EncodeLimit::hostCpu);
    EXPECT_EQ(s.encodeScalePermille(), 500u);
}

}  // namespace
}  // namespace host
