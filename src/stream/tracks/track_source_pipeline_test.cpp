#include "stream/tracks/track_source_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "media/capture/desktop/capture_platform.h"
#include "stream/tracks/track_pipeline_testing.h"
#include "media/capture/desktop/capture_fakes_testing.h"
#include "media/encode/encoder_fakes_testing.h"

namespace host {
namespace {

using testing::FakeTrackDesktop;
using testing::SplitPackets;

constexpr std::int64_t kSecondNs = 1000000000;

TrackSourcePipeline::Clock realClock() {
  const auto start = std::chrono::steady_clock::now();
  return [start] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count() + 1);
  };
}

std::unique_ptr<TrackSourcePipeline> makePipeline(FakeTrackDesktop& d, std::size_t tracks,
                                                  EncoderBackends backends = testing::softwareBackends()) {
  return std::make_unique<TrackSourcePipeline>(
      d.plan(tracks), false, realClock(), [&d] { return d.list(); }, d.factory(),
      [&d](const std::u16string& name) { return d.modeRect(name); }, d.access(std::move(backends)));
}

std::string trackSourcePipelineFailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

// Steps until the condition holds (bounded in real time: the topology watch runs on its own clock).
void stepUntil(TrackSourcePipeline& p, SplitPackets& out, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition not reached";
    testing::appendPackets(out, p.step());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(TrackSourcePipeline, EachTrackStartsWithAKeyFrameOnItsOwnThread) {
  FakeTrackDesktop d(320, 180);
  auto p = makePipeline(d, 2);
  SplitPackets out;
  for (int i = 0; i < 12; ++i) testing::appendPackets(out, p->step());
  for (int track = 0; track < 2; ++track) {
    SCOPED_TRACE(track);
    ASSERT_GE(out.byTrack[track].size(), 10u);
    EXPECT_EQ(out.byTrack[track].front().flags, 1);
    EXPECT_EQ(out.byTrack[track].front().topologyEpoch, 7u);
    EXPECT_EQ(out.byTrack[track].front().trackEpoch, static_cast<std::uint32_t>(track + 2));
    for (std::size_t i = 1; i < out.byTrack[track].size(); ++i) {
      EXPECT_GT(out.byTrack[track][i].timestamp, out.byTrack[track][i - 1].timestamp);
    }
  }
  EXPECT_TRUE(p->videoStarted());
  EXPECT_EQ(p->counters(1).encodedFrames, out.byTrack[1].size());
}

TEST(TrackSourcePipeline, AudioWaitsForTheFirstKeyFrameOfEveryTrack) {
  FakeTrackDesktop d(320, 180);
  TrackSourcePlan plan = d.plan(2);
  plan.audio = true;
  TrackSourcePipeline p(
      plan, true, realClock(), [&d] { return d.list(); }, d.factory(),
      [&d](const std::u16string& name) { return d.modeRect(name); }, d.access(testing::softwareBackends()));
  const std::vector<std::uint8_t> pcm(3840, 0);
  EXPECT_EQ(p.admitAudio({2, 0, 255, 7, 0, 1, pcm.data(), pcm.size()}), kPacketAudioBeforeVideo);
  d.failNext[1] = [] { throw CaptureGeometryChanged(); };
  (void)p.step();  // track 1 is rebuilt and has no key frame yet
  EXPECT_FALSE(p.videoStarted());
  EXPECT_EQ(p.admitAudio({2, 0, 255, 7, 0, 2, pcm.data(), pcm.size()}), kPacketAudioBeforeVideo);
  (void)p.step();
  EXPECT_TRUE(p.videoStarted());
  EXPECT_EQ(p.admitAudio({2, 0, 255, 7, 0, 3, pcm.data(), pcm.size()}), kPacketAdmitted);
}

// An encoder that keeps its first eight pictures back and then lets them all out at once.
class BurstEncoder final : public EncoderImplementation {
 public:
  void encode(const std::uint8_t*, std::uint64_t timestamp, std::vector<Frame>& out) override {
    held_.push_back(Frame{held_.empty() ? testing::fakeKeyAccessUnit() : testing::fakeDeltaAccessUnit(), timestamp,
                          held_.empty()});
    if (held_.size() < 9) return;
    for (Frame& f : held_) out.push_back(std::move(f));
    held_.clear();
  }
  void drain(std::vector<Frame>&) override {}
  bool setBitrate(std::uint32_t) override { return true; }
  std::uint32_t bitrate() override { return 0; }
  EncoderTuning tuning() override { return {}; }
  void requestKeyFrame() override {}
  EncoderBackendStatus status() override { return {}; }

 private:
  std::vector<Frame> held_;
};

TEST(TrackSourcePipeline, ANinthQueuedPacketIsBackpressure) {
  FakeTrackDesktop d(320, 180);
  EncoderBackends backends = testing::softwareBackends();
  backends.makeX264 = [](std::int32_t, std::int32_t, std::uint32_t, std::uint32_t, const X264Settings&) {
    return std::unique_ptr<EncoderImplementation>(new BurstEncoder);
  };
  auto p = makePipeline(d, 1, backends);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(p->step().empty());
  EXPECT_EQ(trackSourcePipelineFailureOf([&] { p->step(); }), "track_output_backpressure");
}

// An encoder that records the bitrates it is set to, in a log shared by the tracks' encoders.
class RateRecordingEncoder final : public EncoderImplementation {
 public:
  RateRecordingEncoder(std::mutex& mutex, std::vector<std::pair<int, std::uint32_t>>& log, int id)
      : mutex_(mutex), log_(log), id_(id) {}
  void encode(const std::uint8_t*, std::uint64_t timestamp, std::vector<Frame>& out) override {
    out.push_back(Frame{first_ ? testing::fakeKeyAccessUnit() : testing::fakeDeltaAccessUnit(), timestamp, first_});
    first_ = false;
  }
  void drain(std::vector<Frame>&) override {}
  bool setBitrate(std::uint32_t bitrate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.emplace_back(id_, bitrate);
    return true;
  }
  std::uint32_t bitrate() override { return 0; }
  EncoderTuning tuning() override { return {}; }
  void requestKeyFrame() override {}
  EncoderBackendStatus status() override { return {}; }

 private:
  std::mutex& mutex_;
  std::vector<std::pair<int, std::uint32_t>>& log_;
  int id_;
  bool first_ = true;
};

// The stream's bitrate as its link carries it reaches every track's encoder at its next frame,
// split as the plan splits its bitrate, within the stream's floor and the plan's bitrate.
TEST(TrackSourcePipeline, TheStreamsBitrateIsSplitAmongTheTracksEncoders) {
  FakeTrackDesktop d(320, 180);
  std::mutex mutex;
  std::vector<std::pair<int, std::uint32_t>> log;
  std::atomic<int> made{0};
  EncoderBackends backends = testing::softwareBackends();
  backends.makeX264 = [&](std::int32_t, std::int32_t, std::uint32_t, std::uint32_t, const X264Settings&) {
    return std::unique_ptr<EncoderImplementation>(new RateRecordingEncoder(mutex, log, made.fetch_add(1)));
  };
  auto p = makePipeline(d, 2, backends);
  (void)p->step();
  struct Step {
    const char* what;
    std::int32_t total;
    std::vector<std::pair<int, std::uint32_t>> set;  // the encoders' new bitrates (two tracks of one size)
  };
  const Step steps[] = {
      {"a cut", 3000000, {{0, 1500000}, {1, 1500000}}},
      {"below the stream's floor", 1000000, {{0, 1000000}, {1, 1000000}}},
      {"above the plan's bitrate", 9000000, {{0, 2000000}, {1, 2000000}}},
      {"the plan's bitrate again", 4000000, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    {
      std::lock_guard<std::mutex> lock(mutex);
      log.clear();
    }
    p->setBitrate(s.total);
    SplitPackets out;
    testing::appendPackets(out, p->step());
    EXPECT_EQ(out.byTrack[0].size(), 1u) << "the stream goes on";
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::pair<int, std::uint32_t>> sorted = log;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, s.set);
  }
}

TEST(TrackSourcePipeline, AFailingTrackDiscardsTheWholeStep) {
  FakeTrackDesktop d(320, 180);
  auto p = makePipeline(d, 2);
  (void)p->step();
  d.failNext[1] = [] { throw std::runtime_error("Desktop capture failed; check the interactive desktop"); };
  EXPECT_EQ(trackSourcePipelineFailureOf([&] { p->step(); }), "Desktop capture failed; check the interactive desktop");
  SplitPackets out;
  testing::appendPackets(out, p->step());
  EXPECT_EQ(out.byTrack[0].size(), 1u);  // nothing of the failed step is left over
  EXPECT_EQ(out.byTrack[1].size(), 1u);
}

TEST(TrackSourcePipeline, ConstructionRefusals) {
  struct Case {
    const char* name;
    std::function<void(FakeTrackDesktop&, TrackSourcePlan&)> change;
    const char* text;
  };
  const Case cases[] = {
      {"overlapping tracks", [](FakeTrackDesktop&, TrackSourcePlan& p) { p.tracks[1].geometry.left = 100; },
       "invalid_track_request"},
      {"topology epoch 0", [](FakeTrackDesktop&, TrackSourcePlan& p) { p.topologyEpoch = 0; }, "invalid_track_request"},
      {"second capture missing", [](FakeTrackDesktop& d, TrackSourcePlan&) { d.nullCapture[1] = true; },
       "capture_failed"},
      {"monitor moved before the start", [](FakeTrackDesktop& d, TrackSourcePlan&) { d.move(1, 8); },
       "Selected virtual monitor changed; reconnect the session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTrackDesktop d(320, 180);
    TrackSourcePlan plan = d.plan(2);
    c.change(d, plan);
    EXPECT_EQ(trackSourcePipelineFailureOf([&] {
                TrackSourcePipeline p(
                    plan, false, realClock(), [&d] { return d.list(); }, d.factory(),
                    [&d](const std::u16string& name) { return d.modeRect(name); },
                    d.access(testing::softwareBackends()));
              }),
              c.text);
  }
}

TEST(TrackSourcePipeline, ACaptureThatLostItsGeometryIsRebuiltAndStartsWithAKeyFrame) {
  FakeTrackDesktop d(320, 180);
  auto p = makePipeline(d, 2);
  SplitPackets out;
  for (int i = 0; i < 3; ++i) testing::appendPackets(out, p->step());
  d.failNext[1] = [] { throw std::runtime_error("Windows capture failed (0x887A0026)"); };
  testing::appendPackets(out, p->step());
  EXPECT_EQ(d.made[1].load(), 2);
  EXPECT_EQ(d.made[0].load(), 1);
  const std::size_t before = out.byTrack[1].size();
  testing::appendPackets(out, p->step());
  ASSERT_EQ(out.byTrack[1].size(), before + 1);
  EXPECT_EQ(out.byTrack[1].back().flags, 1) << "a rebuilt track restarts with an IDR frame";
}

TEST(TrackSourcePipeline, AMovingMonitorIsFollowedAtMostOncePerSecond) {
  FakeTrackDesktop d(320, 180);
  auto p = makePipeline(d, 2);
  SplitPackets out;
  testing::appendPackets(out, p->step());
  d.move(1, 2);
  stepUntil(*p, out, [&] { return p->follows() == 1; });
  EXPECT_EQ(d.lastSource[1], (capture::PixelRect{322, 0, 642, 180}));
  const std::int64_t first = d.lastMadeNs[1];
  d.move(1, 2);
  stepUntil(*p, out, [&] { return p->follows() == 2; });
  EXPECT_EQ(d.lastSource[1], (capture::PixelRect{324, 0, 644, 180}));
  EXPECT_GE(d.lastMadeNs[1] - first, kSecondNs);
  EXPECT_EQ(d.made[0].load(), 1) << "the unmoved track keeps its capture";
  EXPECT_EQ(p->plan().tracks[1].selection.area, (capture::PixelRect{324, 0, 644, 180}));
}

TEST(TrackSourcePipeline, AnAreaThatNeverSettlesEndsTheStreamAfterEightSeconds) {
  FakeTrackDesktop d(320, 180);
  auto p = makePipeline(d, 2);
  (void)p->step();
  const std::int64_t start = d.nowNs.load();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.beforeList = [](std::vector<CaptureMonitor>& monitors) {
      monitors[1].rect.left += 2;
      monitors[1].rect.right += 2;
    };
  }
  std::string failure;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (failure.empty() && std::chrono::steady_clock::now() < deadline) {
    failure = trackSourcePipelineFailureOf([&] { p->step(); });
    if (failure == "no failure") failure.clear();
  }
  EXPECT_EQ(failure, "Selected virtual monitor changed; reconnect the session");
  const std::int64_t waited = d.nowNs.load() - start;
  EXPECT_GE(waited, 7 * kSecondNs + kSecondNs * 8 / 10);
  EXPECT_LE(waited, 8 * kSecondNs);
}

TEST(TrackSourcePipeline, OneTrackNeedsNoHelper) {
  FakeTrackDesktop d(320, 180);
  const auto mainThread = std::this_thread::get_id();
  std::thread::id madeOn;
  auto factory = d.factory();
  TrackSourcePipeline p(
      d.plan(1), false, realClock(), [&d] { return d.list(); },
      [&](const OwnedTrackSource& t) {
        madeOn = std::this_thread::get_id();
        return factory(t);
      },
      [&d](const std::u16string& name) { return d.modeRect(name); }, d.access(testing::softwareBackends()));
  EXPECT_EQ(madeOn, mainThread);
  EXPECT_EQ(p.trackCount(), 1u);
  EXPECT_TRUE(p.waitHandles().empty());
}

// With readback measured, every track's capture time of every step goes into the statistics.
TEST(TrackSourcePipeline, CaptureTimesAreGatheredWhileMeasured) {
  struct Case {
    const char* name;
    bool measured;
    double track0Ms, track1Ms;
    std::optional<ReadbackSample> expected;
  };
  const Case cases[] = {
      {"both tracks", true, 2.0, 4.0, ReadbackSample{3000, 4000}},
      {"a time out of range is left out", true, 2.0, 70000.0, ReadbackSample{2000, 2000}},
      {"not measured", false, 2.0, 4.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTrackDesktop d(320, 180);
    d.captureMs[0] = c.track0Ms;
    d.captureMs[1] = c.track1Ms;
    auto p = makePipeline(d, 2);
    p->setMeasureReadback(c.measured);
    for (int i = 0; i < 3; ++i) p->step();
    const std::optional<ReadbackSample> sample = p->takeCaptureTimes();
    ASSERT_EQ(sample.has_value(), c.expected.has_value());
    if (sample) {
      EXPECT_EQ(sample->avgUs, c.expected->avgUs);
      EXPECT_EQ(sample->maxUs, c.expected->maxUs);
    }
    // Taken once: the next window starts empty.
    EXPECT_FALSE(p->takeCaptureTimes());
  }
}

cursor::Shape arrowShape() {
  cursor::Shape shape;
  shape.kind = 1;
  shape.width = shape.height = 32;
  shape.mask.assign(32 * 4, 0);
  shape.color.assign(32 * 32 * 4, 0x80);
  return shape;
}

// With cursor tracks the cursor goes in packets of its own; the captures draw it only while its
// shape cannot be sent.
TEST(TrackSourcePipeline, TheCursorTravelsInItsOwnPackets) {
  struct Case {
    const char* name;
    bool channel;
    bool shapeReadable;
    std::size_t shapes;  // shape records sent
    int drawn;           // what the captures were last told (-1: never)
  };
  const Case cases[] = {
      {"shape sent", true, true, 1, 0},
      {"shape unreadable: drawn into the picture", true, false, 0, 1},
      {"no cursor tracks", false, true, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTrackDesktop d(320, 180);
    d.cursor = cursor::Observation{true, 1, 0x1234, 100, 50};
    auto p = makePipeline(d, 2);
    std::uint32_t ids = 0;
    if (c.channel) {
      p->startCursorChannel([&ids] { return ++ids; },
                            [&c](CursorHandle) -> std::optional<cursor::Shape> {
                              if (!c.shapeReadable) return std::nullopt;
                              return arrowShape();
                            });
    }
    SplitPackets out;
    for (int i = 0; i < 6; ++i) testing::appendPackets(out, p->step());
    std::size_t shapes = 0;
    for (const TrackPacket& packet : out.cursor) {
      EXPECT_EQ(packet.track, 255);
      EXPECT_EQ(packet.trackEpoch, 0u);
      EXPECT_EQ(packet.topologyEpoch, 7u);
      shapes += packet.payload[0] == 1;
    }
    EXPECT_EQ(out.cursor.empty(), !c.channel) << "a channel reports the cursor's state";
    EXPECT_EQ(shapes, c.shapes);
    EXPECT_EQ(d.cursorDrawn[0].load(), c.drawn);
    EXPECT_EQ(d.cursorDrawn[1].load(), c.drawn);
    EXPECT_FALSE(out.byTrack[0].empty());
  }
}

std::uint16_t u16At(const std::uint8_t* p, std::size_t at) { return static_cast<std::uint16_t>(p[at] | p[at + 1] << 8); }

bool isTileBatch(const TrackPacket& p) {
  return p.flags == 0 && p.payloadLength >= 24 && std::string(reinterpret_cast<const char*>(p.payload), 4) == "TSL1";
}

// A still desktop read through the real capture (GDI over the scripted desktop), so the tiles are
// checked against the picture the capture itself converts.
struct StillDesktop {
  FakeTrackDesktop monitors{320, 180};
  std::shared_ptr<testing::FakeDesktop> screen = std::make_shared<testing::FakeDesktop>();
  std::atomic<std::uint64_t> clockUs{1};
  StillDesktop() { screen->modernFailure = "no Windows.Graphics.Capture here"; }
  std::unique_ptr<TrackSourcePipeline> pipeline(TrackSourcePlan plan) {
    return std::make_unique<TrackSourcePipeline>(
        std::move(plan), false, [this] { return clockUs += 20000; }, [this] { return monitors.list(); },
        windowsTrackCaptureFactory([this] { return screen; }), [this](const std::u16string& name) { return monitors.modeRect(name); },
        monitors.access(testing::softwareBackends()));
  }
};

TEST(TrackSourcePipeline, LosslessTilesFollowTheVideoAndAreWithdrawnWhenSwitchedOff) {
  StillDesktop d;
  auto p = d.pipeline(d.monitors.plan(1));
  p->enableLossless(true);
  EXPECT_TRUE(p->counters(0).lossless);
  SplitPackets out;
  std::uint32_t tilesSent = 0;
  for (int i = 0; i < 60 && tilesSent < 15; ++i) {
    const std::size_t before = out.byTrack[0].size();
    testing::appendPackets(out, p->step());
    for (std::size_t k = before; k < out.byTrack[0].size(); ++k) {
      const TrackPacket& packet = out.byTrack[0][k];
      if (!isTileBatch(packet)) continue;
      EXPECT_EQ(u16At(packet.payload, 4), 320);
      EXPECT_EQ(u16At(packet.payload, 6), 180);
      tilesSent += u16At(packet.payload, 22);
    }
  }
  EXPECT_EQ(tilesSent, 15u) << "5 x 3 tiles of a still screen";
  ASSERT_FALSE(out.byTrack[0].empty());
  EXPECT_EQ(out.byTrack[0].front().flags, 1);
  EXPECT_FALSE(isTileBatch(out.byTrack[0].front())) << "no tiles before the first key frame";
  EXPECT_GT(p->counters(0).tileBytes, 0u);

  p->enableLossless(false);
  SplitPackets off;
  testing::appendPackets(off, p->step());
  ASSERT_EQ(off.byTrack[0].size(), 2u) << "one message dropping every tile and a forced frame";
  ASSERT_TRUE(isTileBatch(off.byTrack[0][0]));
  EXPECT_EQ(u16At(off.byTrack[0][0].payload, 20), 15);
  EXPECT_EQ(u16At(off.byTrack[0][0].payload, 22), 0);
  EXPECT_FALSE(isTileBatch(off.byTrack[0][1]));
  SplitPackets after;
  testing::appendPackets(after, p->step());
  for (const TrackPacket& packet : after.byTrack[0]) EXPECT_FALSE(isTileBatch(packet));
}

TEST(TrackSourcePipeline, LosslessIsNotSwitchedOnForAScaledTrack) {
  StillDesktop d;
  TrackSourcePlan plan = d.monitors.plan(1);
  plan.tracks[0].geometry.width = 160;
  plan.tracks[0].geometry.height = 90;
  auto p = d.pipeline(plan);
  p->enableLossless(true);
  EXPECT_FALSE(p->counters(0).lossless);
  SplitPackets out;
  for (int i = 0; i < 20; ++i) testing::appendPackets(out, p->step());
  ASSERT_FALSE(out.byTrack[0].empty());
  for (const TrackPacket& packet : out.byTrack[0]) EXPECT_FALSE(isTileBatch(packet));
}

}  // namespace
}  // namespace host
