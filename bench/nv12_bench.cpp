// BGRA to NV12 conversion of whole frames at 1080p and 2160p, as the product converts them:
// convertFrameToNv12 with the row-pair converter the runtime dispatch chose for this processor
// (the label names it), and each converter called directly (portable, AVX2).
//
// Anchor, in the same run on the same buffers: libyuv's ARGBToNV12 (libyuv's "ARGB" is B, G, R,
// A in memory; the same BT.601 limited-range conversion). Printed after the table
// (bench_ratios.h): each of the three over libyuv's time per frame at the same size, min, median
// and p99 over the paired repetitions, under the processor's model and the load average the run
// met. Without libyuv (not found at configure time) the ratios read "not measured". Goal: the
// product at most 1.0x libyuv at every size.
//
// Figures mean something only from an optimised build without sanitizers, pinned:
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVANE_BENCH=ON
//   cmake --build build/release --target bench_nv12_bench
//   taskset -c 2,3 build/release/bin/bench_nv12_bench
#include <benchmark/benchmark.h>

#include "bench_ratios.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "media/encode/frame_nv12.h"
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
  std::uint8_t* luma() { return nv12.data(); }
  std::uint8_t* chroma() { return nv12.data() + std::size_t(width) * height; }
};

void convertWith(host::BgraRowPairConverter convert, Buffers& b) {
  const std::size_t stride = std::size_t(b.width) * 4;
  for (int r = 0; r < b.height; r += 2) {
    const std::uint8_t* s0 = b.bgra.data() + stride * r;
    convert(s0, s0 + stride, b.luma() + std::size_t(b.width) * r, b.luma() + std::size_t(b.width) * (r + 1),
            b.chroma() + std::size_t(b.width) * (r / 2), b.width);
  }
}

template <typename Convert>
void run(benchmark::State& state, Convert convert) {
  Buffers b(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    convert(b);
    benchmark::DoNotOptimize(b.nv12.data());
    benchmark::ClobberMemory();
  }
}

void Product(benchmark::State& state) {
  state.SetLabel(host::selectedBgraRowPairConverter() == &host::convertBgraRowPairAvx2 ? "dispatch: AVX2"
                                                                                       : "dispatch: portable");
  run(state, [](Buffers& b) {
    host::convertFrameToNv12(b.bgra.data(), std::int64_t{b.width} * 4, b.width, b.height, b.luma(), b.chroma(),
                             b.width);
  });
}

void Portable(benchmark::State& state) {
  run(state, [](Buffers& b) { convertWith(&host::convertBgraRowPair, b); });
}

void Avx2(benchmark::State& state) {
  if (!host::cpuSupportsAvx2Kernel()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  run(state, [](Buffers& b) { convertWith(&host::convertBgraRowPairAvx2, b); });
}

#ifdef ZORVANE_HAVE_LIBYUV
void Libyuv(benchmark::State& state) {
  run(state, [](Buffers& b) {
    libyuv::ARGBToNV12(b.bgra.data(), b.width * 4, b.luma(), b.width, b.chroma(), b.width, b.width, b.height);
  });
}
#endif

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
}

BENCHMARK(Product)->Apply(sizes);
BENCHMARK(Portable)->Apply(sizes);
BENCHMARK(Avx2)->Apply(sizes);
#ifdef ZORVANE_HAVE_LIBYUV
BENCHMARK(Libyuv)->Apply(sizes);
#endif

}  // namespace

int main(int argc, char** argv) {
  std::vector<bench::RatioPair> pairs;
  for (const char* size : {"1920/1080", "3840/2160"}) {
    for (const char* converter : {"Product", "Portable", "Avx2"})
      pairs.push_back({std::string(converter) + "/" + size, std::string("Libyuv/") + size, ""});
  }
  return bench::runWithRatios(argc, argv, std::move(pairs));
}
