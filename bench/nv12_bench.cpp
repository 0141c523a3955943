// BGRA to NV12 conversion of whole frames: the portable and the AVX2 row-pair converters against
// libyuv's ARGBToNV12 (the same BT.601 limited-range conversion) on the same buffers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "media/encode/nv12_convert.h"

#ifdef ZORVANE_HAVE_LIBYUV
#include <libyuv/convert_from_argb.h>
#endif

namespace {

struct Buffers {
  int width, height;
  std::vector<std::uint8_t> bgra, nv12;
  Buffers(int w, int h) : width(w), height(h), bgra(std::size_t(w) * h * 4), nv12(std::size_t(w) * h * 3 / 2) {
    std::mt19937 random(1);
    for (auto& b : bgra) b = static_cast<std::uint8_t>(random());
  }
};

void convertFrame(host::BgraRowPairConverter convert, Buffers& b) {
  const std::size_t stride = std::size_t(b.width) * 4;
  std::uint8_t* luma = b.nv12.data();
  std::uint8_t* chroma = luma + std::size_t(b.width) * b.height;
  for (int r = 0; r < b.height; r += 2) {
    const std::uint8_t* s0 = b.bgra.data() + stride * r;
    convert(s0, s0 + stride, luma + std::size_t(b.width) * r, luma + std::size_t(b.width) * (r + 1),
            chroma + std::size_t(b.width) * (r / 2), b.width);
  }
}

// The machine is shared: the fastest repetition is the fairest comparison.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void report(benchmark::State& state) {
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}

void Portable(benchmark::State& state) {
  Buffers b(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    convertFrame(&host::convertBgraRowPair, b);
    benchmark::DoNotOptimize(b.nv12.data());
  }
  report(state);
}

void Avx2(benchmark::State& state) {
  if (!host::cpuSupportsAvx2Kernel()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  Buffers b(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    convertFrame(&host::convertBgraRowPairAvx2, b);
    benchmark::DoNotOptimize(b.nv12.data());
  }
  report(state);
}

#ifdef ZORVANE_HAVE_LIBYUV
void Libyuv(benchmark::State& state) {
  Buffers b(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    libyuv::ARGBToNV12(b.bgra.data(), b.width * 4, b.nv12.data(), b.width,
                       b.nv12.data() + std::size_t(b.width) * b.height, b.width, b.width, b.height);
    benchmark::DoNotOptimize(b.nv12.data());
  }
  report(state);
}
BENCHMARK(Libyuv)->Args({1920, 1080})->Args({3840, 2160})->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(Portable)->Args({1920, 1080})->Args({3840, 2160})->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(Avx2)->Args({1920, 1080})->Args({3840, 2160})->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
