// Tracks mode against the single stream of the same two monitors, and the lossless tile work,
// on the simulated desktop of a private machine: two owned monitors of 1920 x 1080 side by side
// showing the moving pattern at 120 Hz (every capture at 60 fps brings a new picture).
//   Tracks    the worker's tracks-mode stream (WorkerStreamSide, "tracks-v1"): the track
//             pipeline with one capture and one x264 encoder per monitor, track 1 on its
//             helper, the packet gate, paced at 60 fps;
//   Single    the anchor, in the same run: the worker's single-stream loop as a plain session
//             runs it (WorkerStreamSide, one 3840 x 1080 capture over both monitors, one x264
//             encoder, its frame policy and pacing at 60 fps), the same total bitrate;
//   Lossless  one 1920 x 1080 tile source with 10 % of its tiles changing every frame: observe,
//             collect and compare, as a track's lossless helper runs them.
// Tracks and Single each run one stream for 30 frames of warm-up and 240 measured frames (a
// Tracks frame is one frame of every track) and report: the time per frame (the window over the
// frames: 16.7 ms when the stream keeps its 60 fps), fps, cpu_ms (the process's CPU time per
// frame, x264's threads included: what the host spends on a frame whether or not it keeps up)
// and p99_gap_ms (the 99th percentile of the gaps between frames). Printed after the table
// (bench_ratios.h): Tracks over Single for the time per frame and for cpu_ms, min, median and
// p99 over the paired repetitions. Run an optimised build, pinned:
//   taskset -c 2,3 build/release/bin/bench_tracks_bench
// Linux build only.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simulated_bench_machine.h"
#include "foundation/platform/linux/machine/simulated_displays.h"
#include "foundation/text/text.h"
#include "media/capture/track_packet.h"
#include "media/encode/nv12_convert.h"
#include "media/encode/video_encoder.h"
#include "stream/tracks/track_source_pipeline.h"
#include "stream/worker/worker_stream.h"

namespace {

using namespace host;

constexpr int kWarmUpFrames = 30;
constexpr int kMeasuredFrames = 240;
constexpr std::int32_t kBitrate = 12000000;

std::int64_t steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The two owned monitors "0" and "1", as displays.json and the worker's display state list them.
void writeTwoMonitors() {
  SimulatedDisplays displays;
  for (int i = 0; i < 2; ++i) {
    SimulatedMonitor m = bench::patternMonitor(1920, 1080);
    m.name = "\\\\.\\DISPLAY" + std::to_string(i + 1);
    m.deviceId = "PCI\\VEN_1234&DEV_111" + std::to_string(i + 1);
    m.deviceKey = "key" + std::to_string(i);
    m.left = 1920 * i;
    m.primary = i == 0;
    m.refreshHz = 120;
    m.hostMonitor = std::to_string(i);
    displays.monitors.push_back(m);
  }
  writeSimulatedDisplays(displays);
}

DisplayState twoMonitorState() {
  DisplayState s;
  s.installed = s.deviceReady = s.activeDisplay = s.owned = 1;
  s.width = 3840;
  s.height = 1080;
  s.displayDeviceName = "\\\\.\\DISPLAY1";
  s.monitors = {DisplayMonitor{"0", "\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true},
                DisplayMonitor{"1", "\\\\.\\DISPLAY2", 1920, 0, 1920, 1080, false}};
  return s;
}

Json tracksStart() {
  return parseControlJson(
      R"({"type":"session.start","sessionId":"0f8e2a52-95b4-4b8e-9c1d-1d5d0c2e7a10","mode":"stream",)"
      R"("mediaProtocol":"tracks-v1","monitor":"all","topologyEpoch":1,"fps":60,"bitrate":)" +
      std::to_string(kBitrate) +
      R"(,"audio":false,"maxWidth":3840,"maxHeight":2160,)"
      R"("tracks":[{"id":"0","width":1920,"height":1080,"x":0,"y":0,"epoch":1},)"
      R"({"id":"1","width":1920,"height":1080,"x":1920,"y":0,"epoch":1}]})");
}

Json singleStart() {
  return parseControlJson(
      R"({"type":"session.start","mode":"stream","sessionId":"bench","width":3840,"height":1080,"fps":60,)"
      R"("bitrate":)" +
      std::to_string(kBitrate) +
      R"(,"audio":false,"captureLeft":0,"captureTop":0,"captureWidth":3840,"captureHeight":1080,)"
      R"("captureDisplays":[)"
      R"({"left":0,"top":0,"right":1920,"bottom":1080,"name":"\\\\.\\DISPLAY1","identity":"PCI\\VEN_1234&DEV_1111|key0"},)"
      R"({"left":1920,"top":0,"right":3840,"bottom":1080,"name":"\\\\.\\DISPLAY2","identity":"PCI\\VEN_1234&DEV_1112|key1"}]})");
}

struct StreamFigures {
  double windowSeconds = 0;
  double cpuSeconds = 0;
  std::vector<double> gapsMs;
  std::string failure;
};

// One stream of the worker's stream side until kMeasuredFrames frames after the warm-up; a
// frame is counted when every track (one for a single stream) delivered one more video frame.
StreamFigures runStream(bool tracks) {
  writeTwoMonitors();
  std::mutex mutex;
  std::condition_variable done;
  StreamFigures figures;
  bool finished = false;
  std::size_t counts[2] = {0, 0};
  std::size_t frames = 0;
  std::int64_t startUs = 0, lastUs = 0;
  double startCpu = 0;
  const auto onVideo = [&](std::size_t track) {
    std::lock_guard lock(mutex);
    if (finished) return;
    ++counts[track];
    const std::size_t now = tracks ? std::min(counts[0], counts[1]) : counts[0];
    if (now == frames) return;
    frames = now;
    const std::int64_t us = steadyUs();
    if (frames == static_cast<std::size_t>(kWarmUpFrames)) {
      startUs = us;
      startCpu = cpuSeconds();
    } else if (frames > static_cast<std::size_t>(kWarmUpFrames)) {
      figures.gapsMs.push_back(static_cast<double>(us - lastUs) / 1000.0);
    }
    lastUs = us;
    if (frames == static_cast<std::size_t>(kWarmUpFrames + kMeasuredFrames)) {
      figures.windowSeconds = static_cast<double>(us - startUs) / 1e6;
      figures.cpuSeconds = cpuSeconds() - startCpu;
      finished = true;
      done.notify_all();
    }
  };
  StreamAgentLink link;
  std::string status;  // the stream's last status line: why it ended
  link.showStatus = [&](const std::u16string& text) {
    std::lock_guard lock(mutex);
    status = toUtf8(text);
  };
  link.sendText = [&](const std::string& text) {
    if (text.find("\"stream.unavailable\"") == std::string::npos) return;
    std::lock_guard lock(mutex);
    figures.failure = text + (status.empty() ? "" : " (" + status + ")");
    finished = true;
    done.notify_all();
  };
  link.sendMedia = [&](std::vector<std::uint8_t> frame) {
    if (tracks) {
      TrackPacket packet;
      if (parseTrackPacketHeader(frame.data(), frame.size(), packet, true) && packet.kind == 1 && packet.track < 2)
        onVideo(packet.track);
    } else if (frame.size() > 12 && frame[0] == 1) {
      onVideo(0);
    }
  };
  link.takeKeyFrameRequest = [] { return false; };
  link.takeRecoverRequest = [] { return std::uint64_t{0}; };
  link.takeBitrateRequest = [] { return std::int32_t{0}; };
  WorkerStreamAccess access = platformWorkerStreamAccess();
  access.displayState = twoMonitorState;
  {
    WorkerStreamSide side(link, access);
    try {
      side.start(tracks ? tracksStart() : singleStart());
    } catch (const std::exception& e) {
      figures.failure = e.what();
      return figures;
    }
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, std::chrono::seconds(120), [&] { return finished; }))
      figures.failure = "too few frames in 120 s";
    finished = true;
    lock.unlock();
    side.end();
  }
  return figures;
}

void stream(benchmark::State& state, bool tracks) {
  if (!x264Available()) {
    state.SkipWithError("this build has no libx264");
    return;
  }
  for (auto _ : state) {
    const StreamFigures f = runStream(tracks);
    if (!f.failure.empty()) {
      state.SkipWithError(f.failure.c_str());
      return;
    }
    state.SetIterationTime(f.windowSeconds / kMeasuredFrames);
    std::vector<double> gaps = f.gapsMs;
    std::sort(gaps.begin(), gaps.end());
    const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(gaps.size())));
    state.counters["fps"] = kMeasuredFrames / f.windowSeconds;
    state.counters["cpu_ms"] = 1000.0 * f.cpuSeconds / kMeasuredFrames;
    state.counters["p99_gap_ms"] = gaps[std::max<std::size_t>(rank, 1) - 1];
  }
}

void Tracks(benchmark::State& state) { stream(state, true); }
void Single(benchmark::State& state) { stream(state, false); }

struct Screen : ComposedFrame {
  std::vector<std::uint8_t> bgra = std::vector<std::uint8_t>(1920 * 1080 * 4, 40);
  std::optional<std::vector<capture::PixelRect>> changedRects() override { return std::nullopt; }
  void visit(const std::vector<capture::PixelRect>& rects, const Visitor& visitor) override {
    for (const capture::PixelRect& r : rects) {
      visitor(bgra.data() + (static_cast<std::size_t>(r.top) * 1920 + r.left) * 4, 1920 * 4, r);
    }
  }
};

void Lossless(benchmark::State& state) {
  Screen screen;
  std::vector<std::uint8_t> picture(1920 * 1080 * 3 / 2, 0);
  LosslessSettings settings;
  settings.minTileAgeUs = 0;
  settings.minBatchIntervalUs = 0;
  LosslessTileSource source(1920, 1080, settings);
  std::uint64_t clock = 1;
  std::uint32_t next = 0;
  // The encoder picture shows the screen, as the capture's conversion makes it (not timed).
  const auto convert = [&] {
    for (std::size_t y = 0; y < 1080; y += 2) {
      const std::uint8_t* row = screen.bgra.data() + y * 1920 * 4;
      convertBgraRowPair(row, row + 1920 * 4, picture.data() + y * 1920, picture.data() + (y + 1) * 1920,
                         picture.data() + 1920 * 1080 + (y / 2) * 1920, 1920);
    }
  };
  convert();
  for (auto _ : state) {
    // 51 of the 510 tiles change: one pixel each, spread over the screen.
    state.PauseTiming();
    for (int i = 0; i < 51; ++i, next = (next + 11) % 510) {
      const std::size_t x = (next % 30) * 64, y = (next / 30) * 64;
      screen.bgra[(y * 1920 + x) * 4] ^= 0x20;
    }
    convert();
    state.ResumeTiming();
    clock += 16666;
    source.observeFrame(screen, clock, picture.data(), picture.size(), true);
    benchmark::DoNotOptimize(source.collect(true, true));
    source.comparePending(screen);
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(Tracks)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(Single)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(Lossless)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  return bench::runRatiosOnPrivateMachine(argc, argv, "tracks-bench",
                                          {{"Tracks", "Single", ""}, {"Tracks", "Single", "cpu_ms"}});
}
