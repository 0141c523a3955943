// Tracks mode against one single stream of the same pixels, and the lossless tile work:
//   Tracks      two tracks of 1920 x 1080, each its own picture (a moving bar), through the
//               track pipeline: capture stand-in, x264, packet gate; track 1 on its helper;
//   Single      one track of 3840 x 1080 (the same pixels in one picture) through the same
//               pipeline;
//   Lossless    one 1920 x 1080 tile source with 10 % of its tiles changing every frame:
//               observe, collect and compare, as a track's lossless helper runs them.
// Reports frames per second (one step is one frame of every track) and host milliseconds per
// frame. For the two-core figure run it on two cores:
//   taskset -c 0,1 build/release/bin/bench_tracks_bench
// Run a Release build configured by hand for meaningful times (scripts/test's build/plain is
// unoptimised).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "media/capture/tracks/track_source_pipeline.h"
#include "media/encode/nv12_convert.h"

namespace {

using namespace host;

class BarCapture : public TrackCapture {
 public:
  BarCapture(std::uint32_t w, std::uint32_t h, std::uint8_t level) : w_(w), h_(h), level_(level) {
    nv12_.assign(std::size_t{w} * h * 3 / 2, 128);
  }
  CapturedTrackFrame capture() override {
    const std::uint32_t bar = (frame_++ * 16) % w_;
    for (std::uint32_t y = 0; y < h_; ++y) {
      std::uint8_t* row = nv12_.data() + std::size_t{y} * w_;
      std::memset(row, level_, w_);
      std::memset(row + bar, 235, std::min<std::uint32_t>(32, w_ - bar));
    }
    return {&nv12_, true, 0, 0, std::nullopt};
  }
  ComposedFrame* composedFrame() override { return nullptr; }
  void* frameEvent() override { return nullptr; }
  std::optional<std::uint64_t> adapterLuid() override { return std::nullopt; }
  void setMeasureReadback(bool) override {}
  void setCursorEnabled(bool) override {}
  cursor::Observation cursorObservation() override { return {}; }
  std::string backendName() override { return "gdi"; }

 private:
  std::uint32_t w_, h_;
  std::uint8_t level_;
  std::uint32_t frame_ = 0;
  std::vector<std::uint8_t> nv12_;
};

std::vector<CaptureMonitor> monitorsOf(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes) {
  std::vector<CaptureMonitor> monitors;
  std::int32_t left = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto w = static_cast<std::int32_t>(sizes[i].first), h = static_cast<std::int32_t>(sizes[i].second);
    monitors.push_back({u"\\\\.\\DISPLAY" + std::u16string(1, static_cast<char16_t>(u'3' + i)),
                        u"ID|key" + std::u16string(1, static_cast<char16_t>(u'3' + i)), {left, 0, left + w, h}, i == 0});
    left += w;
  }
  return monitors;
}

void runPipeline(benchmark::State& state, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes) {
  const std::vector<CaptureMonitor> monitors = monitorsOf(sizes);
  TrackSourcePlan plan;
  plan.sessionId = "0f8e2a52-95b4-4b8e-9c1d-1d5d0c2e7a10";
  plan.topologyEpoch = 1;
  plan.fps = 60;
  plan.bitrate = 20000000;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    PlannedTrack t;
    const auto w = static_cast<std::uint32_t>(monitors[i].rect.width());
    const auto h = static_cast<std::uint32_t>(monitors[i].rect.height());
    t.geometry = {static_cast<std::uint8_t>(i), 1, w, h, w, h, monitors[i].rect.left, 0, i == 0};
    t.selection.area = monitors[i].rect;
    t.selection.monitors = {monitors[i]};
    t.bitrate = plan.bitrate / static_cast<std::int32_t>(monitors.size());
    plan.tracks.push_back(t);
  }
  plan.captureArea = {0, 0, monitors.back().rect.right, monitors.back().rect.bottom};
  TrackPipelineAccess access = trackPipelineDefaults();
  access.encoderBackends.cpuTestConfiguration = [] { return std::uint8_t{1}; };
  access.requireMemory = {};
  const auto start = std::chrono::steady_clock::now();
  TrackSourcePipeline pipeline(
      plan, false,
      [start] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count() + 1);
      },
      [monitors] { return monitors; },
      [](const OwnedTrackSource& t) -> std::unique_ptr<TrackCapture> {
        return std::make_unique<BarCapture>(t.geometry.width, t.geometry.height, t.geometry.id == 0 ? 60 : 180);
      },
      [monitors](const std::u16string& name) -> std::optional<capture::PixelRect> {
        for (const CaptureMonitor& m : monitors) {
          if (m.name == name) return m.rect;
        }
        return std::nullopt;
      },
      access);
  for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(pipeline.step());
  for (auto _ : state) benchmark::DoNotOptimize(pipeline.step());
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Tracks(benchmark::State& state) { runPipeline(state, {{1920, 1080}, {1920, 1080}}); }
void Single(benchmark::State& state) { runPipeline(state, {{3840, 1080}}); }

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

BENCHMARK(Tracks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(Single)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(Lossless)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
