/*
 * Drives the encoder owner through opening, encoding, bitrate changes and fallback on scripted
 * fake backends, checking its visible state and often the exact calls the backends received. Most
 * tests build a plan saying which backends exist and when they fail, turn it into factories, and
 * construct the owner on them; the shared log then shows which backend was opened and which
 * picture it was given, in order. The fixture also catches codes sent to the process-wide failure
 * observer, so its tests must not run side by side in one process. Two tests at the end swap in
 * the real x264 factory and are skipped where the build has none.
 */
#include "media/encode/video_encoder.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "media/encode/encoder_fakes_testing.h"

namespace host {
namespace {

using testing::fakeBackends;
using testing::FakeBackendPlan;
using testing::FakeEncoderLog;
using testing::FakeEncoderScript;
using testing::fakeGpuStatus;

constexpr std::int32_t kW = 64, kH = 32;
// One NV12 picture: 64 x 32 = 2048 luma bytes and 1024 bytes of interleaved chroma at half size,
// 3072 in all. encode takes a bare pointer, so the size must match the format the owner was opened
// with.
const std::vector<std::uint8_t> kPicture(kW * kH * 3 / 2, 0x80);

FakeEncoderScript script(const std::string& name) {
  FakeEncoderScript s;
  s.name = name;
  return s;
}

// failAt counts pictures from 0: with 1 the first picture gets through and the second fails. The
// default -1 matches no picture, so that GPU never fails while encoding.
FakeEncoderScript gpuScript(int failAt = -1) {
  FakeEncoderScript s = script("gpu");
  s.status = fakeGpuStatus();
  s.failAtPicture = failAt;
  return s;
}

// Records the failure observer's calls for one test and removes it afterwards.
struct FailureObserverFixture : ::testing::Test {
  std::vector<std::uint32_t> notified;
  void SetUp() override {
    setEncoderFailureObserver([this](std::uint32_t code) { notified.push_back(code); });
  }
  // The installed observer holds a pointer to this fixture. Left in place, the next x264 failure
  // in another test would write into a vector that no longer exists.
  void TearDown() override { setEncoderFailureObserver(nullptr); }
};

using VideoEncoderOpen = FailureObserverFixture;
using VideoEncoderRunning = FailureObserverFixture;

TEST(VideoEncoderFormat, AcceptsTheBoundsAndRefusesWhatLiesOutside) {
  struct Case {
    std::int64_t w, h, fps, bitrate;
    bool ok;
  };
  // The fps and bitrate rows step exactly one past a limit, so a bound that is off by one shows
  // up. 65536 x 65536 has both sides in range and is refused for its product alone, 4294967296
  // against 2863311530; in 32 bits that product would wrap to 0, so the check depends on 64-bit
  // arithmetic.
  const Case cases[] = {
      {1918, 1080, 60, 500000, true},      {16, 16, 1, 100000000, true},
      {15, 1080, 60, 6000000, false},      {1920, 1081, 60, 6000000, false},
      {1920, 1080, 0, 6000000, false},     {1920, 1080, 61, 6000000, false},
      {1920, 1080, 60, 499999, false},     {1920, 1080, 60, 100000001, false},
      {536870912, 16, 60, 6000000, false}, {65536, 65536, 60, 6000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" + std::to_string(c.fps) +
                 " " + std::to_string(c.bitrate));
    if (c.ok) {
      EXPECT_NO_THROW(validateEncoderFormat(c.w, c.h, c.fps, c.bitrate));
    } else {
      try {
        validateEncoderFormat(c.w, c.h, c.fps, c.bitrate);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported capture format");
      }
    }
  }
}

// No picture is encoded here: the constructor alone must settle on a backend, and the codes it
// leaves behind tell why earlier candidates were passed over.
TEST_F(VideoEncoderOpen, ChoosesTheBackendAndRecordsWhyItLeftOthers) {
  struct Case {
    const char* name;
    FakeBackendPlan plan;
    std::uint8_t requested;
    EncoderBackendKind kind;
    std::uint32_t gpuCode;
    std::int32_t site;
    std::uint32_t softwareCode;
    std::vector<std::uint32_t> notified;
    std::vector<std::string> opens;
  };
  // The braces near the end hold the GPU selection: starting with 0, an automatic request goes
  // straight to software, and starting with 1 it opens the GPU first. The last value is the
  // software choice, 1 for x264 and 2 for the Microsoft transform. The other plans are copies with
  // small changes, so a row's result can be traced to what was changed.
  FakeBackendPlan noGpu{std::nullopt, {}, script("x264"), {}, script("mft"), {}, {0, {}}, 1};
  FakeBackendPlan mftChoice = noGpu;
  mftChoice.videoEncoderChoice = 2;
  FakeBackendPlan gpuOk{gpuScript(), {}, script("x264"), {}, script("mft"), {}, {1, {}}, 1};
  FakeBackendPlan gpuMissing = gpuOk;
  gpuMissing.gpu.reset();
  FakeBackendPlan gpuNoMemory = gpuMissing;
  gpuNoMemory.gpuOpenFailure = [] { throw std::bad_alloc(); };
  FakeBackendPlan gpuOddThrow = gpuMissing;
  gpuOddThrow.gpuOpenFailure = [] { throw 5; };
  FakeBackendPlan gpuUninitialized = gpuOk;
  // Here the factory succeeds, but the backend reports itself as not initialized. The owner must
  // look at the status after opening and drop such a backend, as it also drops one with a vendor
  // it does not know.
  gpuUninitialized.gpu->status.initialized = false;
  FakeBackendPlan gpuUnknownVendor = gpuOk;
  gpuUnknownVendor.gpu->status = fakeGpuStatus(0x1234);
  FakeBackendPlan x264Broken = noGpu;
  x264Broken.x264.reset();
  FakeBackendPlan x264NoMemory = x264Broken;
  x264NoMemory.x264OpenFailure = [] { throw std::bad_alloc(); };

  // Asking for a GPU vendor is a preference, not a demand: request 3 opens in mode2 and request 4
  // in mode3, yet when none is there the last row still ends on x264. GPU open failures are
  // recorded with site 9, and the code separates the causes: 35 for a missing runtime, 39 for
  // memory, 34 for an unknown vendor, 38 for the rest shown here.
  const Case cases[] = {
      {"no GPU selection: x264", noGpu, 0, EncoderBackendKind::x264, 0, 0, 0, {}, {"x264:open"}},
      {"encoder.json says mft", mftChoice, 0, EncoderBackendKind::mft, 0, 0, 0, {}, {"mft:open"}},
      {"verified GPU", gpuOk, 0, EncoderBackendKind::nvenc, 0, 0, 0, {}, {"gpu:open:mode1"}},
      {"NVENC asked for", gpuOk, 3, EncoderBackendKind::nvenc, 0, 0, 0, {}, {"gpu:open:mode2"}},
      {"GPU runtime missing", gpuMissing, 0, EncoderBackendKind::x264, 35, 9, 0, {},
       {"gpu:open:mode1", "x264:open"}},
      {"GPU allocation failure", gpuNoMemory, 0, EncoderBackendKind::x264, 39, 9, 0, {},
       {"gpu:open:mode1", "x264:open"}},
      {"GPU throws a non-standard exception", gpuOddThrow, 0, EncoderBackendKind::x264, 38, 9, 0,
       {}, {"gpu:open:mode1", "x264:open"}},
      {"GPU not initialized", gpuUninitialized, 0, EncoderBackendKind::x264, 38, 9, 0, {},
       {"gpu:open:mode1", "x264:open"}},
      {"GPU of an unknown vendor", gpuUnknownVendor, 0, EncoderBackendKind::x264, 34, 9, 0, {},
       {"gpu:open:mode1", "x264:open"}},
      {"x264 cannot open", x264Broken, 0, EncoderBackendKind::mft, 0, 0, 2, {2},
       {"x264:open", "mft:open"}},
      {"x264 out of memory", x264NoMemory, 0, EncoderBackendKind::mft, 0, 0, 6, {6},
       {"x264:open", "mft:open"}},
      {"AMD asked for, none there", gpuMissing, 4, EncoderBackendKind::x264, 35, 9, 0, {},
       {"gpu:open:mode3", "x264:open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives for the whole test, so codes from the previous row would otherwise count
    // against this one.
    notified.clear();
    auto log = std::make_shared<FakeEncoderLog>();
    VideoEncoder encoder(kW, kH, 60, 6000000, EncoderTuning{}, c.requested, std::nullopt,
                         nullptr, fakeBackends(c.plan, log));
    EXPECT_EQ(encoder.kind(), c.kind);
    EXPECT_EQ(encoder.gpuFallbackCode(), c.gpuCode);
    EXPECT_EQ(encoder.gpuFailure().site, c.site);
    EXPECT_EQ(encoder.softwareFallbackCode(), c.softwareCode);
    // Falling back while opening is not a switch in the middle of a stream. The generation stays
    // at 1 even when two backends were tried, and rises when a backend is replaced after
    // construction.
    EXPECT_EQ(encoder.generation(), 1u);
    // GPU fallback codes stay out of this list. It fills only in the two rows where x264 gives way
    // to the Microsoft transform.
    EXPECT_EQ(notified, c.notified);
    EXPECT_EQ(log->calls, c.opens);
  }
}

TEST_F(VideoEncoderOpen, FailuresThatReachTheCaller) {
  // The selection still names a GPU, so an automatic request goes through GPU, x264 and Microsoft
  // transform, and the caller sees the error of the last. Under request 1 the same plan stops at
  // x264, whose own error comes out instead of a fallback.
  FakeBackendPlan allBroken{std::nullopt, {}, std::nullopt, {}, std::nullopt, {}, {1, {}}, 1};
  FakeBackendPlan working{gpuScript(), {}, script("x264"), {}, script("mft"), {}, {1, {}}, 1};
  EncoderTuning custom;
  // One field away from the default makes the tuning custom. It is paired with the working plan,
  // so the refusal comes from the tuning and not from a backend that fails to open.
  custom.profile = 100;
  struct Case {
    const char* name;
    FakeBackendPlan plan;
    std::uint8_t requested;
    EncoderTuning tuning;
    std::function<std::uint8_t()> hook;
    std::string error;
  };
  // A null hook leaves the CPU test configuration unset. With a hook, a request for a GPU is
  // refused outright, and for an automatic request the hook's answer is checked too: 3 is a GPU
  // kind, so it is an error rather than a way around the ban.
  const Case cases[] = {
      {"every backend fails", allBroken, 0, {}, nullptr,
       "Create software H264 encoder (0x80004005)"},
      {"x264 asked for and broken", allBroken, 1, {}, nullptr, "x264_encoder_open failed"},
      {"custom tuning on x264", working, 1, custom, nullptr,
       "Encoder tuning applies to the Microsoft MFT only"},
      {"custom tuning on NVENC", working, 3, custom, nullptr,
       "Encoder tuning applies to the Microsoft MFT only"},
      {"CPU test configuration refuses GPU", working, 3, {}, [] { return std::uint8_t{1}; },
       "GPU opening is prohibited by the CPU test configuration"},
      {"CPU test configuration answers a GPU kind", working, 0, {},
       [] { return std::uint8_t{3}; }, "CPU test configuration returned a non-CPU backend"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<FakeEncoderLog>();
    EncoderBackends backends = fakeBackends(c.plan, log);
    backends.cpuTestConfiguration = c.hook;
    try {
      VideoEncoder encoder(kW, kH, 60, 6000000, c.tuning, c.requested, std::nullopt, nullptr,
                           backends);
      ADD_FAILURE() << "opened " << encoder.backendName();
    } catch (const std::exception& e) {
      // Only the text is compared, so a changed exception type passes here while a changed message
      // does not.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST_F(VideoEncoderOpen, CpuTestConfigurationNeverTriesTheGpu) {
  FakeBackendPlan plan{gpuScript(), {}, script("x264"), {}, script("mft"), {}, {1, {}}, 1};
  auto log = std::make_shared<FakeEncoderLog>();
  EncoderBackends backends = fakeBackends(plan, log);
  // The plan has a working GPU and a software choice of 1, x264. The answer 2 must override both,
  // which is why the log may hold nothing but the opening of the Microsoft transform.
  backends.cpuTestConfiguration = [] { return std::uint8_t{2}; };
  VideoEncoder encoder(kW, kH, 60, 6000000, EncoderTuning{}, 0, std::nullopt, nullptr, backends);
  EXPECT_EQ(encoder.kind(), EncoderBackendKind::mft);
  EXPECT_EQ(log->calls, std::vector<std::string>{"mft:open"});
}

// What one encoder handed to its sink and to its observer. They are kept apart because three
// frames yield one or two observations.
struct Delivered {
  std::vector<Frame> frames;
  std::vector<EncoderOutputObservation> observations;
};

TEST_F(VideoEncoderRunning, GpuFailureFallsBackToX264WithoutLosingTheFrame) {
  struct Case {
    const char* name;
    int failAt;
    std::function<void()> failure;
    std::uint32_t code;
    GpuFailureDetail detail;
  };
  // A failure that brings its own code and detail keeps both, as 40 with site 7 does. Code 0
  // counts as no code: it becomes 38, and the empty detail is filled in with site 10, the site for
  // encode calls. An exception of a non-standard type gives 40 here, whereas the same kind of
  // throw during opening gives 38.
  const Case cases[] = {
      {"fails on its first picture", 0, nullptr, 38, {10, 0, 0x10DE, 0x2204}},
      {"fails at frame 1 with its own code", 1,
       [] { throw gpu::Failure(40, "Intel hardware encoder error event", {7, 0x80004005, 0x8086, 1}); },
       40, {7, 0x80004005, 0x8086, 1}},
      {"fails at frame 1 without a code", 1, [] { throw gpu::Failure(0, "odd", {}); }, 38,
       {10, 0, 0x10DE, 0x2204}},
      {"throws a non-standard exception", 1, [] { throw 42; }, 40, {10, 0, 0x10DE, 0x2204}},
      {"runs out of memory", 1, [] { throw std::bad_alloc(); }, 39, {10, 0, 0x10DE, 0x2204}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEncoderScript gpu = gpuScript(c.failAt);
    gpu.failure = c.failure;
    FakeBackendPlan plan{gpu, {}, script("x264"), {}, script("mft"), {}, {1, {}}, 1};
    auto log = std::make_shared<FakeEncoderLog>();
    VideoEncoder encoder(kW, kH, 60, 6000000, EncoderTuning{}, 0, std::nullopt, nullptr,
                         fakeBackends(plan, log));
    Delivered out;
    encoder.setOutputObserver(
        [&](const EncoderOutputObservation& o) { out.observations.push_back(o); });
    const VideoEncoder::Sink sink = [&](Frame&& f) { out.frames.push_back(std::move(f)); };
    // The GPU fails on the second picture at the latest, so at least one more picture follows the
    // switch and shows that the owner stays on x264.
    for (std::uint64_t ts : {0ull, 16666ull, 33333ull}) encoder.encode(kPicture.data(), ts, sink);

    ASSERT_EQ(out.frames.size(), 3u);
    EXPECT_EQ(out.frames[0].timestamp, 0u);
    EXPECT_EQ(out.frames[1].timestamp, 16666u);
    EXPECT_EQ(out.frames[2].timestamp, 33333u);
    EXPECT_EQ(encoder.kind(), EncoderBackendKind::x264);
    EXPECT_EQ(encoder.generation(), 2u);
    EXPECT_EQ(encoder.gpuFallbackCode(), c.code);
    EXPECT_EQ(encoder.gpuFailure(), c.detail);
    EXPECT_TRUE(notified.empty()) << "GPU failures are not reported to the failure observer";
    // The failed picture went to x264 in the same call, as an IDR.
    const std::string failedTs = c.failAt == 0 ? "0" : "16666";
    const std::vector<std::string>& calls = log->calls;
    // The log is searched for the call that failed, and the entries right after it are compared by
    // position. Any call slipped in between, such as a second try on the GPU, would break the
    // match.
    const auto gpuFail = std::find(calls.begin(), calls.end(), "gpu:encode:" + failedTs);
    ASSERT_NE(gpuFail, calls.end());
    // Guards the indexed reads below, which need the failed call and two more entries after it.
    ASSERT_GE(calls.end() - gpuFail, 3);
    EXPECT_EQ(gpuFail[1], "x264:open");
    EXPECT_EQ(gpuFail[2], "x264:encode:" + failedTs);
    // Each picture gives one frame here, so the failed picture's index is also its frame's index.
    // The new encoder has none of the GPU's reference pictures, so its first frame has to stand on
    // its own for a decoder to go on.
    EXPECT_TRUE(out.frames[static_cast<std::size_t>(c.failAt)].keyFrame);

    // One observation per backend generation: the GPU's own key frame (when it produced one)
    // and x264's, the latter carrying why the GPU was left.
    ASSERT_EQ(out.observations.size(), c.failAt == 0 ? 1u : 2u);
    if (c.failAt == 1) {
      EXPECT_EQ(out.observations[0].backend, "nvenc");
      EXPECT_TRUE(out.observations[0].status.hardwareVerified);
    }
    const EncoderOutputObservation& last = out.observations.back();
    EXPECT_EQ(last.backend, "x264");
    EXPECT_TRUE(last.status.initialized);
    // The status describes the backend now running, so verification and vendor are those of x264.
    // What is left of the GPU is the fallback code and the failure detail.
    EXPECT_FALSE(last.status.hardwareVerified);
    EXPECT_EQ(last.status.vendorId, 0u);
    EXPECT_EQ(last.status.gpuFallbackCode, c.code);
    EXPECT_EQ(last.status.failureDetail, c.detail);
  }
}

TEST_F(VideoEncoderRunning, ASinkFailureDuringGpuEncodingReachesTheCallerAndKeepsTheGpu) {
  FakeBackendPlan plan{gpuScript(-1), {}, script("x264"), {}, script("mft"), {}, {1, {}}, 1};
  auto log = std::make_shared<FakeEncoderLog>();
  VideoEncoder encoder(kW, kH, 60, 6000000, EncoderTuning{}, 0, std::nullopt, nullptr, fakeBackends(plan, log));
  int handed = 0;
  // Stands for a consumer that breaks. The exception comes from the owner's caller and not from
  // the GPU, though both arise within the same encode call.
  const VideoEncoder::Sink failing = [&](Frame&&) {
    ++handed;
    throw std::runtime_error("pipe closed");
  };
  EXPECT_THROW(encoder.encode(kPicture.data(), 0, failing), std::runtime_error);
  // Were the sink's exception taken for a GPU failure, the picture would be encoded again on x264
  // and handed over a second time, giving 2 here.
  EXPECT_EQ(handed, 1) << "the frame reaches the sink once";
  EXPECT_EQ(encoder.kind(), EncoderBackendKind::nvenc);
  EXPECT_EQ(encoder.gpuFallbackCode(), 0u);
  EXPECT_EQ(encoder.generation(), 1u);
  EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "x264:open"), 0);
  std::vector<Frame> later;
  encoder.encode(kPicture.data(), 16666, [&](Frame&& f) { later.push_back(std::move(f)); });
  // Exactly one frame shows that the frame the sink refused was not kept and sent again ahead of
  // the new one.
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].timestamp, 16666u);
}

TEST_F(VideoEncoderRunning, WhenEveryBackendFailsTheLastErrorReachesTheCaller) {
  // The GPU works for picture 0 and fails on picture 1, and neither software backend can open. The
  // fallback chain therefore breaks in the middle of a stream and not in the constructor.
  FakeBackendPlan plan{gpuScript(1), {}, std::nullopt, {}, std::nullopt, {}, {1, {}}, 1};
  auto log = std::make_shared<FakeEncoderLog>();
  VideoEncoder encoder(kW, kH, 60, 6000000, EncoderTuning{}, 0, std::nullopt, nullptr,
                       fakeBackends(plan, log));
  std::vector<Frame> frames;
  const VideoEncoder::Sink sink = [&](Frame&& f) { frames.push_back(std::move(f)); };
  encoder.encode(kPicture.data(), 0, sink);
  try {
    encoder.encode(kPicture.data(), 16666, sink);
    ADD_FAILURE() << "encoded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Create software H264 encoder (0x80004005)");
  }
  EXPECT_EQ(frames.size(), 1u);
  // Both reasons survive the failed switch: 38 for leaving the GPU and 2 for x264 not opening. The
  // observer hears the 2 even though the Microsoft transform then fails to open as well.
  EXPECT_EQ(encoder.softwareFallbackCode(), 2u);
  EXPECT_EQ(notified, std::vector<std::uint32_t>{2});
  EXPECT_EQ(encoder.gpuFallbackCode(), 38u);
}

TEST_F(VideoEncoderRunning, X264FailureMovesToTheMicrosoftEncoderUnlessX264WasAskedFor) {
  FakeEncoderScript x264 = script("x264");
  x264.failAtPicture = 1;
  // The code carried by the exception, 3, is the one expected later as the software fallback code
  // and in the observer's list.
  x264.failure = [] { throw X264Failure(3, "x264_encoder_encode failed"); };
  FakeBackendPlan plan{std::nullopt, {}, x264, {}, script("mft"), {}, {0, {}}, 1};
  {
    auto log = std::make_shared<FakeEncoderLog>();
    // Automatic request: x264 was the owner's own choice, so it may be replaced. Picture 1 fails
    // there and is encoded again by the Microsoft transform within the same call, so the caller
    // still gets two frames from two calls.
    VideoEncoder encoder(kW, kH, 60, 6000000, EncoderTuning{}, 0, std::nullopt, nullptr,
                         fakeBackends(plan, log));
    std::vector<Frame> frames;
    const VideoEncoder::Sink sink = [&](Frame&& f) { frames.push_back(std::move(f)); };
    encoder.encode(kPicture.data(), 0, sink);
    encoder.encode(kPicture.data(), 16666, sink);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].timestamp, 16666u);
    EXPECT_EQ(encoder.kind(), EncoderBackendKind::mft);
    EXPECT_EQ(encoder.generation(), 2u);
    EXPECT_EQ(encoder.softwareFallbackCode(), 3u);
    EXPECT_EQ(notified, std::vector<std::uint32_t>{3});
    EXPECT_EQ(log->calls.back(), "mft:encode:16666");
  }
  notified.clear();
  {
    auto log = std::make_shared<FakeEncoderLog>();
    // The same plan with x264 asked for by name. The failure now goes to the caller, the backend
    // stays in place, and nothing is reported because no other encoder took over.
    VideoEncoder encoder(kW, kH, 60, 6000000, EncoderTuning{}, 1, std::nullopt, nullptr,
                         fakeBackends(plan, log));
    const VideoEncoder::Sink sink = [](Frame&&) {};
    encoder.encode(kPicture.data(), 0, sink);
    EXPECT_THROW(encoder.encode(kPicture.data(), 16666, sink), X264Failure);
    EXPECT_EQ(encoder.kind(), EncoderBackendKind::x264);
    EXPECT_TRUE(notified.empty());
  }
}

TEST_F(VideoEncoderRunning, BitrateChanges) {
  FakeBackendPlan plan{gpuScript(), {}, script("x264"), {}, script("mft"), {}, {1, {}}, 1};
  auto log = std::make_shared<FakeEncoderLog>();
  VideoEncoder encoder(kW, kH, 60, 6000000, EncoderTuning{}, 0, std::nullopt, nullptr,
                       fakeBackends(plan, log));
  EXPECT_THROW(encoder.setBitrate(499999), std::runtime_error);
  EXPECT_THROW(encoder.setBitrate(100000001), std::runtime_error);
  // Drops the entry left by opening the GPU, so an empty log proves that the next call did not
  // reach the backend.
  log->calls.clear();
  EXPECT_TRUE(encoder.setBitrate(6000000));
  EXPECT_TRUE(log->calls.empty()) << "an unchanged bitrate never reaches the backend";
  // The GPU accepts this change, so it is applied to the running encoder without a switch.
  EXPECT_TRUE(encoder.setBitrate(4000000));
  EXPECT_EQ(encoder.kind(), EncoderBackendKind::nvenc);

  struct Case {
    const char* name;
    bool refuse;
    bool throws;
    GpuFailureDetail detail;
  };
  // A refusal and an exception are treated alike: code 44 and site 11. They differ in the second
  // value of the detail, 0 when the GPU merely refuses and 5 when it throws.
  const Case cases[] = {
      {"GPU refuses", true, false, {11, 0, 0x10DE, 0x2204}},
      {"GPU fails", false, true, {11, 5, 0x10DE, 0x2204}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEncoderScript gpu = gpuScript();
    gpu.refuseBitrate = c.refuse;
    gpu.throwOnBitrate = c.throws;
    FakeBackendPlan p{gpu, {}, script("x264"), {}, script("mft"), {}, {1, {}}, 1};
    auto l = std::make_shared<FakeEncoderLog>();
    VideoEncoder e(kW, kH, 60, 6000000, EncoderTuning{}, 0, std::nullopt, nullptr,
                   fakeBackends(p, l));
    // True although the GPU did not take the value: the answer is about the encoder running after
    // the call, which is x264 at 3000000.
    EXPECT_TRUE(e.setBitrate(3000000));
    EXPECT_EQ(e.kind(), EncoderBackendKind::x264);
    EXPECT_EQ(e.gpuFallbackCode(), 44u);
    EXPECT_EQ(e.gpuFailure(), c.detail);
    EXPECT_EQ(e.generation(), 2u);
    EXPECT_EQ(l->calls.back(), "x264:setBitrate:3000000");
  }
}

TEST_F(VideoEncoderRunning, ObservationNeedsABaselineKeyFrameAndIsRetriedWhenTheObserverThrows) {
  FakeEncoderScript main = script("x264");
  // The encoder works normally but reports profile 77. Its key frame is delivered like any other
  // and merely does not count as proof of the backend.
  main.profile = 77;
  FakeBackendPlan plan{std::nullopt, {}, main, {}, script("mft"), {}, {0, {}}, 1};
  auto log = std::make_shared<FakeEncoderLog>();
  VideoEncoder encoder(kW, kH, 60, 6000000, EncoderTuning{}, 0, std::nullopt, nullptr,
                       fakeBackends(plan, log));
  int calls = 0;
  encoder.setOutputObserver([&](const EncoderOutputObservation&) { ++calls; });
  const VideoEncoder::Sink sink = [](Frame&&) {};
  encoder.encode(kPicture.data(), 0, sink);
  EXPECT_EQ(calls, 0) << "profile 77 is never observed";

  FakeBackendPlan baseline{std::nullopt, {}, script("x264"), {}, script("mft"), {}, {0, {}}, 1};
  VideoEncoder second(kW, kH, 60, 6000000, EncoderTuning{}, 0, std::nullopt, nullptr,
                      fakeBackends(baseline, log));
  int attempts = 0;
  second.setOutputObserver([&](const EncoderOutputObservation&) {
    // The exception must stay inside encode, which is called below without a guard: an observer
    // that fails may not cost the caller a frame. The generation is marked as reported only once
    // the observer returns normally.
    if (++attempts == 1) throw std::runtime_error("observer failed");
  });
  second.encode(kPicture.data(), 0, sink);
  second.encode(kPicture.data(), 1, sink);  // a delta frame: not a candidate
  EXPECT_EQ(attempts, 1);
  // Without this request the fake goes on with delta frames, which cannot trigger another attempt.
  // The next key frame repeats the report that failed, taking the count from 1 to 2.
  second.implementation().requestKeyFrame();
  second.encode(kPicture.data(), 2, sink);
  EXPECT_EQ(attempts, 2);
  second.implementation().requestKeyFrame();
  second.encode(kPicture.data(), 3, sink);
  EXPECT_EQ(attempts, 2) << "reported once per generation";
  // Installing an observer makes the current generation count as unreported again, although the
  // backend has not changed. The report still waits for the next key frame, which is requested
  // here.
  second.setOutputObserver([&](const EncoderOutputObservation&) { ++attempts; });
  second.implementation().requestKeyFrame();
  second.encode(kPicture.data(), 4, sink);
  EXPECT_EQ(attempts, 3) << "a new observer hears the backend again";
}

TEST_F(VideoEncoderRunning, GpuFailureFallsBackToTheRealX264) {
  if (!x264Available()) GTEST_SKIP() << "this build has no libx264";
  // The plan has no fake x264 because the real factory takes its place below. The GPU stays a
  // fake, so the switch happens at picture 1 on any machine.
  FakeBackendPlan plan{gpuScript(1), {}, std::nullopt, {}, script("mft"), {}, {1, {}}, 1};
  auto log = std::make_shared<FakeEncoderLog>();
  EncoderBackends backends = fakeBackends(plan, log);
  backends.makeX264 = &makeX264Encoder;
  VideoEncoder encoder(160, 96, 60, 1000000, EncoderTuning{}, 0, std::nullopt, nullptr, backends);
  std::vector<EncoderOutputObservation> observations;
  encoder.setOutputObserver(
      [&](const EncoderOutputObservation& o) { observations.push_back(o); });
  std::vector<Frame> frames;
  const VideoEncoder::Sink sink = [&](Frame&& f) { frames.push_back(std::move(f)); };
  const std::vector<std::uint8_t> picture(160 * 96 * 3 / 2, 0x60);
  // Picture 0 comes from the fake GPU and pictures 1 to 3 from x264. Four frames after four calls
  // also show that x264 holds none back, which would leave the count short at the moment of the
  // check.
  for (std::uint64_t i = 0; i < 4; ++i) encoder.encode(picture.data(), i * 16666, sink);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(frames[1].keyFrame) << "x264's first picture is an IDR";
  EXPECT_EQ(encoder.kind(), EncoderBackendKind::x264);
  EXPECT_EQ(encoder.generation(), 2u);
  ASSERT_EQ(observations.size(), 2u);
  EXPECT_EQ(observations[1].backend, "x264");
  EXPECT_EQ(observations[1].status.gpuFallbackCode, 38u);
}

TEST_F(VideoEncoderRunning, TheRealX264KeepsTheLentPictureBuffer) {
  if (!x264Available()) GTEST_SKIP() << "this build has no libx264";
  // Both requests are run because they treat a failing x264 differently: only the automatic one
  // may move on to the Microsoft transform. The buffer has to be passed on either way.
  for (const std::uint32_t kind : {0u, 1u}) {  // automatic, and x264 asked for
    SCOPED_TRACE(kind);
    FakeBackendPlan plan{std::nullopt, {}, std::nullopt, {}, script("mft"), {}, {0, {}}, 1};
    EncoderBackends backends = fakeBackends(plan, std::make_shared<FakeEncoderLog>());
    backends.makeX264 = &makeX264Encoder;
    VideoEncoder encoder(160, 96, 60, 1000000, EncoderTuning{}, kind, std::nullopt, nullptr,
                         backends);
    ASSERT_EQ(encoder.kind(), EncoderBackendKind::x264);
    std::vector<Frame> frames;
    const VideoEncoder::Sink sink = [&](Frame&& f) { frames.push_back(std::move(f)); };
    std::vector<std::uint8_t> buffer(160 * 96 * 3 / 2, 0x60);
    // Kept for comparing addresses only. Once the picture is encoded this storage may belong to
    // the encoder, so the pointer must not be read through.
    const std::uint8_t* handed = buffer.data();
    EncoderPicture picture;
    picture.bytes = handed;
    // bytes and lend describe the same storage: bytes is where the picture lies, lend allows the
    // encoder to take the vector that owns it.
    picture.lend = &buffer;
    encoder.encodePicture(picture, 0, sink);
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_NE(buffer.data(), handed) << "the software backend took the buffer";
    // The caller gets another vector of full size back, 160 x 96 x 3 / 2 = 23040 bytes, so it can
    // fill in the next picture without allocating. The old contents are not promised.
    EXPECT_EQ(buffer.size(), 160u * 96 * 3 / 2);
  }
}

}  // namespace
}  // namespace host
