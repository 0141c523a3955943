// Desktop capture per frame at 1920 x 1080 and 3840 x 2160, with the portable and the AVX2
// row-pair kernels, all in one run:
//   Kernel   the bare NV12 conversion of a whole frame (what the NV12 benchmark measures);
//   Copy     a plain copy of the mapped rows of a whole BGRA frame (one memcpy when the mapped
//            pitch is the row's length, as here; row by row otherwise);
//   Render   the simulated screen drawing its moving pattern (the part a real GPU does);
//   Capture  Capture::captureFrame on the simulated desktop in direct mode, one new frame each
//            call: the screen's render, the readback, the NV12 conversion and the cursor;
//   Floor    the anchor: per frame a Render, a Copy of its rows and a Kernel over the copy, on
//            buffers of the same sizes: what a capture whose readback is one plain copy of the
//            mapped rows must do at least.
// The drawing and the kernel are the same code on both sides, so Capture over Floor sets the
// capture's own work (the readback, the cursor, its bookkeeping) against one plain copy; nothing
// but that copy may stand between them. Printed after the table (bench_ratios.h): Capture /
// Floor per size and kernel, min, median and p99 over the paired repetitions (goal 1 or less).
// Linux build only (the simulated desktop); run an optimised build, pinned:
//   taskset -c 2,3 build/release/bin/bench_capture_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "simulated_bench_machine.h"
#include "foundation/platform/linux/machine/simulated_displays.h"
#include "media/capture/desktop/capture.h"
#include "media/capture/desktop/linux/simulated_desktop.h"
#include "media/encode/frame_nv12.h"
#include "media/encode/nv12_convert.h"

namespace {

host::BgraRowPairConverter kernelOf(const benchmark::State& state) {
  return state.range(2) == 0 ? &host::convertBgraRowPair : &host::convertBgraRowPairAvx2;
}

bool kernelMissing(benchmark::State& state) {
  if (state.range(2) == 1 && !host::cpuSupportsAvx2Kernel()) {
    state.SkipWithError("no AVX2 on this processor");
    return true;
  }
  return false;
}

// One frame's pictures: the screen as drawn (the mapped rows), the copy and the NV12 output.
struct Frame {
  std::int32_t width, height;
  std::int64_t pitch;
  std::vector<std::uint8_t> screen, copy, nv12;
  Frame(std::int32_t w, std::int32_t h)
      : width(w), height(h), pitch(std::int64_t{w} * 4), screen(std::size_t(w) * h * 4), copy(screen.size()),
        nv12(std::size_t(w) * h * 3 / 2) {
    std::mt19937 random(1);
    for (auto& b : screen) b = static_cast<std::uint8_t>(random());
  }
  void copyRows() {
    const auto rowBytes = static_cast<std::size_t>(width) * 4;
    if (static_cast<std::size_t>(pitch) == rowBytes) {
      std::memcpy(copy.data(), screen.data(), rowBytes * static_cast<std::size_t>(height));
      return;
    }
    for (std::int32_t y = 0; y < height; ++y) std::memcpy(copy.data() + y * pitch, screen.data() + y * pitch, rowBytes);
  }
  void convert(const std::vector<std::uint8_t>& from, host::BgraRowPairConverter kernel) {
    host::convertFrameToNv12(from.data(), pitch, width, height, nv12.data(), nv12.data() + std::size_t(width) * height,
                             width, kernel);
  }
};

std::int32_t widthOf(const benchmark::State& state) { return static_cast<std::int32_t>(state.range(0)); }
std::int32_t heightOf(const benchmark::State& state) { return static_cast<std::int32_t>(state.range(1)); }

void Kernel(benchmark::State& state) {
  if (kernelMissing(state)) return;
  Frame f(widthOf(state), heightOf(state));
  for (auto _ : state) {
    f.convert(f.screen, kernelOf(state));
    benchmark::DoNotOptimize(f.nv12.data());
  }
}

void Copy(benchmark::State& state) {
  Frame f(widthOf(state), heightOf(state));
  for (auto _ : state) {
    f.copyRows();
    benchmark::DoNotOptimize(f.copy.data());
    benchmark::ClobberMemory();
  }
}

void Render(benchmark::State& state) {
  const host::SimulatedMonitor m = bench::patternMonitor(widthOf(state), heightOf(state));
  Frame f(m.width, m.height);
  std::uint64_t now = 0;
  for (auto _ : state) {
    now += 16667;
    host::renderSimulatedPicture(m, now, f.screen.data(), f.pitch);
    benchmark::DoNotOptimize(f.screen.data());
  }
}

void Floor(benchmark::State& state) {
  if (kernelMissing(state)) return;
  const host::SimulatedMonitor m = bench::patternMonitor(widthOf(state), heightOf(state));
  Frame f(m.width, m.height);
  std::uint64_t now = 0;
  for (auto _ : state) {
    now += 16667;
    host::renderSimulatedPicture(m, now, f.screen.data(), f.pitch);
    f.copyRows();
    f.convert(f.copy, kernelOf(state));
    benchmark::DoNotOptimize(f.nv12.data());
  }
}

// A direct-mode capture of one pattern monitor with a colour cursor on it; null (the state
// skipped) when the capture is not in direct mode.
std::unique_ptr<host::Capture> directCapture(benchmark::State& state) {
  const std::int32_t w = widthOf(state), h = heightOf(state);
  host::SimulatedDisplays displays;
  displays.monitors.push_back(bench::patternMonitor(w, h));
  host::SimulatedCursor cursor;
  cursor.x = w / 2;
  cursor.y = h / 2;
  cursor.handle = 1;
  host::SimulatedCursorShape shape;
  shape.kind = host::SimulatedCursorKind::Color;
  shape.width = shape.height = 32;
  shape.mask.assign(host::simulatedCursorMaskBytes(shape.kind, 32, 32), 0);
  shape.color.assign(host::simulatedCursorColorBytes(shape.kind, 32, 32), 200);
  cursor.shape = shape;
  displays.cursor = cursor;
  // A frame clock that moves one frame per call: every capture brings a new frame.
  auto now = std::make_shared<std::uint64_t>(0);
  auto desktop = host::makeSimulatedDesktop([displays] { return displays; }, [now] { return *now += 16667; },
                                            kernelOf(state));
  auto capture = std::make_unique<host::Capture>(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                                 host::capture::PixelRect{0, 0, w, h}, nullptr, desktop);
  if (!capture->directMode()) {
    state.SkipWithError("the capture is not in direct mode");
    return nullptr;
  }
  // The first frame allocates the monitor's frame and readback buffers: not part of a frame's cost.
  capture->captureFrame();
  return capture;
}

void Capture(benchmark::State& state) {
  if (kernelMissing(state)) return;
  const std::unique_ptr<host::Capture> capture = directCapture(state);
  if (!capture) return;
  for (auto _ : state) benchmark::DoNotOptimize(capture->captureFrame().data());
}

#define SIZES ->Args({1920, 1080, 0})->Args({1920, 1080, 1})->Args({3840, 2160, 0})->Args({3840, 2160, 1})
BENCHMARK(Kernel) SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(Copy)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(Render)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(Floor) SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(Capture) SIZES->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<bench::RatioPair> pairs;
  for (const char* size : {"1920/1080", "3840/2160"}) {
    for (const char* kernel : {"/0", "/1"})
      pairs.push_back({std::string("Capture/") + size + kernel, std::string("Floor/") + size + kernel, ""});
  }
  return bench::runRatiosOnPrivateMachine(argc, argv, "capture-bench", std::move(pairs));
}
