#include "media/encode/gpu/amf_encoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "media/frame/media_frame.h"
#include "media/encode/gpu/amf_fake_testing.h"
#include "media/encode/gpu/gpu_encoder.h"
#include "media/encode/x264_encoder.h"

namespace host {
namespace {

using testing::FakeClock;
using testing::FakeGpuMachine;
namespace amf = gpu::amf;

using testing::failureOf;

struct AmfBench {
  AmfBench() { machine.adapters.push_back({testing::describeAdapter(adapter)}); }

  std::unique_ptr<EncoderImplementation> open(std::int32_t width = 320, std::int32_t height = 240,
                                              std::uint32_t fps = 30, std::uint32_t bitrate = 2000000) {
    return gpu::makeAmfEncoder(testing::amfEnvironment(machine, runtime), width, height, fps,
                               bitrate, adapter);
  }

  void encode(EncoderImplementation& encoder, int i, std::vector<Frame>& out) {
    const auto picture = testing::movingNv12(320, 240, i);
    encoder.encode(picture.data(), static_cast<std::uint64_t>(i) * 33333, out);
  }

  FakeClock clock;
  FakeGpuMachine machine;
  testing::FakeAmfRuntime runtime{clock, machine};
  gpu::Adapter adapter = testing::amdAdapter();
};

class AmfEncodeTest : public ::testing::Test, protected AmfBench {
 protected:
  void SetUp() override {
    if (!x264Available()) GTEST_SKIP() << testing::kNoX264Reason;
  }
};

TEST(AvcLevel, LowestLevelHoldingPictureRateBitrateAndBuffer) {
  struct Case {
    const char* name;
    std::uint32_t width, height, fps, bitrate, vbv;
    std::int64_t maxLevel;
    std::int64_t level;  // 0: none
  };
  const Case cases[] = {
      // 8 160 macroblocks at 60: 489 600 per second, above levels 4 and 4.1 (245 760).
      {"1080p60 at 20 Mb/s", 1920, 1080, 60, 20000000, 333333, 51, 42},
      {"1080p60 capped at 4.1", 1920, 1080, 60, 20000000, 333333, 41, 0},
      {"720p30 at 5 Mb/s", 1280, 720, 30, 5000000, 166666, 51, 31},
      {"720p30 at 15 Mb/s needs 3.2", 1280, 720, 30, 15000000, 500000, 51, 32},
      {"2160p30", 3840, 2160, 30, 40000000, 1333333, 52, 51},
      {"a MaxLevel that is no level", 1280, 720, 30, 5000000, 166666, 43, 0},
      {"odd width", 1281, 720, 30, 5000000, 166666, 51, 0},
      {"no buffer", 1280, 720, 30, 5000000, 0, 51, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto level = gpu::selectAvcLevel(c.width, c.height, c.fps, c.bitrate, c.vbv, c.maxLevel);
    if (c.level == 0) {
      EXPECT_FALSE(level.has_value());
    } else {
      ASSERT_TRUE(level.has_value());
      EXPECT_EQ(level->levelIdc, c.level);
    }
  }
  const auto row42 = gpu::selectAvcLevel(1920, 1080, 60, 20000000, 333333, 51);
  ASSERT_TRUE(row42.has_value());
  EXPECT_EQ(row42->maxMbps, 522240);
  EXPECT_EQ(row42->maxFs, 8704);
  EXPECT_EQ(row42->maxBr, 50000000);
  EXPECT_EQ(row42->maxCpb, 62500000);
}

TEST(AmfOpen, FailuresCarryTheirCodeAndReleaseEverything) {
  struct Case {
    const char* name;
    std::function<void(AmfBench&)> arrange;
    std::int32_t width, height, fps;
    std::int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"another vendor", [](AmfBench& b) { b.adapter.vendorId = 0x10DE; }, 320, 240, 30, 34,
       "Selected adapter is not an AMD GPU"},
      {"width 14", [](AmfBench&) {}, 14, 240, 30, 37, "AMF input representation is invalid"},
      {"61 pictures per second", [](AmfBench&) {}, 320, 240, 61, 37,
       "AMF input representation is invalid"},
      {"no DXGI factory", [](AmfBench& b) { b.machine.factoryResult = gpu::kEFail; }, 320, 240, 30,
       33, "AMD adapter inventory unavailable"},
      {"no device", [](AmfBench& b) { b.machine.createDeviceResult = gpu::kEFail; }, 320, 240, 30,
       38, "Selected AMD D3D11 device could not be created"},
      {"no runtime", [](AmfBench& b) { b.runtime.script.libraryPresent = false; }, 320, 240, 30, 35,
       "Installed AMD AMF runtime is unavailable"},
      {"no version export", [](AmfBench& b) { b.runtime.script.queryVersionExport = false; }, 320,
       240, 30, 36, "AMF API entry unavailable"},
      {"runtime 1.4.29",
       [](AmfBench& b) { b.runtime.script.version = 0x00010004001D0000ull; }, 320, 240, 30, 36,
       "Installed AMF runtime predates the pinned API"},
      {"initialisation not implemented", [](AmfBench& b) { b.runtime.script.initResult = 9; }, 320,
       240, 30, 36, "AMF API initialization failed"},
      {"context out of memory", [](AmfBench& b) { b.runtime.script.createContextResult = 6; }, 320,
       240, 30, 39, "AMF context creation failed"},
      {"DirectX failed", [](AmfBench& b) { b.runtime.script.initDx11Result = 18; }, 320, 240, 30,
       43, "AMF selected-device initialization failed"},
      {"runtime moved to another adapter", [](AmfBench& b) { b.runtime.script.contextSwapsDevice = true; },
       320, 240, 30, 33, "AMF did not retain the selected physical adapter"},
      {"no H.264 component", [](AmfBench& b) { b.runtime.script.createComponentResult = 3; }, 320,
       240, 30, 37, "AMD H264 hardware component unavailable"},
      {"software component", [](AmfBench& b) { b.runtime.script.acceleration = 2; }, 320, 240, 30,
       37, "AMD H264 component is not hardware accelerated"},
      {"picture too wide", [](AmfBench& b) { b.runtime.script.maxWidth = 256; }, 320, 240, 30, 37,
       "Requested picture exceeds actual AMD H264 dimensions"},
      {"NV12 not native", [](AmfBench& b) { b.runtime.script.formats = {{amf::kSurfaceNv12, false}}; },
       320, 240, 30, 37, "AMD H264 Baseline/NV12/rate capability unavailable"},
      {"no formats", [](AmfBench& b) { b.runtime.script.formats.clear(); }, 320, 240, 30, 37,
       "AMD H264 input inventory is invalid"},
      {"bitrate above MaxBitrate", [](AmfBench& b) { b.runtime.script.caps[L"MaxBitrate"] = 1000000; },
       320, 240, 30, 37, "AMD H264 Baseline/NV12/rate capability unavailable"},
      {"no MaxLevel", [](AmfBench& b) { b.runtime.script.caps.erase(L"MaxLevel"); }, 320, 240, 30, 37,
       "AMD H264 Baseline/NV12/rate capability unavailable"},
      {"throughput taken by others",
       [](AmfBench& b) {
         b.runtime.script.caps[L"MaxThroughput"] = 1000000;
         b.runtime.script.caps[L"RequestedThroughput"] = 600000;
       },
       1920, 1080, 60, 37, "Requested H264 rate exceeds available AMD macroblock throughput"},
      {"level too low", [](AmfBench& b) { b.runtime.script.caps[L"MaxLevel"] = 31; }, 1920, 1080, 60,
       37, "AMD H264 level cannot represent the requested picture/rate"},
      {"property refused", [](AmfBench& b) { b.runtime.script.refused = {L"QualityPreset"}; }, 320,
       240, 30, 37, "AMF integer property was refused"},
      {"encoder initialisation refused", [](AmfBench& b) { b.runtime.script.componentInitResult = 3; },
       320, 240, 30, 38, "Selected AMD H264 encoder initialization failed"},
      {"rate control drifted",
       [](AmfBench& b) { b.runtime.script.driftAfterInit[L"RateControlMethod"] = 2; }, 320, 240, 30,
       38, "AMD H264 negotiated settings differ from the requested contract"},
      {"full range turned on",
       [](AmfBench& b) { b.runtime.script.driftAfterInit[L"FullRangeColor"] = 1; }, 320, 240, 30, 38,
       "AMD H264 latency or limited-range configuration changed during initialization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AmfBench b;
    c.arrange(b);
    const auto failure = failureOf([&] { b.open(c.width, c.height, static_cast<std::uint32_t>(c.fps)); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), c.code);
    EXPECT_STREQ(failure->what(), c.text);
    EXPECT_EQ(failure->detail(), GpuFailureDetail{});
    EXPECT_EQ(b.runtime.liveObjects(), 0);
    EXPECT_FALSE(b.runtime.libraryLoaded());
    for (testing::FakeDevice* d : b.machine.devices()) EXPECT_EQ(d->references.load(), 0);
  }
}

TEST(AmfOpen, ConfiguresBaselineLowLatencyAtTheChosenLevelAndReadsItBack) {
  AmfBench b;
  auto encoder = b.open(1920, 1080, 60, 20000000);
  const testing::AmfRecord seen = b.runtime.record();
  EXPECT_EQ(seen.initVersion, amf::kRequiredVersion);
  EXPECT_EQ(seen.initDx11Device, b.machine.devices().back());
  ASSERT_GE(seen.setOrder.size(), 3u);
  EXPECT_EQ(seen.setOrder[0], L"Usage");
  EXPECT_EQ(seen.setOrder[1], L"Profile");
  EXPECT_EQ(seen.setOrder[2], L"ProfileLevel");
  struct Expected {
    const wchar_t* name;
    std::int64_t value;
  };
  const Expected expected[] = {
      {L"Usage", 1},          {L"Profile", 66},          {L"ProfileLevel", 42},
      {L"MaxNumRefFrames", 1}, {L"QualityPreset", 1},     {L"RateControlMethod", 1},
      {L"BPicturesPattern", 0}, {L"CABACEnable", 2},      {L"IDRPeriod", 0},
      {L"TargetBitrate", 20000000}, {L"PeakBitrate", 20000000},
      {L"VBVBufferSize", 333333}, {L"MaxAUSize", 33553920}, {L"OutColorPrimaries", 2},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(std::string(e.name, e.name + std::wcslen(e.name)));
    EXPECT_EQ(b.runtime.componentInteger(e.name), e.value);
  }
  EXPECT_EQ(encoder->bitrate(), 20000000u);
  const EncoderBackendStatus status = encoder->status();
  EXPECT_TRUE(status.initialized && status.hardwareVerified);
  EXPECT_EQ(status.vendorId, 0x1002u);
  EXPECT_EQ(status.adapterLuid, b.adapter.luid);
  EXPECT_EQ(encoder->gpuInputDevice(), nullptr);
  EXPECT_EQ(b.runtime.liveObjects(), 2) << "the context and the component";
  encoder.reset();
  EXPECT_EQ(b.runtime.liveObjects(), 0);
  EXPECT_EQ(b.runtime.record().terminated, 2);
}

TEST_F(AmfEncodeTest, KeyPicturesAtStartOnRequestAndEverySixtySeconds) {
  auto encoder = open(320, 240, 1, 2000000);
  std::vector<Frame> frames;
  for (int i = 0; i <= 62; ++i) {
    if (i == 7) encoder->requestKeyFrame();
    encode(*encoder, i, frames);
  }
  const testing::AmfRecord seen = runtime.record();
  ASSERT_EQ(frames.size(), 63u);
  for (int i = 0; i <= 62; ++i) {
    SCOPED_TRACE(i);
    const bool key = i == 0 || i == 7 || i == 60;
    EXPECT_EQ(seen.keyRequests[static_cast<std::size_t>(i)], key);
    EXPECT_EQ(frames[static_cast<std::size_t>(i)].keyFrame, key);
    EXPECT_EQ(seen.pictureTimes[static_cast<std::size_t>(i)], static_cast<std::int64_t>(i) * 333330);
    const auto& bytes = frames[static_cast<std::size_t>(i)].bytes;
    const AccessUnitInfo info = inspectAnnexBAccessUnit(bytes.data(), bytes.size(), kMaxEncodedFrameBytes);
    if (key) {
      EXPECT_TRUE(info.hasSps && info.hasPps);
    }
  }
  EXPECT_EQ(runtime.liveObjects(), 2) << "every surface and buffer of the pictures released";
}

TEST_F(AmfEncodeTest, PictureFailuresAndTheObjectsTheyRelease) {
  struct Case {
    const char* name;
    std::function<void(AmfBench&)> arrange;
    std::int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"delayed picture", [](AmfBench& b) { b.runtime.script.submitResult[1] = amf::kNeedMoreInput; },
       42, "AMF delayed a zero-reorder picture"},
      {"no output before the deadline", [](AmfBench& b) { b.runtime.script.repeatsBeforeOutput[1] = 300; },
       41, "AMD H264 output did not complete before its deadline"},
      {"device lost", [](AmfBench& b) { b.machine.devices().back()->removedReason = gpu::kDxgiErrorDeviceRemoved; },
       43, "Selected AMD D3D11 device was lost"},
      {"second output", [](AmfBench& b) { b.runtime.script.extraOutput = {1}; }, 42,
       "AMF produced an unexpected additional picture"},
      {"another timestamp",
       [](AmfBench& b) {
         b.runtime.script.mangle[1] = [](std::vector<std::uint8_t>&, std::int64_t& pts, std::int64_t&) { pts += 1; };
       },
       42, "AMF output timestamp, type or size is invalid"},
      {"B picture",
       [](AmfBench& b) {
         b.runtime.script.mangle[1] = [](std::vector<std::uint8_t>&, std::int64_t&, std::int64_t& type) { type = 3; };
       },
       42, "AMF output is not a zero-reorder H264 picture"},
      {"P picture reported as IDR",
       [](AmfBench& b) {
         b.runtime.script.mangle[1] = [](std::vector<std::uint8_t>&, std::int64_t&, std::int64_t& type) { type = 0; };
       },
       42, "AMD H264 output violates Baseline AnnexB or IDR/header requirements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AmfBench b;
    auto encoder = b.open();
    std::vector<Frame> frames;
    b.encode(*encoder, 0, frames);
    c.arrange(b);
    const auto failure = failureOf([&] { b.encode(*encoder, 1, frames); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), c.code);
    EXPECT_STREQ(failure->what(), c.text);
    EXPECT_EQ(frames.size(), 1u);
    // Surfaces and buffers of the failed picture are released; a second output the check did
    // not take stays with the component.
    EXPECT_LE(b.runtime.liveObjects(), 3);
  }
}

TEST_F(AmfEncodeTest, OutputWaitPollsEveryMillisecond) {
  runtime.script.repeatsBeforeOutput[0] = 3;
  auto encoder = open();
  std::vector<Frame> frames;
  encode(*encoder, 0, frames);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(clock.sleeps.load(), 3u);
}

TEST_F(AmfEncodeTest, TimestampRules) {
  auto encoder = open();
  std::vector<Frame> frames;
  const auto picture = testing::movingNv12(320, 240, 0);
  // The largest timestamp whose tenfold fits a signed 64-bit time, plus one.
  const auto tooLate = failureOf([&] { encoder->encode(picture.data(), 0x0CCCCCCCCCCCCCCDull, frames); });
  ASSERT_TRUE(tooLate.has_value());
  EXPECT_STREQ(tooLate->what(), "AMF input timestamp is invalid");
  encoder->encode(picture.data(), 100, frames);
  const auto repeated = failureOf([&] { encoder->encode(picture.data(), 100, frames); });
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->code(), 42);
}

// A refused change leaves the encoder at its old rate, also in the properties the runtime holds
// and in what bitrate() reads from them.
TEST(AmfBitrate, RefusedChangeRestoresTheRateInForce) {
  AmfBench b;
  auto encoder = b.open(1280, 720, 30, 5000000);  // level 3.1: up to 14 Mb/s
  b.runtime.script.refusedAfterInit = {L"VBVBufferSize"};
  EXPECT_FALSE(encoder->setBitrate(6000000));
  EXPECT_EQ(encoder->bitrate(), 5000000u);
  EXPECT_EQ(b.runtime.componentInteger(L"TargetBitrate"), 5000000);
  EXPECT_EQ(b.runtime.componentInteger(L"PeakBitrate"), 5000000);

  b.runtime.script.refusedAfterInit.clear();
  EXPECT_TRUE(encoder->setBitrate(6000000));
  EXPECT_EQ(encoder->bitrate(), 6000000u);
  EXPECT_EQ(b.runtime.componentInteger(L"VBVBufferSize"), 200000);

  const std::size_t writes = b.runtime.record().setOrder.size();
  EXPECT_TRUE(encoder->setBitrate(6000000)) << "the rate in force";
  EXPECT_FALSE(encoder->setBitrate(15000000)) << "above level 3.1";
  EXPECT_FALSE(encoder->setBitrate(499999));
  EXPECT_EQ(b.runtime.record().setOrder.size(), writes) << "none of these reached the runtime";
}

TEST(AmfBitrate, NoChangeWhenTheRateIsNotWritableWhileRunning) {
  AmfBench b;
  b.runtime.script.notRuntimeWritable = {L"PeakBitrate"};
  auto encoder = b.open();
  EXPECT_FALSE(encoder->setBitrate(3000000));
  EXPECT_EQ(encoder->bitrate(), 2000000u);
}

}  // namespace
}  // namespace host
