// x264 through the encoder owner at stream settings (60 fps) on the self-test's synthetic moving
// picture: encoded frames per second and the per-frame encode latency (median and p99).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "media/capture/frame_nv12.h"
#include "media/capture/video_encoder.h"
#include "media/encode/x264_encoder.h"

namespace {

// The self-test's picture, drawn at any size: a scrolling gradient and a 64-pixel checkerboard
// that flips every 10 frames.
std::vector<std::uint8_t> syntheticNv12(int w, int h, std::uint32_t i) {
  std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &bgra[(std::size_t(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>((3 * i + x) % 256);
      p[1] = static_cast<std::uint8_t>((2 * i + y) % 256);
      p[2] = ((i / 10 + y / 64 + x / 64) % 2) != 0 ? 230 : 30;
      p[3] = 255;
    }
  }
  std::vector<std::uint8_t> nv12(std::size_t(w) * h * 3 / 2);
  host::convertFrameToNv12(bgra.data(), w * 4, w, h, nv12.data(), nv12.data() + std::size_t(w) * h, w);
  return nv12;
}

void X264Stream(benchmark::State& state) {
  if (!host::x264Available()) {
    state.SkipWithError("this build has no libx264");
    return;
  }
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int bitrate = static_cast<int>(state.range(2));
  std::vector<std::vector<std::uint8_t>> pictures;
  for (std::uint32_t i = 0; i < 120; ++i) pictures.push_back(syntheticNv12(w, h, i));

  host::VideoEncoder encoder(w, h, 60, bitrate, host::EncoderTuning{}, 1);
  std::vector<double> latencies;
  std::uint64_t bytes = 0, index = 0;
  const host::VideoEncoder::Sink sink = [&](host::Frame&& f) { bytes += f.bytes.size(); };
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    encoder.encode(pictures[index % pictures.size()].data(), index * 1000000 / 60, sink);
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ++index;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double p) {
    return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
  };
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["median_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["kbit_per_s"] = static_cast<double>(bytes) * 8 / 1000 / (static_cast<double>(index) / 60);
}

BENCHMARK(X264Stream)
    ->Args({1280, 720, 6000000})
    ->Args({1920, 1080, 8000000})
    ->Iterations(600)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
