/*
 * Checks how a GPU encoder is found, tried and given up, with scripted adapters and backends in
 * place of a driver. The tests follow the path of a start: adapters are listed, matched down to at
 * most three ranked candidates, and opened in turn until one delivers a valid first picture. Trial
 * joins the pieces: its factory looks up a script by LUID and builds a TrialBackend that writes
 * into a shared log. The log and ActiveGpuMemory then show which GPU was asked, in what order, and
 * whether it is still remembered.
 */
#include "media/encode/gpu/gpu_encoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "media/encode/encoder_fakes_testing.h"
#include "media/encode/gpu/gpu_fakes_testing.h"

namespace host {
namespace {

using gpu::Adapter;

using testing::failureOf;

// The name carries the LUID, so a log entry such as "GPU 2:encode:500" tells which candidate was
// called. The default device id 0x100 comes back in the failure detail that
// OpensAtMostThreeCandidates expects.
Adapter adapterOf(std::uint64_t luid, std::uint32_t vendor, std::uint32_t device = 0x100) {
  return {luid, vendor, device, "GPU " + std::to_string(luid)};
}

// ---- inventory ----

TEST(GpuInventory, ListsHardwareAdaptersAndSkipsWhatCannotBeUsed) {
  testing::FakeGpuMachine machine;
  // Enumeration succeeds for every adapter added here. Only the flags or the description result
  // differ, so a skipped adapter must not end the listing: number 5 is still found behind three
  // unusable ones.
  const auto add = [&](const Adapter& a, std::uint32_t flags = 0, std::int32_t descResult = 0) {
    machine.adapters.push_back({testing::describeAdapter(a, flags), 0, descResult});
  };
  add(adapterOf(1, 0x10DE));
  add(adapterOf(2, 0x1414), gpu::kAdapterFlagSoftware);  // the basic render driver
  add(adapterOf(3, 0x8086), 0, gpu::kEFail);              // GetDesc1 fails
  add(adapterOf(4, 0x1002));
  machine.adapters.back().description.description.fill(u'x');  // no terminating zero
  add(adapterOf(5, 0x1002));
  // Six UTF-16 units replace the five of "GPU 5", so nothing of the old name is left behind the
  // new one. The expected name is the same text in the encoding of an ordinary string literal.
  const std::u16string korean = u"그래픽 카드";
  std::copy(korean.begin(), korean.end(), machine.adapters.back().description.description.begin());

  const std::vector<Adapter> adapters = gpu::listAdapters(machine.access());
  // Fatal on purpose: the lines below index both elements.
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].luid, 1u);
  EXPECT_EQ(adapters[0].vendorId, 0x10DEu);
  EXPECT_EQ(adapters[0].name, "GPU 1");
  EXPECT_EQ(adapters[1].luid, 5u);
  EXPECT_EQ(adapters[1].name, "그래픽 카드");
}

TEST(GpuInventory, FailuresAndTheBoundOfTheEnumeration) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeGpuMachine&)> arrange;
    const char* text;  // empty: no failure
    // Compared only when text is empty; after a failure there is no list to count.
    std::size_t count;
  };
  // resize() adds identical default entries, and 255 of them are still listed, so repeated LUIDs
  // are no error at this stage; matchGpuCandidates is what rejects them. The limit lies between
  // 255, which is accepted, and 256, which fails as a whole instead of returning a shortened list.
  const Case cases[] = {
      {"no factory", [](testing::FakeGpuMachine& m) { m.factoryResult = gpu::kEFail; },
       "GPU adapter inventory unavailable", 0},
      {"enumeration fails",
       [](testing::FakeGpuMachine& m) {
         m.adapters.resize(2);
         // The first adapter is fine and the second fails, which shows that a partial inventory is
         // reported as a failure.
         m.adapters[1].enumResult = gpu::kEFail;
       },
       "GPU adapter inventory failed", 0},
      {"255 adapters", [](testing::FakeGpuMachine& m) { m.adapters.resize(255); }, "", 255},
      {"256 adapters", [](testing::FakeGpuMachine& m) { m.adapters.resize(256); },
       "GPU adapter inventory exceeded its bounded enumeration", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeGpuMachine machine;
    c.arrange(machine);
    std::vector<Adapter> adapters;
    const auto failure = failureOf([&] { adapters = gpu::listAdapters(machine.access()); });
    if (c.text[0] == '\0') {
      EXPECT_FALSE(failure.has_value());
      EXPECT_EQ(adapters.size(), c.count);
    } else {
      ASSERT_TRUE(failure.has_value());
      // All three failures share code 33, so the text is what tells them apart.
      EXPECT_EQ(failure->code(), 33);
      EXPECT_STREQ(failure->what(), c.text);
    }
  }

  testing::FakeGpuMachine broken;
  broken.adapters.resize(1);
  // Half of a surrogate pair has no valid UTF-8 form. Unlike a name without a terminating zero,
  // which only drops its adapter, this makes the whole listing throw.
  broken.adapters[0].description.description[0] = 0xD800;  // a lone surrogate
  EXPECT_THROW(gpu::listAdapters(broken.access()), std::runtime_error);
}

// ---- matching ----

TEST(GpuCandidates, MatchingRanksAndBoundsTheCandidates) {
  // The LUIDs are all different, so a list of LUIDs is enough to check both choice and order.
  const Adapter nvidiaA = adapterOf(0xA, 0x10DE);
  const Adapter nvidiaB = adapterOf(0xB, 0x10DE);
  const Adapter nvidiaC = adapterOf(0xC, 0x10DE);
  const Adapter nvidiaD = adapterOf(0xD, 0x10DE);
  const Adapter amd = adapterOf(0xE, 0x1002);
  const Adapter intel = adapterOf(0xF, 0x8086);
  const Adapter basic = adapterOf(0x10, 0x1414);
  struct Case {
    const char* name;
    std::vector<Adapter> inventory;
    // In these cases the first value 1 admits all three hardware vendors, 2 only 0x10DE, 3 only
    // 0x1002, and 0 turns the GPU off. The second value names one adapter by LUID.
    gpu::Selection selection;
    std::optional<std::uint64_t> capture;
    std::optional<std::uint64_t> active;
    std::vector<std::uint64_t> candidates;  // when code is 0
    std::int32_t code;
    const char* text;
  };
  // Ranking example: with A, B, C, D in the inventory, capture 0xC and active 0xD, the result is
  // C, D, A; B falls to the limit of three. Code 33 stands for an unusable selection, an empty
  // inventory or a named LUID that is absent, 34 for adapters that exist but do not qualify. The
  // last case holds 257 copies of one adapter and still expects the selection text, so the size is
  // checked before duplicates are.
  const Case cases[] = {
      {"inventory order", {amd, intel, nvidiaA}, {1, std::nullopt, true}, {}, {}, {0xE, 0xF, 0xA}, 0, ""},
      {"only the first three", {nvidiaA, nvidiaB, nvidiaC, nvidiaD}, {1, std::nullopt, true}, {}, {},
       {0xA, 0xB, 0xC}, 0, ""},
      {"capture adapter first, then the active GPU", {nvidiaA, nvidiaB, nvidiaC, nvidiaD},
       {1, std::nullopt, true}, 0xC, 0xD, {0xC, 0xD, 0xA}, 0, ""},
      {"the capture's adapter wins over the active GPU", {nvidiaA, nvidiaB}, {1, std::nullopt, true},
       0xB, 0xB, {0xB, 0xA}, 0, ""},
      {"vendor choice", {nvidiaA, amd, intel}, {3, std::nullopt, true}, {}, {}, {0xE}, 0, ""},
      {"named adapter", {nvidiaA, amd}, {1, 0xE, true}, {}, {}, {0xE}, 0, ""},
      {"duplicates the filters drop do not matter", {amd, nvidiaA, adapterOf(0xE, 0x1002)},
       {2, std::nullopt, true}, {}, {}, {0xA}, 0, ""},
      {"duplicate identities", {nvidiaA, adapterOf(0xA, 0x8086)}, {1, std::nullopt, true}, {}, {}, {},
       33, "GPU inventory contains duplicate identities"},
      {"NVIDIA only on an AMD machine", {amd}, {2, std::nullopt, true}, {}, {}, {}, 34,
       "No matching H264 GPU candidate"},
      {"only a software vendor", {basic}, {1, std::nullopt, true}, {}, {}, {}, 34,
       "No matching H264 GPU candidate"},
      {"no adapter at all", {}, {1, std::nullopt, true}, {}, {}, {}, 33, "No matching H264 GPU candidate"},
      {"named adapter absent", {nvidiaA}, {1, 0x99, true}, {}, {}, {}, 33, "No matching H264 GPU candidate"},
      {"named adapter of another vendor", {nvidiaA, amd}, {2, 0xE, true}, {}, {}, {}, 34,
       "No matching H264 GPU candidate"},
      {"zero LUID", {adapterOf(0, 0x10DE)}, {1, std::nullopt, true}, {}, {}, {}, 34,
       "No matching H264 GPU candidate"},
      {"GPU off", {nvidiaA}, {0, std::nullopt, true}, {}, {}, {}, 33, "GPU selection is unavailable"},
      {"contradictory settings", {nvidiaA}, {1, std::nullopt, false}, {}, {}, {}, 33,
       "GPU selection is unavailable"},
      {"inventory beyond 256", std::vector<Adapter>(257, nvidiaA), {1, std::nullopt, true}, {}, {}, {},
       33, "GPU selection is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Adapter> found;
    const auto failure = failureOf(
        [&] { found = gpu::matchGpuCandidates(c.inventory, c.selection, c.capture, c.active); });
    if (c.code == 0) {
      ASSERT_FALSE(failure.has_value()) << failure->what();
      std::vector<std::uint64_t> luids;
      for (const Adapter& a : found) luids.push_back(a.luid);
      EXPECT_EQ(luids, c.candidates);
    } else {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->code(), c.code);
      EXPECT_STREQ(failure->what(), c.text);
      // Matching fails before any candidate is opened, so there is no site and no device to
      // report.
      EXPECT_EQ(failure->detail(), GpuFailureDetail{});
    }
  }
}

// ---- the trial ----

// A backend whose identity, outputs and refusals are scripted per candidate.
struct TrialScript {
  // The function has to throw by itself; if it returns, the factory goes on and builds the
  // backend.
  std::function<void()> openFailure;  // thrown by the factory
  bool misreportsIdentity = false;
  // Zero-based like the keys of mangle. Pictures count up from 0, so -1 never matches.
  int failAtPicture = -1;
  // Must be set whenever failAtPicture is 0 or more, since calling an empty std::function throws
  // std::bad_function_call instead of the intended failure.
  std::function<void()> failure;
  // Edits the finished frame of the given picture just before it is handed out. Index 0 hits the
  // verifying picture, index 1 the first one after it.
  std::map<int, std::function<void(Frame&)>> mangle;
  bool refuseBitrate = false;
  bool delayOnDrain = false;
};

// One log serves all backends of a trial, which is what makes the order of calls across candidates
// visible. Backends keep a reference, so it has to outlive them.
struct TrialLog {
  std::vector<std::string> calls;
  int opened = 0;
};

class TrialBackend final : public EncoderImplementation {
 public:
  TrialBackend(const Adapter& adapter, TrialScript script, TrialLog& log)
      : adapter_(adapter), script_(std::move(script)), log_(log) {}
  void encode(const std::uint8_t*, std::uint64_t timestamp, std::vector<Frame>& out) override {
    // Logged before the scripted failure, so an attempt that throws still shows up in the expected
    // call list.
    log_.calls.push_back(adapter_.name + ":encode:" + std::to_string(timestamp));
    const int picture = pictures_++;
    if (picture == script_.failAtPicture) script_.failure();
    Frame frame;
    frame.timestamp = timestamp;
    // The first picture of a fresh backend is a key frame, later ones are deltas until
    // requestKeyFrame() sets the flag again. Each request is used up by one picture.
    frame.keyFrame = key_;
    frame.bytes = key_ ? testing::fakeKeyAccessUnit() : testing::fakeDeltaAccessUnit();
    key_ = false;
    // Runs last, so a script can override any field set above, for example clear the key flag
    // while the bytes stay those of a key frame.
    if (const auto m = script_.mangle.find(picture); m != script_.mangle.end()) m->second(frame);
    out.push_back(std::move(frame));
  }
  void drain(std::vector<Frame>& out) override {
    // Plays an encoder that held a picture back instead of returning it from encode().
    if (script_.delayOnDrain) out.push_back({testing::fakeDeltaAccessUnit(), 0, false});
  }
  bool setBitrate(std::uint32_t b) override {
    log_.calls.push_back(adapter_.name + ":setBitrate:" + std::to_string(b));
    return !script_.refuseBitrate;
  }
  std::uint32_t bitrate() override { return 0; }
  EncoderTuning tuning() override { return {}; }
  void requestKeyFrame() override { key_ = true; }
  bool invalidateReference(std::uint64_t) override {
    log_.calls.push_back(adapter_.name + ":invalidate");
    return true;
  }
  EncoderBackendStatus status() override {
    EncoderBackendStatus s;
    s.initialized = true;
    // The ids below still match the candidate; this flag alone makes the backend look as if it
    // runs on something other than the expected GPU.
    s.hardwareVerified = !script_.misreportsIdentity;
    s.adapterLuid = adapter_.luid;
    s.vendorId = adapter_.vendorId;
    s.deviceId = adapter_.deviceId;
    return s;
  }

 private:
  Adapter adapter_;
  TrialScript script_;
  TrialLog& log_;
  int pictures_ = 0;
  bool key_ = true;
};

// Three vendors with three different device ids, so the ids in a failure detail identify the
// candidate it came from. Tests declare the Trial before the encoder, which makes the encoder go
// first at the end of the scope; its callbacks capture this.
struct Trial {
  std::vector<Adapter> candidates = {adapterOf(1, 0x10DE, 0x11), adapterOf(2, 0x1002, 0x22),
                                     adapterOf(3, 0x8086, 0x33)};
  std::map<std::uint64_t, TrialScript> scripts;
  TrialLog log;
  gpu::ActiveGpuMemory memory;

  std::unique_ptr<gpu::VerifiedCandidates> open() {
    return std::make_unique<gpu::VerifiedCandidates>(
        candidates,
        [this](const Adapter& a) -> std::unique_ptr<EncoderImplementation> {
          // Counted before openFailure can throw, so the number covers attempts and not just
          // successes.
          log.opened += 1;
          // operator[] creates a default script for a LUID the test did not mention, which means a
          // backend that behaves well. The backend gets a copy, so scripts must be complete before
          // open() or before the next candidate is reached.
          TrialScript& s = scripts[a.luid];
          if (s.openFailure) s.openFailure();
          return std::make_unique<TrialBackend>(a, s, log);
        },
        [this](std::uint64_t luid, bool verified) { memory.record(luid, verified); });
  }
};

// NAL type 7 is the sequence parameter set, without which a decoder cannot start at a key frame.
void withoutSps(Frame& f) { f.bytes = testing::withoutNalType(f.bytes, 7); }

// TrialBackend never reads the pixels, so a tiny zeroed buffer will do.
const std::uint8_t kPicture[16] = {};

// Candidate 1 opens but does not confirm its identity, so the constructor already moves on to
// candidate 2. Opening alone proves nothing yet: status and memory change only after the first
// picture passes its checks.
TEST(VerifiedCandidates, FirstUsableCandidateVerifiesTheFirstPicture) {
  Trial t;
  t.scripts[1].misreportsIdentity = true;
  auto encoder = t.open();
  EXPECT_EQ(encoder->tried(), 2u) << "the first did not confirm its GPU";
  EXPECT_FALSE(encoder->status().hardwareVerified) << "not before a verified output";
  EXPECT_FALSE(encoder->invalidateReference(0));
  EXPECT_TRUE(t.log.calls.empty()) << "the backend is not asked before verification";
  std::vector<Frame> frames;
  encoder->encode(kPicture, 100, frames);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(encoder->verified());
  EXPECT_TRUE(encoder->status().hardwareVerified);
  EXPECT_EQ(encoder->status().vendorId, 0x1002u);
  EXPECT_EQ(t.memory.read(), 2u);
  // Now the call reaches the backend, which answers true; before verification the wrapper answered
  // false by itself.
  EXPECT_TRUE(encoder->invalidateReference(100));
}

// Each candidate spoils picture 0 in its own way: no SPS, no key flag, timestamp 501 instead of
// 500. All three get the same timestamp 500, so the caller's picture is retried and not dropped.
// Site 4 belongs to the timestamp mismatch of GPU 3, as in the cases of the next test.
TEST(VerifiedCandidates, UnverifiedFailuresMoveTheSamePictureToTheNextCandidate) {
  Trial t;
  t.scripts[1].mangle[0] = withoutSps;
  t.scripts[2].mangle[0] = [](Frame& f) { f.keyFrame = false; };
  t.scripts[3].mangle[0] = [](Frame& f) { f.timestamp += 1; };
  auto encoder = t.open();
  std::vector<Frame> frames;
  const auto failure = failureOf([&] { encoder->encode(kPicture, 500, frames); });
  ASSERT_TRUE(failure.has_value());
  EXPECT_STREQ(failure->what(), "Bounded GPU candidates did not produce a valid first output");
  EXPECT_EQ(failure->code(), 42);
  EXPECT_EQ(failure->detail(), (GpuFailureDetail{4, 0, 0x8086, 0x33})) << "the last failure, with its ids";
  EXPECT_EQ(t.log.calls, (std::vector<std::string>{"GPU 1:encode:500", "GPU 2:encode:500", "GPU 3:encode:500"}));
  EXPECT_TRUE(frames.empty());
  EXPECT_FALSE(t.memory.read().has_value());
}

// Picture 0 is left alone and verifies GPU 1; the mangling hits picture 1. From there on the
// stream belongs to that GPU, so a bad picture ends the encoder instead of moving to GPU 2.
TEST(VerifiedCandidates, AfterVerificationEveryFailureEndsTheGpuPath) {
  struct Case {
    const char* name;
    std::function<void(Frame&)> mangle;
    // The PPS and profile cases need a key frame as second picture, and the backend produces one
    // only on request.
    bool requestKey;
    std::int32_t code;
    std::int32_t site;  // 0: accepted
  };
  const Case cases[] = {
      {"another timestamp", [](Frame& f) { f.timestamp += 1; }, false, 42, 4},
      {"a key frame without PPS",
       [](Frame& f) { f.bytes = testing::withoutNalType(f.bytes, 8); }, true, 42, 6},
      {"a Main profile SPS", [](Frame& f) { f.bytes = testing::withSpsProfile(f.bytes, 77); }, true, 42, 6},
      {"key flag on a P picture", [](Frame& f) { f.keyFrame = true; }, false, 42, 5},
      {"a non-key picture without SPS", withoutSps, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trial t;
    t.scripts[1].mangle[1] = c.mangle;
    auto encoder = t.open();
    std::vector<Frame> frames;
    encoder->encode(kPicture, 10, frames);
    if (c.requestKey) encoder->requestKeyFrame();
    const auto failure = failureOf([&] { encoder->encode(kPicture, 20, frames); });
    // The parameter sets are demanded of key frames only, so a delta without SPS passes. frames
    // then holds both pictures, because encode() appends.
    if (c.site == 0) {
      EXPECT_FALSE(failure.has_value());
      EXPECT_EQ(frames.size(), 2u);
      continue;
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_STREQ(failure->what(), "Running GPU encoder failed");
    EXPECT_EQ(failure->code(), c.code);
    EXPECT_EQ(failure->detail(), (GpuFailureDetail{c.site, 0, 0x10DE, 0x11}));
    EXPECT_EQ(t.log.opened, 1) << "no other candidate once verified";
    // The first picture had recorded this GPU; the failure takes the entry back, so the next start
    // does not prefer it.
    EXPECT_FALSE(t.memory.read().has_value()) << "the failing GPU is forgotten";
  }
}

// Normally the last failure is the one reported. The fenced code 43 is the exception: following a
// real failure it gives way, and 40 from candidate 1 is kept. Only when nothing else went wrong is
// 43 itself reported.
TEST(VerifiedCandidates, FencedAdmissionDoesNotHideAnEarlierFailure) {
  const gpu::Failure fenced(43, "NVENC admission fenced after incomplete teardown", {108, 258, 0, 0});
  const gpu::Failure submit(40, "Submit GPU H264 picture", {110, 20, 0, 0});
  {
    Trial t;
    // Without this cut candidate 3 would open normally and there would be no failure to look at.
    t.candidates.resize(2);
    t.scripts[1].openFailure = [&] { throw submit; };
    t.scripts[2].openFailure = [&] { throw fenced; };
    // Candidates are opened in the constructor, so open() itself throws, before any picture.
    const auto failure = failureOf([&] { t.open(); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), 40);
    // The failure was thrown with zero ids; vendor and device are filled in from the candidate
    // that caused it.
    EXPECT_EQ(failure->detail(), (GpuFailureDetail{110, 20, 0x10DE, 0x11}));
  }
  {
    Trial t;
    t.candidates.resize(1);
    t.scripts[1].openFailure = [&] { throw fenced; };
    const auto failure = failureOf([&] { t.open(); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), 43);
    EXPECT_EQ(failure->detail(), (GpuFailureDetail{108, 258, 0x10DE, 0x11}));
  }
  {
    Trial t;
    t.candidates.resize(1);
    // An exception that is no gpu::Failure carries neither code nor site, so it is reported under
    // 38.
    t.scripts[1].openFailure = [] { throw std::runtime_error("no such thing"); };
    const auto failure = failureOf([&] { t.open(); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), 38);
    EXPECT_EQ(failure->detail(), (GpuFailureDetail{1, 0, 0x10DE, 0x11})) << "site 1 by default";
  }
}

// A bitrate set before verification has to survive a change of candidate: it is given to each
// newly opened backend before the picture is encoded. Once a GPU is verified, a refusal is
// returned as false and clears the memory.
TEST(VerifiedCandidates, BitrateIsRememberedAndARefusalForgetsTheGpu) {
  Trial t;
  t.scripts[1].failAtPicture = 0;
  t.scripts[1].failure = [] { throw gpu::Failure(40, "Submit GPU H264 picture", {110, 20, 0, 0}); };
  t.scripts[2].refuseBitrate = true;
  auto encoder = t.open();
  EXPECT_TRUE(encoder->setBitrate(3000000));
  std::vector<Frame> frames;
  encoder->encode(kPicture, 1, frames);
  // Candidate 2 cannot keep 3 Mb/s: it is skipped with 44, site 8; candidate 3 takes the picture.
  EXPECT_EQ(encoder->status().vendorId, 0x8086u);
  EXPECT_EQ(t.log.calls, (std::vector<std::string>{"GPU 1:setBitrate:3000000", "GPU 1:encode:1",
                                                   "GPU 2:setBitrate:3000000",
                                                   "GPU 3:setBitrate:3000000", "GPU 3:encode:1"}));
  EXPECT_EQ(t.memory.read(), 3u);

  Trial refusing;
  refusing.scripts[1].refuseBitrate = true;
  auto other = refusing.open();
  // No bitrate was asked for yet, so the scripted refusal does not stop this candidate from being
  // verified.
  other->encode(kPicture, 1, frames);
  EXPECT_EQ(refusing.memory.read(), 1u);
  EXPECT_FALSE(other->setBitrate(3000000));
  EXPECT_FALSE(refusing.memory.read().has_value());
}

// Each picture must come out of its own encode() call, so anything that appears at drain was
// delayed. It is reported as a failure and kept out of the caller's list.
TEST(VerifiedCandidates, DrainThatHandsOutAPictureFails) {
  Trial t;
  t.scripts[1].delayOnDrain = true;
  auto encoder = t.open();
  std::vector<Frame> frames;
  const auto failure = failureOf([&] { encoder->drain(frames); });
  ASSERT_TRUE(failure.has_value());
  EXPECT_STREQ(failure->what(), "GPU encoder finish failed");
  EXPECT_EQ(failure->detail(), (GpuFailureDetail{7, 0, 0x10DE, 0x11}));
  EXPECT_TRUE(frames.empty());
}

// ---- creation ----

TEST(GpuCreateEncoder, CaptureDeviceGoesOnlyToTheNvencCandidateOnTheCaptureAdapter) {
  testing::FakeDevice captureDevice;
  gpu::ActiveGpuMemory memory;
  // One entry per attempt, with the LUID and the device pointer that was passed to the opener.
  std::vector<std::pair<std::uint64_t, void*>> opened;
  int retained = 0;
  gpu::GpuEncoderEnvironment environment;
  environment.listAdapters = [] {
    return std::vector<Adapter>{adapterOf(1, 0x10DE), adapterOf(2, 0x10DE), adapterOf(3, 0x1002)};
  };
  environment.retainDevice = [&](void* device) {
    retained += 1;
    // The deleter only counts. captureDevice lives on the stack and must not be freed through the
    // shared pointer.
    return std::shared_ptr<void>(device, [&](void*) { retained -= 1; });
  };
  TrialLog log;
  environment.openNvenc = [&](std::int32_t, std::int32_t, std::uint32_t, std::uint32_t,
                              const Adapter& a, void* device) -> std::unique_ptr<EncoderImplementation> {
    opened.emplace_back(a.luid, device);
    // Failing here makes the creation go on to the next ranked candidate.
    throw gpu::Failure(35, "Installed NVENC driver API unavailable");
  };
  environment.openAmf = [&](std::int32_t, std::int32_t, std::uint32_t, std::uint32_t,
                            const Adapter& a) -> std::unique_ptr<EncoderImplementation> {
    // This opener has no device parameter, so null is recorded to keep the entries comparable.
    opened.emplace_back(a.luid, nullptr);
    return std::make_unique<TrialBackend>(a, TrialScript{}, log);
  };
  environment.memory = &memory;
  memory.record(3, true);

  // The ranking is 2, 3, 1. NVENC on 2 receives the capture device and throws, AMF on 3 opens, and
  // 1 is never tried.
  auto encoder = gpu::createEncoder(environment, 320, 240, 30, 2000000, {1, std::nullopt, true}, 2,
                                    &captureDevice);
  // Capture adapter 2 first, then the active GPU 3: the AMD candidate opens.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], (std::pair<std::uint64_t, void*>{2, &captureDevice}));
  EXPECT_EQ(opened[1].first, 3u);
  // The hold belongs to the whole encoder and not to the NVENC attempt, which has already failed
  // at this point.
  EXPECT_EQ(retained, 1) << "the capture device is held while the encoder lives";
  encoder.reset();
  EXPECT_EQ(retained, 0);

  opened.clear();
  // Forgets GPU 3, so the second creation starts without a preferred adapter.
  memory.record(3, false);
  const auto failure = failureOf([&] {
    gpu::createEncoder(environment, 320, 240, 30, 2000000, {2, std::nullopt, true}, std::nullopt,
                       &captureDevice);
  });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code(), 35);
  EXPECT_EQ(opened, (std::vector<std::pair<std::uint64_t, void*>>{{1, nullptr}, {2, nullptr}}))
      << "no capture adapter: no device handed over";
  // A creation that throws must give back whatever it had retained.
  EXPECT_EQ(retained, 0);
}

// Four candidates would match, yet the fourth is never opened. The reported detail keeps the site
// 109 of the thrown failure and gains the ids of the candidate.
TEST(GpuCreateEncoder, OpensAtMostThreeCandidates) {
  int opened = 0;
  gpu::GpuEncoderEnvironment environment;
  environment.listAdapters = [] {
    return std::vector<Adapter>{adapterOf(1, 0x10DE), adapterOf(2, 0x10DE), adapterOf(3, 0x10DE),
                                adapterOf(4, 0x10DE)};
  };
  environment.openNvenc = [&](std::int32_t, std::int32_t, std::uint32_t, std::uint32_t, const Adapter&,
                              void*) -> std::unique_ptr<EncoderImplementation> {
    opened += 1;
    throw gpu::Failure(37, "GPU H264 Baseline profile unavailable", {109, 0, 0, 0});
  };
  const auto failure = failureOf([&] {
    gpu::createEncoder(environment, 320, 240, 30, 2000000, {1, std::nullopt, true}, std::nullopt, nullptr);
  });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(opened, 3);
  EXPECT_EQ(failure->code(), 37);
  EXPECT_EQ(failure->detail(), (GpuFailureDetail{109, 0, 0x10DE, 0x100}));
}

TEST(GpuBackendKind, FromTheVendor) {
  EXPECT_EQ(backendKindForVendor(0x10DE), EncoderBackendKind::nvenc);
  EXPECT_EQ(backendKindForVendor(0x1002), EncoderBackendKind::amf);
  EXPECT_EQ(backendKindForVendor(0x8086), EncoderBackendKind::qsvMft);
  // A vendor without a hardware backend gives the same code 34 that matching uses when no adapter
  // qualifies.
  const auto failure = failureOf([] { backendKindForVendor(0x1414); });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code(), 34);
}

// ---- usable hardware adapter ----

TEST(UsableHardwareAdapter, FirstOfAtMostThreeProbesThatConfirmsItsAdapter) {
  struct Case {
    const char* name;
    std::vector<Adapter> inventory;
    // LUIDs for which the probe answers with the adapter's own LUID; all others count as failed.
    std::vector<std::uint64_t> confirming;
    std::optional<std::uint64_t> result;
    std::vector<std::uint64_t> probed;
  };
  const Adapter basic = adapterOf(9, 0x1414);
  // An adapter of another vendor is merely passed over and does not use up a probe. A duplicate or
  // zero LUID is stricter: it rejects the whole inventory before the first probe, even though
  // adapter 2 in the zero case would have confirmed.
  const Case cases[] = {
      {"first confirmed", {basic, adapterOf(1, 0x10DE), adapterOf(2, 0x8086)}, {1, 2}, 1, {1}},
      {"three fail, the fourth is never probed",
       {adapterOf(1, 0x10DE), adapterOf(2, 0x10DE), adapterOf(3, 0x1002), adapterOf(4, 0x8086)},
       {4}, std::nullopt, {1, 2, 3}},
      {"a throwing probe counts as failed", {adapterOf(1, 0x10DE), adapterOf(2, 0x1002)}, {2}, 2, {1, 2}},
      {"a duplicate LUID", {adapterOf(1, 0x10DE), adapterOf(1, 0x1002)}, {1}, std::nullopt, {}},
      {"a zero LUID", {adapterOf(0, 0x10DE), adapterOf(2, 0x1002)}, {2}, std::nullopt, {}},
      {"no hardware vendor", {basic}, {9}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> probed;
    const auto result = gpu::usableHardwareAdapter(
        [&] { return c.inventory; },
        [&](const Adapter& a) -> std::optional<std::uint64_t> {
          probed.push_back(a.luid);
          // Picked by case name, because the table has no field for throwing. The std::string
          // makes this compare the text and not the pointers.
          if (std::string(c.name) == "a throwing probe counts as failed" && a.luid == 1) {
            throw std::runtime_error("device lost");
          }
          for (std::uint64_t luid : c.confirming) {
            if (luid == a.luid) return luid;
          }
          return std::nullopt;
        });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(probed, c.probed);
  }
}

}  // namespace
}  // namespace host
