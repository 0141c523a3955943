#include "stream/worker/worker_tracks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <cmath>
#include <cstring>
#include <thread>

#include "media/capture/desktop/capture_fakes_testing.h"
#include "media/capture/track_packet.h"
#include "stream/tracks/track_pipeline_testing.h"
#include "stream/worker/worker_stream_testing.h"

namespace host {
namespace {

// Two owned monitors of 320 x 180 side by side, as the worker's display state and the desktop
// list them.
struct TracksRig {
  testing::RecordingAgent agent;
  testing::FakeTrackDesktop desktop{320, 180};
  std::vector<std::uint32_t> executionStates;

  WorkerStreamAccess access() {
    WorkerStreamAccess a;
    a.monitors.enumMonitors = [this](const std::function<bool(const std::optional<MonitorInfoRecord>&)>& each) {
      for (const CaptureMonitor& m : desktop.list()) {
        if (!each(MonitorInfoRecord{m.name, m.rect, m.primary})) break;
      }
      return true;
    };
    a.monitors.displayDevice = [this](std::uint32_t index) -> std::optional<DisplayDeviceRecord> {
      const std::vector<CaptureMonitor> list = desktop.list();
      if (index >= list.size()) return std::nullopt;
      const std::u16string& id = list[index].identity;
      const std::size_t bar = id.find(u'|');
      return DisplayDeviceRecord{list[index].name, id.substr(0, bar), id.substr(bar + 1)};
    };
    a.monitors.displayModeRect = [this](const std::u16string& name) { return desktop.modeRect(name); };
    a.trackCaptures = desktop.factory();
    a.trackPipeline = [this] { return desktop.access(testing::softwareBackends()); };
    a.displayState = [] {
      DisplayState s;
      s.installed = s.deviceReady = s.activeDisplay = s.owned = 1;
      s.width = 640;
      s.height = 180;
      s.displayDeviceName = "\\\\.\\DISPLAY3";
      s.monitors = {DisplayMonitor{"0", "\\\\.\\DISPLAY3", 0, 0, 320, 180, true},
                    DisplayMonitor{"1", "\\\\.\\DISPLAY4", 320, 0, 320, 180, false}};
      return s;
    };
    a.pacing = [] { return platformPacingWait(); };
    a.executionState = [this](std::uint32_t s) {
      executionStates.push_back(s);
      return 0x80000000u;
    };
    ProcessPriorityAccess priority;
    priority.getClass = [] { return std::uint32_t{0x20}; };
    priority.setClass = [](std::uint32_t) { return true; };
    priority.setThrottling = [](bool) { return true; };
    a.processPriority = priority;
    a.nowUs = [] {
      return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
    return a;
  }

  static Json start() {
    return parseControlJson(R"({"type":"session.start","sessionId":"0f8e2a52-95b4-4b8e-9c1d-1d5d0c2e7a10",
      "mode":"stream","mediaProtocol":"tracks-v1","monitor":"all","topologyEpoch":7,"fps":30,
      "bitrate":4000000,"audio":false,"maxWidth":3840,"maxHeight":2160,
      "tracks":[{"id":"0","width":320,"height":180,"x":0,"y":0,"epoch":2},
                {"id":"1","width":320,"height":180,"x":320,"y":0,"epoch":3}]})");
  }
};

struct TracksFixture : TracksRig, ::testing::Test {};

// A 48 kHz stereo float device playing `packets` 10 ms packets of a 1 kHz tone in real time (the
// sound before the tracks' first key frames is dropped, as slow as their start may be), then
// nothing.
struct ToneEndpoint : LoopbackEndpoint {
  int packets = 0;
  int played = 0;
  std::optional<std::chrono::steady_clock::time_point> started;
  std::vector<std::uint8_t> held;
  std::uint64_t frame = 0;
  LoopbackMixFormat mixFormat() override {
    LoopbackMixFormat f;
    f.formatTag = kWaveFormatIeeeFloat;
    f.channels = 2;
    f.sampleRate = 48000;
    f.bitsPerSample = 32;
    return f;
  }
  void initialize() override {}
  void start() override {}
  void stop() override {}
  std::uint32_t nextPacketSize() override {
    const auto now = std::chrono::steady_clock::now();
    if (!started) started = now;
    const bool due = now - *started >= std::chrono::milliseconds(10) * played;
    return packets > 0 && due ? 480 : 0;
  }
  LoopbackPacket getBuffer() override {
    --packets;
    ++played;
    held.resize(480 * 8);
    for (std::size_t i = 0; i < 480; ++i, ++frame) {
      const float v = 0.5f * static_cast<float>(std::sin(2 * 3.14159265358979 * 1000.0 * static_cast<double>(frame) / 48000.0));
      std::memcpy(&held[i * 8], &v, 4);
      std::memcpy(&held[i * 8 + 4], &v, 4);
    }
    return {held.data(), 480, 0, 0};
  }
  void releaseBuffer(std::uint32_t) override {}
};

LoopbackAudioAccess toneAccess(int packets) {
  LoopbackAudioAccess a;
  a.defaultRenderEndpoint = [packets]() -> std::unique_ptr<LoopbackEndpoint> {
    auto e = std::make_unique<ToneEndpoint>();
    e->packets = packets;
    return e;
  };
  a.performanceTime100ns = [] { return std::uint64_t{0}; };
  a.steadyNs = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  a.sleepMs = [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return a;
}

TEST_F(TracksFixture, SoundFollowsTheFirstKeyFrameOfEveryTrack) {
  WorkerStreamAccess a = access();
  a.loopbackAudio = [] { return toneAccess(3000); };
  Json session = start();
  std::get<JsonObject>(session)["audio"] = true;
  WorkerStreamSide side(agent.link(), a);
  side.start(session);
  const auto audioPackets = [&] {
    std::size_t n = 0;
    for (const auto& m : agent.media) n += m.size() > 4 && m[4] == 2;
    return n;
  };
  ASSERT_TRUE(agent.waitFor([&] { return audioPackets() >= 5; }));
  side.end();
  std::lock_guard lock(agent.mutex);
  EXPECT_NE(agent.texts[0].find(R"("audio":{"sampleRate":48000,"channels":2,"format":"s16le","available":true})"),
            std::string::npos)
      << agent.texts[0];
  bool keyFrame[2] = {false, false};
  // Sound read within its own length of the stream's start is stamped 0, and may follow key
  // frames that came first; after it, every stamp is later than the one before.
  std::optional<std::uint64_t> lastAudio;
  for (const auto& bytes : agent.media) {
    TrackPacket packet;
    ASSERT_TRUE(parseTrackPacketHeader(bytes.data(), bytes.size(), packet, false));
    if (packet.kind == 1) {
      keyFrame[packet.track] = keyFrame[packet.track] || (packet.flags & 1);
      continue;
    }
    EXPECT_TRUE(keyFrame[0] && keyFrame[1]) << "sound before both tracks' first key frames";
    EXPECT_EQ(packet.track, 255);
    if (lastAudio) {
      EXPECT_GT(packet.timestamp, *lastAudio);
    }
    lastAudio = packet.timestamp;
  }
}

TEST_F(TracksFixture, ATwoTrackSessionAnnouncesItsTracksAndStreamsBoth) {
  {
    WorkerStreamSide side(agent.link(), access());
    side.start(start());
    EXPECT_TRUE(side.hasTrackInput());
    ASSERT_TRUE(agent.waitFor([&] { return agent.countOf("{\"type\":\"stream.tracks.stats\"") >= 1; }));
    std::lock_guard lock(agent.mutex);
    ASSERT_FALSE(agent.texts.empty());
    EXPECT_EQ(agent.texts[0],
              R"({"type":"stream.tracks.info","sessionId":"0f8e2a52-95b4-4b8e-9c1d-1d5d0c2e7a10","codec":"h264",)"
              R"("topologyEpoch":7,"fpsTarget":30,"bitrateTarget":4000000,"tracks":[)"
              R"({"id":"0","epoch":2,"width":320,"height":180,"sourceWidth":320,"sourceHeight":180,"left":0,"top":0,)"
              R"("primary":true,"bitrateTarget":2000000},)"
              R"({"id":"1","epoch":3,"width":320,"height":180,"sourceWidth":320,"sourceHeight":180,"left":320,"top":0,)"
              R"("primary":false,"bitrateTarget":2000000}],)"
              R"("audio":{"sampleRate":48000,"channels":2,"format":"s16le","available":false}})");
    bool firstSeen[2] = {false, false};
    for (const auto& bytes : agent.media) {
      TrackPacket packet;
      ASSERT_TRUE(parseTrackPacketHeader(bytes.data(), bytes.size(), packet, false));
      ASSERT_LT(packet.track, 2);
      if (!firstSeen[packet.track]) {
        EXPECT_EQ(packet.flags, 1) << "track " << int(packet.track);
      }
      firstSeen[packet.track] = true;
    }
    EXPECT_TRUE(firstSeen[0] && firstSeen[1]);
  }
  EXPECT_TRUE(agent.stopped);
  EXPECT_EQ(agent.countOf("{\"type\":\"stream.unavailable\""), 0u);
  EXPECT_EQ(executionStates, (std::vector<std::uint32_t>{0x80000003u, 0x80000000u}));
}

TEST_F(TracksFixture, EachTrackCapturesOnADesktopOfItsOwn) {
  // The tracks capture on their own threads; a desktop's screen state is not made for two.
  WorkerStreamAccess a = access();
  a.trackCaptures = nullptr;
  std::mutex made;
  std::vector<std::shared_ptr<testing::FakeDesktop>> desktops;
  a.desktop = [&]() -> std::shared_ptr<DesktopPlatform> {
    auto screen = std::make_shared<testing::FakeDesktop>();
    screen->modernFailure = "no Windows.Graphics.Capture here";
    std::lock_guard lock(made);
    desktops.push_back(screen);
    return screen;
  };
  {
    WorkerStreamSide side(agent.link(), a);
    side.start(start());
    ASSERT_TRUE(agent.waitFor([&] {
      bool seen[2] = {false, false};
      for (const auto& bytes : agent.media) {
        TrackPacket packet;
        if (parseTrackPacketHeader(bytes.data(), bytes.size(), packet, false) && packet.track < 2)
          seen[packet.track] = true;
      }
      return seen[0] && seen[1];
    }));
  }
  std::lock_guard lock(made);
  ASSERT_EQ(desktops.size(), 2u);
  for (const auto& screen : desktops) EXPECT_GT(screen->stretches, 0);
}

TEST_F(TracksFixture, ATrackWithoutCaptureEndsTheStreamAsCaptureFailed) {
  desktop.nullCapture[1] = true;
  WorkerStreamSide side(agent.link(), access());
  side.start(start());
  ASSERT_TRUE(agent.waitFor([&] { return agent.stopped; }));
  std::lock_guard lock(agent.mutex);
  ASSERT_EQ(agent.texts.size(), 1u);
  EXPECT_EQ(agent.texts[0],
            R"({"type":"stream.unavailable","sessionId":"0f8e2a52-95b4-4b8e-9c1d-1d5d0c2e7a10","reason":"capture_failed"})");
}

TEST(TrackStreamUnavailable, OnlyDetailedSessionsLearnTheFrameMemoryReasons) {
  struct Case {
    const char* failure;
    bool detailed;
    const char* reason;
  };
  const Case cases[] = {
      {"frame_memory_insufficient", true, "frame_memory_insufficient"},
      {"frame_memory_insufficient", false, "capture_failed"},
      {"encoder_format_unsupported", true, "encoder_format_unsupported"},
      {"invalid_track_request", true, "capture_failed"},
      {"Track capture stalled", true, "capture_failed"},
      {"track_output_backpressure", true, "capture_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failure) + (c.detailed ? " detailed" : ""));
    EXPECT_EQ(trackStreamUnavailableJson("s", c.failure, c.detailed),
              std::string(R"({"type":"stream.unavailable","sessionId":"s","reason":")") + c.reason + "\"}");
  }
}

}  // namespace
}  // namespace host
