// Desktop capture per frame at 1920 x 1080 and 3840 x 2160, with the portable and the AVX2
// row-pair kernels, all in one run:
//   Kernel   the bare NV12 conversion of a whole frame (what the NV12 benchmark measures);
//   Copy     one copy of a whole BGRA frame;
//   Render   the simulated screen drawing its moving pattern (the part a real GPU does);
//   Capture  Capture::captureFrame on the simulated desktop in direct mode, one new frame each
//            call: the screen's render, the readback copy, the NV12 conversion and the cursor.
// The capture's own cost, Capture - Render - Kernel, should stay within about one Copy: the
// readback of each monitor frame is the only copy the direct path makes.
// Linux build only (the simulated desktop); run a Release build for meaningful times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "simulated_bench_machine.h"
#include "foundation/platform/linux/simulated_displays.h"
#include "media/capture/desktop/capture.h"
#include "media/capture/desktop/linux/simulated_desktop.h"
#include "media/encode/frame_nv12.h"
#include "media/encode/nv12_convert.h"

namespace {

// The machine is shared: the fastest repetition is the fairest comparison.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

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

void Kernel(benchmark::State& state) {
  if (kernelMissing(state)) return;
  const auto w = static_cast<int>(state.range(0));
  const auto h = static_cast<int>(state.range(1));
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4), nv12(static_cast<std::size_t>(w) * h * 3 / 2);
  std::mt19937 random(1);
  for (auto& b : bgra) b = static_cast<std::uint8_t>(random());
  for (auto _ : state) {
    host::convertFrameToNv12(bgra.data(), w * 4, w, h, nv12.data(), nv12.data() + static_cast<std::size_t>(w) * h, w,
                             kernelOf(state));
    benchmark::DoNotOptimize(nv12.data());
  }
}

void Copy(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * static_cast<std::size_t>(state.range(1)) * 4;
  std::vector<std::uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
  }
}

void Render(benchmark::State& state) {
  const host::SimulatedMonitor m =
      bench::patternMonitor(static_cast<std::int32_t>(state.range(0)), static_cast<std::int32_t>(state.range(1)));
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(m.width) * m.height * 4);
  std::uint64_t now = 0;
  for (auto _ : state) {
    now += 16667;
    host::renderSimulatedPicture(m, now, frame.data(), static_cast<std::int64_t>(m.width) * 4);
    benchmark::DoNotOptimize(frame.data());
  }
}

void Capture(benchmark::State& state) {
  if (kernelMissing(state)) return;
  const auto w = static_cast<std::int32_t>(state.range(0));
  const auto h = static_cast<std::int32_t>(state.range(1));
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
  auto desktop = host::makeSimulatedDesktop([displays] { return displays; },
                                            [now] { return *now += 16667; }, kernelOf(state));
  host::Capture capture(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), host::capture::PixelRect{0, 0, w, h},
                        nullptr, desktop);
  if (!capture.directMode()) {
    state.SkipWithError("the capture is not in direct mode");
    return;
  }
  // The first frame allocates the monitor's frame and readback buffers: not part of a frame's cost.
  capture.captureFrame();
  for (auto _ : state) benchmark::DoNotOptimize(capture.captureFrame().data());
}

#define SIZES ->Args({1920, 1080, 0})->Args({1920, 1080, 1})->Args({3840, 2160, 0})->Args({3840, 2160, 1})
BENCHMARK(Kernel) SIZES->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(Copy)->Args({1920, 1080})->Args({3840, 2160})->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(Render)->Args({1920, 1080})->Args({3840, 2160})->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(Capture) SIZES->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::runOnPrivateMachine(argc, argv, "capture-bench"); }
