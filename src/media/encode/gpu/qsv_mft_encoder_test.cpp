#include "media/encode/gpu/qsv_mft_encoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "media/frame/media_frame.h"
#include "media/encode/gpu/gpu_encoder.h"
#include "media/encode/gpu/qsv_fake_testing.h"
#include "media/encode/x264_encoder.h"

namespace host {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::FakeClock;
using testing::FakeGpuMachine;

using testing::failureOf;

TEST(IntelAnnexB, ConvertsLengthPrefixedUnitsAndConfigurationRecords) {
  struct Case {
    const char* name;
    Bytes input;
    bool sequenceHeader;
    Bytes output;     // when error is empty
    const char* error;
  };
  const Bytes sps10 = {0x67, 0x42, 0xC0, 0x1E, 1, 2, 3, 4, 5, 6};
  const Bytes pps4 = {0x68, 0xCE, 0x3C, 0x80};
  Bytes record = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 10};
  record.insert(record.end(), sps10.begin(), sps10.end());
  record.insert(record.end(), {1, 0, 4});
  record.insert(record.end(), pps4.begin(), pps4.end());
  Bytes headers = {0, 0, 0, 1};
  headers.insert(headers.end(), sps10.begin(), sps10.end());
  headers.insert(headers.end(), {0, 0, 0, 1});
  headers.insert(headers.end(), pps4.begin(), pps4.end());

  Bytes noPps = record;
  noPps.resize(8 + 10);  // the PPS count byte is missing
  Bytes zeroSps = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE0, 1, 0, 4};
  zeroSps.insert(zeroSps.end(), pps4.begin(), pps4.end());

  const Case cases[] = {
      {"configuration record: 22 bytes of headers", record, true, headers, ""},
      {"length-prefixed unit", {0, 0, 0, 5, 0x65, 1, 2, 3, 4}, false, {0, 0, 0, 1, 0x65, 1, 2, 3, 4}, ""},
      {"two length-prefixed units", {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 2, 0x41, 7}, false,
       {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 7}, ""},
      {"Annex B is kept", {0, 0, 1, 0x65, 9, 9}, false, {0, 0, 1, 0x65, 9, 9}, ""},
      {"length beyond the data", {0, 0, 0, 9, 0x65, 1, 2, 3, 4}, false, {}, "Intel H264 NAL length is invalid"},
      {"zero length", {0, 0, 0, 0, 0x65}, false, {}, "Intel H264 NAL length is invalid"},
      {"bytes left over", {0, 0, 0, 2, 0x65, 9, 0, 0}, false, {}, "Intel H264 packet length is truncated"},
      {"empty", {}, false, {}, "Intel H264 buffer size is invalid"},
      {"record without its PPS count", noPps, true, {}, "Intel H264 sequence is truncated"},
      {"record without SPS", zeroSps, true, {}, "Intel H264 sequence headers missing"},
  };
  EXPECT_EQ(headers.size(), 22u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const Bytes out = gpu::intelToAnnexB(c.input.data(), c.input.size(), 4194240, c.sequenceHeader);
      EXPECT_STREQ(c.error, "");
      EXPECT_EQ(out, c.output);
    } catch (const gpu::Failure& failure) {
      EXPECT_STREQ(failure.what(), c.error);
      EXPECT_EQ(failure.code(), 42);
    }
  }
  const Bytes big = {0, 0, 0, 6, 0x65, 1, 2, 3, 4, 5};
  const auto bounded = failureOf([&] { gpu::intelToAnnexB(big.data(), big.size(), 9, false); });
  ASSERT_TRUE(bounded.has_value());
  EXPECT_STREQ(bounded->what(), "Intel H264 buffer size is invalid");
}

struct IntelBench {
  IntelBench() { machine.adapters.push_back({testing::describeAdapter(adapter)}); }

  std::unique_ptr<EncoderImplementation> open(std::int32_t width = 320, std::int32_t height = 240,
                                              std::uint32_t fps = 30, std::uint32_t bitrate = 2000000) {
    return gpu::makeQsvMftEncoder(testing::qsvEnvironment(machine, runtime), width, height, fps,
                                  bitrate, adapter);
  }

  void encode(EncoderImplementation& encoder, int i, std::vector<Frame>& out) {
    const auto picture = testing::movingNv12(320, 240, i);
    encoder.encode(picture.data(), static_cast<std::uint64_t>(i) * 33333, out);
  }

  FakeClock clock;
  FakeGpuMachine machine;
  testing::FakeIntelRuntime runtime{clock, machine};
  gpu::Adapter adapter = testing::intelAdapter();
};

TEST(QsvMftOpen, FailuresAndTheTransformsTried) {
  struct Case {
    const char* name;
    std::function<void(IntelBench&)> arrange;
    std::int32_t code;
    const char* text;
    std::vector<int> activated;
  };
  const Case cases[] = {
      {"another vendor", [](IntelBench& b) { b.adapter.vendorId = 0x10DE; }, 34,
       "Selected adapter is not an Intel GPU", {}},
      {"no MFTEnum2", [](IntelBench& b) { b.runtime.script.hasEnum2 = false; }, 36,
       "Per-adapter hardware encoder API unavailable", {}},
      {"adapter filter refused", [](IntelBench& b) { b.runtime.script.enumerateSteps = {2, gpu::kEFail}; },
       33, "Set exact Intel adapter filter", {}},
      {"enumeration fails", [](IntelBench& b) { b.runtime.script.enumerateSteps = {3, gpu::kEFail}; }, 37,
       "Query exact Intel hardware H264 encoder", {}},
      {"no transform", [](IntelBench& b) { b.runtime.script.transforms.clear(); }, 37,
       "Selected Intel adapter has no bounded hardware H264 encoder inventory", {}},
      {"a synchronous transform", [](IntelBench& b) { b.runtime.script.transforms[0].async = 0; }, 37,
       "Selected Intel hardware H264 encoders could not initialize", {0}},
      {"B pictures kept", [](IntelBench& b) { b.runtime.script.transforms[0].bPictureCount = 1; }, 37,
       "Selected Intel hardware H264 encoders could not initialize", {0}},
      {"two streams", [](IntelBench& b) { b.runtime.script.transforms[0].outputs = 2; }, 37,
       "Selected Intel hardware H264 encoders could not initialize", {0}},
      {"picture size changed", [](IntelBench& b) { b.runtime.script.transforms[0].changesFrameSize = true; },
       37, "Selected Intel hardware H264 encoders could not initialize", {0}},
      {"the first fails with 37, the second with device loss",
       [](IntelBench& b) {
         b.runtime.script.transforms = {testing::IntelTransformScript{}, testing::IntelTransformScript{}};
         b.runtime.script.transforms[0].d3d11Aware = 0;
         b.runtime.script.transforms[1].activateResult = gpu::kDxgiErrorDeviceRemoved;
       },
       43, "Selected Intel hardware H264 encoders could not initialize", {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntelBench b;
    c.arrange(b);
    const auto failure = failureOf([&] { b.open(); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), c.code);
    EXPECT_STREQ(failure->what(), c.text);
    EXPECT_EQ(failure->detail(), GpuFailureDetail{});
    EXPECT_EQ(b.runtime.record.activated, c.activated);
    EXPECT_EQ(b.runtime.record.shutDown, c.activated) << "every tried transform is shut down";
  }
}

TEST(QsvMftOpen, TheSecondTransformIsUsedWhenTheFirstRefuses) {
  IntelBench b;
  b.runtime.script.transforms = {testing::IntelTransformScript{}, testing::IntelTransformScript{}};
  b.runtime.script.transforms[0].urlLength = 0;  // no hardware URL
  b.runtime.script.transforms[1].streamIdsResult = 0;
  b.runtime.script.transforms[1].inputStreamId = 3;
  b.runtime.script.transforms[1].outputStreamId = 7;
  auto encoder = b.open();
  EXPECT_EQ(b.runtime.record.activated, (std::vector<int>{0, 1}));
  EXPECT_EQ(b.runtime.record.enumeratedLuid, b.adapter.luid);
  EXPECT_TRUE(b.runtime.record.unlocked);
  EXPECT_NE(b.runtime.record.deviceManager, nullptr);
  EXPECT_EQ(b.machine.devices().back()->flags,
            gpu::kCreateDeviceVideoSupport | gpu::kCreateDeviceBgraSupport);
  const auto& codec = b.runtime.record.codecValues;
  EXPECT_EQ(codec.at(gpu::CodecProperty::lowLatencyMode).type, gpu::kVtBool);
  EXPECT_EQ(codec.at(gpu::CodecProperty::meanBitRate).value, 2000000u);
  EXPECT_EQ(codec.at(gpu::CodecProperty::gopSize).value, 1800u);
  const EncoderBackendStatus status = encoder->status();
  EXPECT_TRUE(status.initialized && status.hardwareVerified);
  EXPECT_EQ(status.vendorId, 0x8086u);
}

class QsvMftEncodeTest : public ::testing::Test, protected IntelBench {
 protected:
  void SetUp() override {
    if (!x264Available()) GTEST_SKIP() << testing::kNoX264Reason;
  }
};

TEST_F(QsvMftEncodeTest, AvccOutputBecomesAnnexBWithHeadersInFrontOfEachIdr) {
  runtime.script.transforms[0].avcc = true;
  auto encoder = open();
  std::vector<Frame> frames;
  for (int i = 0; i < 5; ++i) {
    if (i == 3) encoder->requestKeyFrame();
    encode(*encoder, i, frames);
  }
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(runtime.record.keyForced, (std::vector<bool>{true, false, false, true, false}));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const Frame& frame = frames[static_cast<std::size_t>(i)];
    const AccessUnitInfo info =
        inspectAnnexBAccessUnit(frame.bytes.data(), frame.bytes.size(), kMaxEncodedFrameBytes);
    const bool key = i == 0 || i == 3;
    EXPECT_EQ(frame.keyFrame, key);
    EXPECT_TRUE(info.hasSlice);
    EXPECT_EQ(info.hasSps != 0, key);
    EXPECT_EQ(info.hasPps != 0, key);
    EXPECT_EQ(frame.timestamp, static_cast<std::uint64_t>(i) * 33333);
    EXPECT_EQ(runtime.record.inputTimes[static_cast<std::size_t>(i)], static_cast<std::int64_t>(i) * 333330);
  }
  EXPECT_EQ(runtime.record.inputDurations[0], 333333);
}

TEST_F(QsvMftEncodeTest, EventPumpWaitsForALateOutput) {
  runtime.script.transforms[0].lateOutputPumps[1] = 5;
  auto encoder = open();
  std::vector<Frame> frames;
  encode(*encoder, 0, frames);
  const std::uint64_t before = clock.sleeps.load();
  encode(*encoder, 1, frames);
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_EQ(clock.sleeps.load() - before, 5u) << "one millisecond per empty pump";
}

TEST_F(QsvMftEncodeTest, EventAndOutputProtocolBreaches) {
  struct Case {
    const char* name;
    std::function<void(testing::IntelTransformScript&)> arrange;
    std::int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"output after the deadline", [](testing::IntelTransformScript& s) { s.lateOutputPumps[1] = 300; },
       41, "Intel encoder did not produce its picture"},
      {"a fifth input request", [](testing::IntelTransformScript& s) { s.extraNeedInput = {1}; }, 42,
       "Intel input event queue exceeded bound"},
      {"two outputs for one picture", [](testing::IntelTransformScript& s) { s.doubleHaveOutput = {1}; },
       42, "Intel encoder produced unexpected queued pictures"},
      {"error event", [](testing::IntelTransformScript& s) { s.errorEvent = {1}; }, 40,
       "Intel hardware encoder error event"},
      {"format changes twice", [](testing::IntelTransformScript& s) { s.streamChanges[1] = 2; }, 42,
       "Intel output repeatedly changed format"},
      {"another time", [](testing::IntelTransformScript& s) { s.wrongTime = {1}; }, 42,
       "Intel output PTS did not match the current input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntelBench b;
    c.arrange(b.runtime.script.transforms[0]);
    auto encoder = b.open();
    std::vector<Frame> frames;
    b.encode(*encoder, 0, frames);
    const auto failure = failureOf([&] { b.encode(*encoder, 1, frames); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), c.code);
    EXPECT_STREQ(failure->what(), c.text);
  }
  // One format change is absorbed, also with a transform that provides its own output samples.
  IntelBench b;
  b.runtime.script.transforms[0].streamChanges[1] = 1;
  b.runtime.script.transforms[0].providesSamples = true;
  auto encoder = b.open();
  std::vector<Frame> frames;
  for (int i = 0; i < 3; ++i) b.encode(*encoder, i, frames);
  EXPECT_EQ(frames.size(), 3u);
}

TEST_F(QsvMftEncodeTest, TimestampsAndBitrate) {
  auto encoder = open();
  std::vector<Frame> frames;
  encode(*encoder, 1, frames);
  const auto picture = testing::movingNv12(320, 240, 0);
  const auto repeated = failureOf([&] { encoder->encode(picture.data(), 33333, frames); });
  ASSERT_TRUE(repeated.has_value());
  EXPECT_STREQ(repeated->what(), "Intel encoder input timestamp is invalid");

  EXPECT_TRUE(encoder->setBitrate(2000000));
  EXPECT_FALSE(encoder->setBitrate(499999));
  EXPECT_TRUE(encoder->setBitrate(3000000));
  EXPECT_EQ(encoder->bitrate(), 3000000u);
  runtime.script.transforms[0].meanBitrateReadBack = 3500000;
  EXPECT_FALSE(encoder->setBitrate(4000000)) << "the transform did not take it";
  EXPECT_EQ(encoder->bitrate(), 3000000u);
  runtime.script.transforms[0].setCodecResult = gpu::kEFail;
  EXPECT_FALSE(encoder->setBitrate(5000000));

  encoder.reset();
  EXPECT_EQ(runtime.record.flushes, 1);
  EXPECT_EQ(runtime.record.endStreams, 1);
  EXPECT_EQ(runtime.record.shutDown, (std::vector<int>{0}));
}

}  // namespace
}  // namespace host
