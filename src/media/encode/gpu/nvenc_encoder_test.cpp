/*
 * Drives the NVENC backend against a fake GPU machine, a fake driver runtime and a fake clock, so
 * no real hardware, driver or waiting is involved. A test scripts the fakes, opens an encoder
 * through the environment overload of makeNvencEncoder, feeds it pictures, then checks what was
 * thrown, which frames came out and what the runtime recorded. Each bench owns its own admission
 * record, so a fence raised by one test cannot refuse sessions in another. The cases follow a
 * session's life: opening, encoding, bitrate and reference changes, teardown, and input taken
 * directly from capture textures.
 */
#include "media/encode/gpu/nvenc_encoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "media/frame/media_frame.h"
#include "media/encode/gpu/gpu_encoder.h"
#include "media/encode/gpu/nvenc_fake_testing.h"
#include "media/encode/x264_encoder.h"

namespace host {
namespace {

using testing::FakeClock;
using testing::FakeGpuMachine;
using testing::FakeNvencRuntime;
namespace nv = gpu::nvenc;

using testing::failureOf;

// One machine with one NVIDIA adapter, a fake runtime and a fresh admission record.
struct NvencBench {
  // The body runs after all members are built, so adapter is ready here although it is declared
  // last. The machine gets its own description of it, which lets a case change one side afterwards
  // and make the two disagree.
  NvencBench() { machine.adapters.push_back({testing::describeAdapter(adapter)}); }

  // The encoder works on this bench's fakes and admission record, so it has to be destroyed before
  // the bench. Further calls on one bench share that record, which is how a fence left by an
  // earlier session is seen by a later one.
  std::unique_ptr<EncoderImplementation> open(std::int32_t width = 320, std::int32_t height = 240,
                                              std::uint32_t fps = 30,
                                              std::uint32_t bitrate = 2000000,
                                              void* captureDevice = nullptr) {
    return gpu::makeNvencEncoder(testing::nvencEnvironment(machine, runtime, admission), width,
                                 height, fps, bitrate, adapter, captureDevice);
  }

  // Picture i of the stream, at 33 333 us spacing.
  void encode(EncoderImplementation& encoder, int i, std::vector<Frame>& out) {
    // The picture is 320x240 whatever size the encoder was opened with, so use this helper only
    // with the default dimensions. Picture 0 has timestamp 0 and picture 4 has 133332.
    const auto picture = testing::movingNv12(320, 240, i);
    encoder.encode(picture.data(), static_cast<std::uint64_t>(i) * 33333, out);
  }

  // Declaration order matters: runtime is constructed from clock, so clock must come first.
  // Destruction runs in reverse, so admission goes before the runtime and the machine that a
  // quarantined session in it was opened on.
  FakeClock clock;
  FakeGpuMachine machine;
  FakeNvencRuntime runtime{clock};
  gpu::NvencAdmission admission;
  gpu::Adapter adapter = testing::nvidiaAdapter();
};

// GoogleTest builds a new fixture object for each test, so scripts, counters and the admission
// record start fresh. Inheriting the bench lets a test body name its members directly.
class NvencTest : public ::testing::Test, protected NvencBench {};

class NvencEncodeTest : public NvencTest {
 protected:
  // A skip raised in SetUp keeps the test body from running, so tests that need x264 are reported
  // as skipped instead of failing in a build without it.
  void SetUp() override {
    if (!x264Available()) GTEST_SKIP() << testing::kNoX264Reason;
  }
};

// Opening never reaches the fake hardware, so these run in every build.
TEST(NvencOpen, FailuresCarryTheirCodeSiteAndStatusAndReleaseEverything) {
  // arrange receives the whole bench and runs before open, so a case can alter the requested
  // adapter, the machine or the runtime script. The remaining fields are what the resulting
  // gpu::Failure must hold.
  struct Case {
    const char* name;
    std::function<void(NvencBench&)> arrange;
    std::int32_t code;
    const char* text;
    std::int32_t site;
    std::uint32_t nativeStatus;
  };
  // Each case breaks one thing, roughly in the order opening proceeds: adapter, device, library,
  // version, function table, session, capabilities, initialisation, buffers. Where a native status
  // is expected a site goes with it; checks without a driver status expect zero for both. "adapter
  // gone" changes the LUID only in the request, so the machine's list no longer contains it. 0xB1
  // is 11 * 16 + 1, the 11.1 of the case name, which is below the API 12.0 the backend needs.
  const Case cases[] = {
      {"another vendor", [](NvencBench& t) { t.adapter.vendorId = 0x1002; }, 34,
       "Selected adapter is not an NVIDIA GPU", 0, 0},
      {"no DXGI factory", [](NvencBench& t) { t.machine.factoryResult = gpu::kEFail; }, 33,
       "NVENC adapter inventory unavailable", 0, 0},
      {"adapter gone", [](NvencBench& t) { t.adapter.luid += 1; }, 33,
       "Selected NVENC adapter disappeared", 0, 0},
      {"software adapter", [](NvencBench& t) { t.machine.adapters[0].description.flags = 2; }, 33,
       "Selected NVENC adapter disappeared", 0, 0},
      {"no device", [](NvencBench& t) { t.machine.createDeviceResult = gpu::kEFail; }, 38,
       "Selected NVENC D3D11 device could not be created", 0, 0},
      {"no runtime", [](NvencBench& t) { t.runtime.script.libraryPresent = false; }, 35,
       "Installed NVENC driver API unavailable", 0, 0},
      {"no version export", [](NvencBench& t) { t.runtime.script.versionExport = false; }, 36,
       "NVENC API entry unavailable", 0, 0},
      {"version query fails", [](NvencBench& t) { t.runtime.script.versionStatus = 20; }, 36,
       "Query NVENC driver API version", 109, 20},
      {"runtime 11.1", [](NvencBench& t) { t.runtime.script.maxVersion = 0xB1; }, 36,
       "Installed NVENC API is older than this pinned structure ABI", 0, 0},
      {"function table out of memory", [](NvencBench& t) { t.runtime.script.createInstanceStatus = 10; },
       39, "Create NVENC API function table", 109, 10},
      {"incomplete table",
       [](NvencBench& t) { t.runtime.script.missingEntries = {"nvEncReconfigureEncoder"}; }, 36,
       "NVENC function table is incomplete", 0, 0},
      {"invalid device", [](NvencBench& t) { t.runtime.script.openStatus = 4; }, 43,
       "Open selected GPU NVENC session", 109, 4},
      {"required capability fails",
       [](NvencBench& t) { t.runtime.script.capsStatus[nv::kCapsWidthMax] = 20; }, 37,
       "Query selected GPU H264 capability", 109, 20},
      {"negative capability", [](NvencBench& t) { t.runtime.script.caps[nv::kCapsHeightMax] = -1; },
       37, "GPU H264 capability is invalid", 0, 0},
      {"no asynchronous mode",
       [](NvencBench& t) { t.runtime.script.caps[nv::kCapsAsyncEncodeSupport] = 0; }, 37,
       "Selected GPU cannot satisfy the requested low-latency H264 picture", 0, 0},
      {"picture above the width limit", [](NvencBench& t) { t.runtime.script.caps[nv::kCapsWidthMax] = 256; },
       37, "Selected GPU cannot satisfy the requested low-latency H264 picture", 0, 0},
      {"no profiles", [](NvencBench& t) { t.runtime.script.profiles.clear(); }, 37,
       "GPU H264 profile inventory is invalid", 0, 0},
      {"no Baseline", [](NvencBench& t) { t.runtime.script.profiles.resize(1); }, 37,
       "GPU H264 Baseline profile unavailable", 0, 0},
      {"no NV12", [](NvencBench& t) { t.runtime.script.inputFormats = {0x10}; }, 37,
       "GPU NV12 input unavailable", 0, 0},
      {"initialisation refused", [](NvencBench& t) { t.runtime.script.initializeStatus = 8; }, 38,
       "Initialize selected GPU H264 encoder", 109, 8},
      {"flush event refused", [](NvencBench& t) { t.runtime.script.registerFlushStatus = 8; }, 38,
       "Register GPU flush event", 108, 8},
      {"input buffers out of memory", [](NvencBench& t) { t.runtime.script.createInputStatus = 10; },
       39, "Allocate GPU H264 input", 109, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench per case keeps one case's script, and anything a failed open left behind, out of
    // the next.
    NvencBench t;
    c.arrange(t);
    const std::optional<gpu::Failure> failure = failureOf([&] { t.open(); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), c.code);
    EXPECT_STREQ(failure->what(), c.text);
    EXPECT_EQ(failure->detail(), (GpuFailureDetail{c.site, c.nativeStatus, 0, 0}));
    // A failed open must undo all it had acquired, however late it failed: the last case already
    // has a session and a registered flush event. It must also not fence, because a fence would
    // refuse NVENC for the rest of the process over an error that was cleaned up properly.
    EXPECT_EQ(t.admission.activeSessions(), 0u);
    EXPECT_FALSE(t.admission.fenced());
    EXPECT_EQ(t.runtime.openEvents(), 0);
    EXPECT_FALSE(t.runtime.libraryLoaded());
  }
}

TEST(NvencOpen, ThroughputLimitFollowsMacroblocksPerSecondOf1080p60) {
  NvencBench b;
  auto& runtime = b.runtime;
  // 1920 / 16 is 120 and 1080 / 16 rounds up to 68, giving 8160 macroblocks a picture and 489600 a
  // second at 60 fps. One less than that must be refused, and exactly that much accepted, so the
  // comparison is inclusive.
  runtime.script.caps[nv::kCapsMbPerSecMax] = 489599;
  const auto refused = failureOf([&] { b.open(1920, 1080, 60, 20000000); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code(), 37);
  EXPECT_STREQ(refused->what(), "Selected GPU cannot satisfy the requested low-latency H264 picture");

  runtime.script.caps[nv::kCapsMbPerSecMax] = 489600;  // 8 160 macroblocks x 60
  EXPECT_NO_THROW(b.open(1920, 1080, 60, 20000000));
}

TEST(NvencOpen, OddWidthFailsAtTheFrameLayoutCheck) {
  NvencBench b;
  try {
    b.open(321, 240);
    FAIL() << "opened";
  } catch (const gpu::Failure&) {
    // Handlers are tried in order, so this one stands first to keep a GPU failure from being
    // caught as the std::runtime_error below. An odd width must be reported as a layout error,
    // since NV12 stores chroma at half the width.
    FAIL() << "a GPU failure instead of the layout error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "frame_layout_unsupported");
  }
  // The admission count must also return to zero when the exception is not a gpu::Failure.
  EXPECT_EQ(b.admission.activeSessions(), 0u);
}

TEST_F(NvencTest, OpensALowLatencyBaselineSessionOnTheSelectedAdapter) {
  auto encoder = open(320, 240, 30, 2000000);
  const EncoderBackendStatus status = encoder->status();
  EXPECT_TRUE(status.initialized);
  EXPECT_TRUE(status.hardwareVerified);
  EXPECT_EQ(status.adapterLuid, adapter.luid);
  EXPECT_EQ(status.vendorId, 0x10DEu);
  EXPECT_EQ(status.adapterName, adapter.name);
  EXPECT_EQ(encoder->gpuInputDevice(), nullptr) << "an own device takes no textures";
  EXPECT_EQ(admission.activeSessions(), 1u);

  // seen is a copy of the record as it stands now. A test that goes on to use the encoder has to
  // call record() again to see the later calls.
  const testing::NvencRecord seen = runtime.record();
  EXPECT_EQ(seen.openedApiVersion, 12u);
  EXPECT_EQ(seen.openedDevice, machine.devices().back());
  EXPECT_EQ(machine.devices().back()->flags, gpu::kCreateDeviceBgraSupport);
  EXPECT_EQ(seen.presetTuning, nv::kTuningUltraLowLatency);
  ASSERT_TRUE(seen.init && seen.initConfig);
  const nv::InitializeParams& init = *seen.init;
  EXPECT_TRUE(init.presetGUID == nv::kPresetP1);
  EXPECT_EQ(init.encodeWidth, 320u);
  EXPECT_EQ(init.maxEncodeHeight, 240u);
  EXPECT_EQ(init.frameRateNum, 30u);
  EXPECT_EQ(init.frameRateDen, 1u);
  EXPECT_EQ(init.enableEncodeAsync, 1u);
  EXPECT_EQ(init.enablePTD, 1u);
  EXPECT_EQ(init.tuningInfo, 3u);
  const nv::Config& config = *seen.initConfig;
  EXPECT_TRUE(config.profileGUID == nv::kProfileBaseline);
  EXPECT_EQ(config.gopLength, nv::kInfiniteGop);
  EXPECT_EQ(config.frameIntervalP, 1);
  EXPECT_EQ(config.rcParams.rateControlMode, nv::kRateControlCbr);
  EXPECT_EQ(config.rcParams.averageBitRate, 2000000u);
  EXPECT_EQ(config.rcParams.maxBitRate, 2000000u);
  // 2000000 / 30 is 66666.67, truncated to 66666. A buffer of one picture's bits keeps a single
  // picture from growing far beyond its share of the bitrate, which would delay its delivery.
  EXPECT_EQ(config.rcParams.vbvBufferSize, 66666u) << "one picture's bits";
  EXPECT_EQ(config.rcParams.flags, nv::kRcZeroReorderDelay) << "AQ and look-ahead cleared";
  EXPECT_EQ(config.rcParams.lookaheadDepth, 0);
  const nv::H264Config& h264 = config.encodeCodecConfig.h264Config;
  EXPECT_EQ(h264.flags, nv::kH264RepeatSpsPps);
  // With both the GOP length and the IDR period infinite, the encoder inserts no periodic IDR, so
  // key frames come only when a picture is forced to be one.
  EXPECT_EQ(h264.idrPeriod, nv::kInfiniteGop);
  EXPECT_EQ(h264.entropyCodingMode, nv::kEntropyCavlc);
  EXPECT_EQ(h264.chromaFormatIDC, 1u);
  EXPECT_EQ(h264.maxNumRefFrames, 4u) << "the preset's, without reference invalidation";
  EXPECT_EQ(h264.h264VUIParameters.videoFullRangeFlag, 0u);
  EXPECT_EQ(h264.h264VUIParameters.colourMatrix, 6u);
  EXPECT_EQ(h264.h264VUIParameters.videoFormat, 5u);
}

TEST(NvencReferenceFrames, LargestWindowTheLevelAllows) {
  EXPECT_EQ(gpu::nvencReferenceFrames(1920, 1080), 16u);  // 184320 / 8160 = 22
  EXPECT_EQ(gpu::nvencReferenceFrames(3840, 2160), 5u);   // 184320 / 32400 = 5
  // 8192x8192 has 512 * 512 = 262144 macroblocks, more than 184320, so the quotient is 0 and the
  // lower bound raises it to 1. In the first line the quotient of 22 is cut to the upper bound of
  // 16.
  EXPECT_EQ(gpu::nvencReferenceFrames(8192, 8192), 1u);
}

TEST_F(NvencEncodeTest, ForcedIdrPicturesCarryParameterSetsAndTimestampsPassThrough) {
  auto encoder = open();
  std::vector<Frame> frames;
  for (int i = 0; i < 6; ++i) {
    // The request applies to the next picture encoded and is then used up: picture 4 becomes an
    // IDR and picture 5 is expected to carry no flags. Picture 0 is a key frame without any
    // request.
    if (i == 4) encoder->requestKeyFrame();
    encode(*encoder, i, frames);
  }
  ASSERT_EQ(frames.size(), 6u);
  const testing::NvencRecord seen = runtime.record();
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const bool key = i == 0 || i == 4;
    // 6 is 2 + 4, NVENC's picture flags for forcing an IDR and for writing SPS and PPS with it. A
    // decoder can start at such a picture without anything sent earlier.
    EXPECT_EQ(seen.pictureFlags[static_cast<std::size_t>(i)], key ? 6u : 0u);
    EXPECT_EQ(frames[static_cast<std::size_t>(i)].timestamp, static_cast<std::uint64_t>(i) * 33333);
    EXPECT_EQ(frames[static_cast<std::size_t>(i)].keyFrame, key);
    const auto& bytes = frames[static_cast<std::size_t>(i)].bytes;
    const AccessUnitInfo info = inspectAnnexBAccessUnit(bytes.data(), bytes.size(), kMaxEncodedFrameBytes);
    EXPECT_EQ(info.hasIdr != 0, key);
    if (key) {
      EXPECT_TRUE(info.hasSps && info.hasPps);
      EXPECT_EQ(info.profileIdc, 66);
    }
  }
}

TEST_F(NvencEncodeTest, PictureFailuresCarryTheirSiteAndStatus) {
  // Rewrites the output without its NAL units of type 7, the SPS, while the timestamp and picture
  // type stay valid, so that only the header check can fail.
  const auto addSlice = [](std::vector<std::uint8_t>& b, std::uint64_t&, std::uint32_t&) {
    b = testing::withoutNalType(b, 7);
  };
  struct Case {
    const char* name;
    std::function<void(testing::NvencScript&)> arrange;
    std::int32_t code;
    const char* text;
    std::int32_t site;
    std::uint32_t nativeStatus;
  };
  // Scripts are indexed by picture, and index 1 leaves picture 0 to succeed first. The native
  // status can change the code: 20 and 5 on the same submission call give 40 and 43 with equal
  // text and site. Sites 113, 114 and 115 share one text, so only the site tells an empty output,
  // a wrong timestamp and a wrong picture type apart.
  const Case cases[] = {
      {"delayed picture", [](testing::NvencScript& s) { s.encodeStatus[1] = nv::kErrNeedMoreInput; },
       42, "GPU delayed a zero-reorder picture", 102, 17},
      {"submission fails", [](testing::NvencScript& s) { s.encodeStatus[1] = 20; }, 40,
       "Submit GPU H264 picture", 110, 20},
      {"device lost on submission", [](testing::NvencScript& s) { s.encodeStatus[1] = 5; }, 43,
       "Submit GPU H264 picture", 110, 5},
      {"completion after the deadline", [](testing::NvencScript& s) { s.completionDelayMs[1] = 250; },
       41, "GPU H264 output did not complete before its deadline", 107, 258},
      {"lock busy until the deadline", [](testing::NvencScript& s) { s.lockBusy[1] = 1000; }, 41,
       "GPU H264 output lock did not complete before its deadline", 103, 13},
      {"forced IDR ignored", [](testing::NvencScript& s) { s.ignoreForceIdr = {1}; }, 42,
       "GPU H264 forced IDR is missing", 118, 0},
      {"IDR without SPS", [&](testing::NvencScript& s) { s.mangle[1] = addSlice; }, 42,
       "GPU H264 IDR headers are missing", 117, 0},
      {"Main profile",
       [](testing::NvencScript& s) {
         s.mangle[1] = [](std::vector<std::uint8_t>& b, std::uint64_t&, std::uint32_t&) {
           b = testing::withSpsProfile(b, 77);
         };
       },
       42, "GPU H264 Baseline profile is missing", 116, 0},
      {"another timestamp",
       [](testing::NvencScript& s) {
         s.mangle[1] = [](std::vector<std::uint8_t>&, std::uint64_t& ts, std::uint32_t&) { ts += 1; };
       },
       42, "GPU H264 output timestamp, type or size is invalid", 114, 0},
      {"B picture",
       [](testing::NvencScript& s) {
         s.mangle[1] = [](std::vector<std::uint8_t>&, std::uint64_t&, std::uint32_t& type) { type = 1; };
       },
       42, "GPU H264 output timestamp, type or size is invalid", 115, 0},
      {"empty output",
       [](testing::NvencScript& s) {
         s.mangle[1] = [](std::vector<std::uint8_t>& b, std::uint64_t&, std::uint32_t&) { b.clear(); };
       },
       42, "GPU H264 output timestamp, type or size is invalid", 113, 0},
      {"no slice",
       [](testing::NvencScript& s) {
         s.mangle[1] = [](std::vector<std::uint8_t>& b, std::uint64_t&, std::uint32_t&) {
           // A start code followed by one NAL unit of type 9 (0x09 & 31), an access unit
           // delimiter. The output is not empty and its timestamp and type are untouched, so it
           // passes those checks and is refused only for lacking a slice.
           b = {0, 0, 0, 1, 0x09, 0xF0};
         };
       },
       42, "GPU H264 output did not satisfy the Baseline, IDR and AnnexB contract", 105, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NvencBench t;
    c.arrange(t.runtime.script);
    auto encoder = t.open();
    std::vector<Frame> frames;
    t.encode(*encoder, 0, frames);
    // Picture 1 is a requested key frame where the case needs an IDR.
    if (std::string(c.name) == "forced IDR ignored" || std::string(c.name) == "IDR without SPS" ||
        std::string(c.name) == "Main profile") {
      encoder->requestKeyFrame();
    }
    const auto failure = failureOf([&] { t.encode(*encoder, 1, frames); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), c.code);
    EXPECT_STREQ(failure->what(), c.text);
    EXPECT_EQ(failure->detail(), (GpuFailureDetail{c.site, c.nativeStatus, 0, 0}));
    // Only picture 0 is in the list: a picture that fails must not append a partial or invalid
    // frame.
    EXPECT_EQ(frames.size(), 1u);
  }
}

TEST_F(NvencEncodeTest, BusyLockIsRetriedEveryMillisecond) {
  // The first three lock attempts report busy and the fourth succeeds, with one sleep after each
  // busy result, hence exactly three sleeps. They happen on the fake clock.
  runtime.script.lockBusy[0] = 3;
  auto encoder = open();
  std::vector<Frame> frames;
  encode(*encoder, 0, frames);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(clock.sleeps.load(), 3u);
}

TEST_F(NvencEncodeTest, InputChecks) {
  auto encoder = open();
  std::vector<Frame> frames;
  const auto picture = testing::movingNv12(320, 240, 0);
  // A null picture is refused at the same site as a bad timestamp. The next call succeeds with the
  // same timestamp 0, so a refused input must not be remembered as the last one accepted.
  const auto timestamp = failureOf([&] { encoder->encode(nullptr, 0, frames); });
  ASSERT_TRUE(timestamp.has_value());
  EXPECT_EQ(timestamp->detail().site, 100);
  encoder->encode(picture.data(), 0, frames);  // 0 is a valid first timestamp
  const auto repeated = failureOf([&] { encoder->encode(picture.data(), 0, frames); });
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->code(), 42);
  EXPECT_STREQ(repeated->what(), "GPU input timestamp is invalid");
  EXPECT_EQ(repeated->detail().site, 100);

  NvencBench t;
  // A pitch of 300 bytes cannot hold a 320-byte luma row, so copying the picture in would run each
  // row into the next.
  t.runtime.script.lockPitch = 300;
  auto narrow = t.open();
  const auto pitch = failureOf([&] { narrow->encode(picture.data(), 0, frames); });
  ASSERT_TRUE(pitch.has_value());
  EXPECT_EQ(pitch->detail(), (GpuFailureDetail{101, 0, 0, 0}));
  EXPECT_STREQ(pitch->what(), "GPU NV12 pitch is invalid");
}

TEST_F(NvencEncodeTest, TeardownReleasesEverythingAndReturnsTheAdmission) {
  {
    auto encoder = open();
    std::vector<Frame> frames;
    encode(*encoder, 0, frames);
    EXPECT_EQ(admission.activeSessions(), 1u);
  }
  // Read after the scope has closed, because the end-of-stream picture, the unregistering and the
  // session's destruction all happen in the encoder's destructor.
  const testing::NvencRecord seen = runtime.record();
  EXPECT_EQ(seen.eosPictures, 1);
  EXPECT_EQ(seen.sessionsDestroyed, 1);
  EXPECT_EQ(seen.eventsUnregistered, 5);
  EXPECT_EQ(admission.activeSessions(), 0u);
  EXPECT_FALSE(admission.fenced());
  EXPECT_EQ(runtime.openEvents(), 0);
  EXPECT_FALSE(runtime.libraryLoaded());
  EXPECT_EQ(machine.devices().back()->references.load(), 0);
}

TEST_F(NvencEncodeTest, FlushTimeOutQuarantinesTheSessionAndFencesLaterSessions) {
  // The flush event never signals, so the wait during teardown ends with 258, timed out. The
  // driver may then still be using the session's buffers and events, so they are kept alive along
  // with the library.
  runtime.script.flushCompletes = false;
  {
    auto encoder = open();
    std::vector<Frame> frames;
    encode(*encoder, 0, frames);
  }
  EXPECT_TRUE(admission.fenced());
  EXPECT_EQ(admission.quarantined(), 1u);
  EXPECT_EQ(admission.lastTeardownStatus(), 258);
  EXPECT_EQ(runtime.record().sessionsDestroyed, 0) << "nothing of the session was released";
  EXPECT_GT(runtime.openEvents(), 0);
  EXPECT_TRUE(runtime.libraryLoaded());

  // The flush would work again now, so the refusal below can come only from the fence. It reports
  // the status of the failed teardown, and the count of opened sessions stays at 1 because the
  // runtime is not asked for another.
  runtime.script.flushCompletes = true;
  const auto fenced = failureOf([&] { open(); });
  ASSERT_TRUE(fenced.has_value());
  EXPECT_EQ(fenced->code(), 43);
  EXPECT_STREQ(fenced->what(), "NVENC admission fenced after incomplete teardown");
  EXPECT_EQ(fenced->detail(), (GpuFailureDetail{108, 258, 0, 0}));
  EXPECT_EQ(runtime.record().sessionsOpened, 1);
}

TEST_F(NvencEncodeTest, FailedDestroyAlsoFences) {
  // The flush succeeds here and only the destroy call fails. That also leaves the session's state
  // unknown, so it fences in the same way and keeps the driver's status, 20.
  runtime.script.destroyStatus = 20;
  { auto encoder = open(); }
  EXPECT_TRUE(admission.fenced());
  EXPECT_EQ(admission.lastTeardownStatus(), 20);
}

TEST_F(NvencEncodeTest, BitrateChangesReconfigureOnlyWithinBoundsAndWhenDynamic) {
  auto encoder = open(320, 240, 30, 2000000);
  // Asking for the current rate succeeds without touching the driver, while the two rates out of
  // bounds return false instead of throwing. The empty list below shows that none of the three led
  // to a reconfiguration.
  EXPECT_TRUE(encoder->setBitrate(2000000));
  EXPECT_FALSE(encoder->setBitrate(499999));
  EXPECT_FALSE(encoder->setBitrate(100000001));
  EXPECT_TRUE(runtime.record().reconfiguredConfigs.empty());

  ASSERT_TRUE(encoder->setBitrate(3000000));
  EXPECT_EQ(encoder->bitrate(), 3000000u);
  testing::NvencRecord seen = runtime.record();
  ASSERT_EQ(seen.reconfiguredConfigs.size(), 1u);
  // No flags means neither a reset nor a forced IDR, so the stream continues across the change.
  // The buffer follows the rate to stay at one picture: 3000000 / 30 is 100000.
  EXPECT_EQ(seen.reconfigureFlags[0], 0u);
  EXPECT_EQ(seen.reconfiguredConfigs[0]->rcParams.averageBitRate, 3000000u);
  EXPECT_EQ(seen.reconfiguredConfigs[0]->rcParams.maxBitRate, 3000000u);
  EXPECT_EQ(seen.reconfiguredConfigs[0]->rcParams.vbvBufferSize, 100000u);

  // The runtime reads its script at each call, so a change after opening takes effect. A driver
  // refusal throws, unlike a rate out of bounds, and the encoder must go on reporting 3000000, the
  // rate still in force.
  runtime.script.reconfigureStatus = 8;
  const auto refused = failureOf([&] { encoder->setBitrate(4000000); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code(), 44);
  EXPECT_EQ(refused->detail(), (GpuFailureDetail{111, 8, 0, 0}));
  EXPECT_EQ(encoder->bitrate(), 3000000u);

  NvencBench t;
  t.runtime.script.caps[nv::kCapsSupportDynBitrateChange] = 0;
  EXPECT_FALSE(t.open()->setBitrate(3000000));
}

TEST_F(NvencEncodeTest, ReferenceInvalidationWithinTheHistorySinceTheLastIdr) {
  auto encoder = open();
  EXPECT_FALSE(encoder->invalidateReference(0)) << "history is off";
  std::vector<Frame> frames;
  encode(*encoder, 0, frames);
  ASSERT_TRUE(encoder->enableReferenceInvalidation());
  EXPECT_FALSE(encoder->enableReferenceInvalidation()) << "already on";
  testing::NvencRecord seen = runtime.record();
  ASSERT_EQ(seen.reconfigureFlags.size(), 1u);
  // The larger reference window takes effect through an encoder reset, which makes the earlier
  // pictures unusable as references, so the next picture has to be an IDR. For 320x240 the window
  // is 16, since 184320 / 300 is far above the cap.
  EXPECT_EQ(seen.reconfigureFlags[0], nv::kReconfigureResetEncoder | nv::kReconfigureForceIdr);
  EXPECT_EQ(seen.reconfiguredConfigs[0]->encodeCodecConfig.h264Config.numRefL0, 1u);
  EXPECT_EQ(seen.reconfiguredConfigs[0]->encodeCodecConfig.h264Config.maxNumRefFrames,
            gpu::nvencReferenceFrames(320, 240));

  for (int i = 1; i <= 5; ++i) encode(*encoder, i, frames);
  EXPECT_EQ(runtime.record().pictureFlags[1], 6u) << "the switch starts with an IDR";
  EXPECT_TRUE(encoder->invalidateReference(5 * 33333));
  EXPECT_TRUE(runtime.record().invalidated.empty()) << "the newest picture: nothing newer";
  // The argument is the last picture to keep, not the first to drop: passing picture 2 invalidates
  // 3, 4 and 5 and leaves 2 usable as a reference. Picture 0 is refused below because the history
  // restarted with the IDR at picture 1.
  EXPECT_TRUE(encoder->invalidateReference(2 * 33333));
  EXPECT_EQ(runtime.record().invalidated,
            (std::vector<std::uint64_t>{3 * 33333, 4 * 33333, 5 * 33333}));
  EXPECT_FALSE(encoder->invalidateReference(0)) << "before the last IDR";

  NvencBench t;
  // This entry is optional: the encoder still opens without it and only the feature is declined. A
  // missing nvEncReconfigureEncoder, by contrast, makes opening fail.
  t.runtime.script.missingEntries = {"nvEncInvalidateRefFrames"};
  EXPECT_FALSE(t.open()->enableReferenceInvalidation());
}

// The capture's textures go straight to NVENC on the capture's own device; at most four stay
// registered, the least recently used one making room. Run under ThreadSanitizer too: the
// hardware thread fills the four slots' buffers while the encoder reads them.
TEST_F(NvencEncodeTest, CaptureTexturesAreRegisteredOnceAndReplacedLeastRecentlyUsed) {
  testing::FakeDevice* capture = machine.captureDevice(0);
  auto encoder = open(320, 240, 30, 2000000, capture);
  EXPECT_EQ(encoder->gpuInputDevice(), capture);
  // The capture uses the same device from outside the encoder, so D3D11's multithread protection
  // has to be switched on for it.
  EXPECT_EQ(machine.multithreadProtected.load(), 1);
  EXPECT_EQ(runtime.record().openedDevice, capture);
  EXPECT_EQ(machine.devicesCreated.load(), 0) << "no device of its own";

  std::vector<void*> textures;
  for (int i = 0; i < 5; ++i) {
    textures.push_back(machine.texture(capture, 320, 240, testing::movingNv12(320, 240, i)));
  }
  // 0 1 2 3 fill the four entries; 4 replaces 1, the least recently used, and 1 then replaces 2.
  const int order[] = {0, 1, 2, 3, 0, 4, 1, 0, 3, 4, 0, 1};
  std::vector<Frame> frames;
  for (int i = 0; i < 12; ++i) {
    EncoderPicture picture;
    picture.texture = textures[static_cast<std::size_t>(order[i])];
    encoder->encodePicture(picture, static_cast<std::uint64_t>(i) * 33333, frames);
  }
  ASSERT_EQ(frames.size(), 12u);
  testing::NvencRecord seen = runtime.record();
  // Four registrations fill the entries, then textures 4 and 1 add one each and push one out each,
  // giving 6 and 2; the other pictures find their texture registered. Replacing the oldest
  // registration instead of the least recently used would give 7 and 3. Mapping is done for each
  // picture, so both map counts equal the 12 pictures.
  EXPECT_EQ(seen.registered, 6);
  EXPECT_EQ(seen.unregistered, 2);
  EXPECT_EQ(seen.mapped, 12);
  EXPECT_EQ(seen.unmapped, 12);
  EXPECT_EQ(machine.textureReferences(textures[2]), 1) << "replaced and released";
  EXPECT_EQ(machine.textureReferences(textures[0]), 2) << "held while registered";

  // The encoder holds a reference to each registered texture and to the capture's device.
  // Destroying it must return them all, leaving each texture with just the one reference it was
  // created with.
  encoder.reset();
  for (void* t : textures) EXPECT_EQ(machine.textureReferences(t), 1);
  EXPECT_EQ(capture->references.load(), 0);
}

TEST_F(NvencEncodeTest, TexturesNotMadeForTheEncoderUseTheirBytes) {
  const auto bytes = testing::movingNv12(320, 240, 0);
  // Encodes one texture and returns whether the encoder asked for its bytes. The callback captures
  // readBack by reference, which is sound because encodePicture is called before the lambda
  // returns.
  const auto encodeTexture = [&](EncoderImplementation& encoder, void* texture, int index) {
    EncoderPicture picture;
    picture.texture = texture;
    bool readBack = false;
    picture.readBack = [&] {
      readBack = true;
      return bytes.data();
    };
    std::vector<Frame> frames;
    encoder.encodePicture(picture, static_cast<std::uint64_t>(index) * 33333, frames);
    EXPECT_EQ(frames.size(), 1u);
    return readBack;
  };
  testing::FakeDevice* capture = machine.captureDevice(0);
  {
    // The capture runs on the adapter, but hands a texture of another device.
    auto shared = open(320, 240, 30, 2000000, capture);
    EXPECT_TRUE(encodeTexture(*shared, machine.texture(machine.captureDevice(0), 320, 240, bytes), 0));
  }
  {
    // An encoder on its own device takes no textures at all.
    auto own = open();
    EXPECT_TRUE(encodeTexture(*own, machine.texture(capture, 320, 240, bytes), 0));
  }
  // Both encoders above share this runtime, so zero covers the two of them: a texture that cannot
  // be used directly is not even offered to the driver.
  EXPECT_EQ(runtime.record().registered, 0);

  auto shared = open(320, 240, 30, 2000000, capture);
  EncoderPicture layered;
  // This texture does belong to the encoder's device, so it is taken as direct input and then
  // found not to match. That is an error at site 12, not a reason to fall back to bytes, and no
  // readBack is supplied here.
  layered.texture = machine.texture(capture, 320, 240, bytes, gpu::kFormatNv12, 2);
  std::vector<Frame> frames;
  const auto failure = failureOf([&] { shared->encodePicture(layered, 0, frames); });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->detail(), (GpuFailureDetail{12, 0, 0, 0}));
  EXPECT_STREQ(failure->what(), "GPU NV12 picture does not match the encoder");
}

}  // namespace
}  // namespace host
