// x264 through the encoder owner at stream settings (60 fps) on the self-test's synthetic moving
// picture: encoded frames per second and the per-frame encode latency (median and p99).
//
// X264AgainstRaw: the x264 backend beside libx264 called directly with the parameters the backend
// opened, on the same pictures, frame-interleaved in one process (backend, then raw, per picture)
// at 1920x1080, 60 fps, 8 Mbit/s with 8 and 2 encoder threads, on a moving picture (every
// macroblock changes) and a mostly static one (a 96x96 square moves over a still desktop). It
// reports both median and mean encode times and the backend's overhead in percent of raw x264
// (goal: within 5 %); a negative overhead means the unchanged-macroblock map saved x264 work.
// Which of the two goes first is drawn per picture (fixed seed), so neither always meets the
// other's warm caches, and the run is cut into 5 repetitions: ratio_min and ratio_median are the
// backend/raw mean-time ratios over them, overhead_pct the whole run's.
// The backend is called as the stream worker calls it for a picture in memory: comparePicture
// (the frame policy's question), then encodePicture, both timed.
// The backend gets each picture as the capture hands it over: in a buffer it may keep (lend),
// filled before the timed call as the capture's conversion fills it. picture 0 is the mostly
// static one, 1 the moving one, 2 the mostly static one with the square's old and new places as
// its change areas (as a capture that knows them says), 3 the moving one from a buffer the
// backend may not keep, so that it copies the changes.
//
// NotLentChanges: the part of that not-lent path that raw x264 has no share in, alone and
// without x264's noise: the change map of picture 3 (every macroblock changes, so the kept
// picture is rewritten whole) by markUnchangedMacroblocks at 1920x1080, beside its anchor, one
// memcpy of the same picture into a buffer of the same size (the least a kept copy costs),
// picture by picture in a drawn order; ratio_min and ratio_median over 5 repetitions as above,
// and the lent path's map alone (findUnchangedMacroblocks) over the same anchor as
// lent_ratio_median.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "media/encode/frame_nv12.h"
#include "media/encode/video_encoder.h"
#include "media/encode/x264_encoder.h"

#ifdef ZORVANE_HAVE_X264
extern "C" {
#include <x264.h>
}
#endif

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

// A still desktop (window-like panels and text-like stripes) with a 96x96 square that moves 8
// pixels a frame: about 1 % of the macroblocks change.
std::vector<std::uint8_t> mostlyStaticNv12(int w, int h, std::uint32_t i) {
  std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4);
  const int squareX = static_cast<int>((i * 8) % static_cast<std::uint32_t>(w - 96));
  const int squareY = h / 3;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &bgra[(std::size_t(y) * w + x) * 4];
      const bool panel = (x / 480 + y / 270) % 2 == 0;
      const bool text = (y % 18) < 10 && ((x * 7 + y * 3) % 11) < 4;
      std::uint8_t v = panel ? 235 : 200;
      if (text) v = 40;
      p[0] = v;
      p[1] = static_cast<std::uint8_t>(v - (panel ? 10 : 0));
      p[2] = v;
      if (x >= squareX && x < squareX + 96 && y >= squareY && y < squareY + 96) {
        p[0] = 200;
        p[1] = 60;
        p[2] = 20;
      }
      p[3] = 255;
    }
  }
  std::vector<std::uint8_t> nv12(std::size_t(w) * h * 3 / 2);
  host::convertFrameToNv12(bgra.data(), w * 4, w, h, nv12.data(), nv12.data() + std::size_t(w) * h, w);
  return nv12;
}

#ifdef ZORVANE_HAVE_X264
void X264AgainstRaw(benchmark::State& state) {
  const int w = 1920, h = 1080;
  const bool moving = state.range(0) == 1 || state.range(0) == 3;
  const bool withAreas = state.range(0) == 2;
  const bool lending = state.range(0) != 3;
  host::X264Settings settings = host::defaultX264Settings();
  settings.threads = static_cast<std::uint32_t>(state.range(1));
  std::vector<std::vector<std::uint8_t>> pictures;
  for (std::uint32_t i = 0; i < 60; ++i) {
    pictures.push_back(moving ? syntheticNv12(w, h, i) : mostlyStaticNv12(w, h, i));
  }

  host::X264Encoder backend(w, h, 60, 8000000, settings);
  x264_param_t param;
  backend.x264Parameters(param);
  x264_t* raw = x264_encoder_open(&param);
  if (raw == nullptr) {
    state.SkipWithError("x264_encoder_open refused the backend's parameters");
    return;
  }
  std::uint64_t lastSequence = 0;
  std::vector<std::uint8_t> lent(pictures[0].size());
  std::vector<double> backendMs, rawMs;
  std::vector<host::Frame> frames;
  std::uint64_t index = 0;
  std::mt19937 order(12345);
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const std::vector<std::uint8_t>& nv12 = pictures[index % pictures.size()];
    const std::uint64_t pts = index * 1000000 / 60;
    frames.clear();
    if (lending) std::copy(nv12.begin(), nv12.end(), lent.begin());
    const bool rawFirst = (order() & 1) != 0;
    const auto encodeRaw = [&] {
      x264_picture_t in, out;
      x264_picture_init(&in);
      in.img.i_csp = X264_CSP_NV12;
      in.img.i_plane = 2;
      in.img.plane[0] = const_cast<std::uint8_t*>(nv12.data());
      in.img.i_stride[0] = w;
      in.img.plane[1] = const_cast<std::uint8_t*>(nv12.data() + std::size_t(w) * h);
      in.img.i_stride[1] = w;
      in.i_pts = static_cast<std::int64_t>(pts);
      x264_nal_t* nals = nullptr;
      int nalCount = 0;
      const auto rawStart = Clock::now();
      const int size = x264_encoder_encode(raw, &nals, &nalCount, &in, &out);
      rawMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - rawStart).count());
      benchmark::DoNotOptimize(nals);
      return size > 0;
    };
    if (rawFirst && !encodeRaw()) {
      state.SkipWithError("raw x264 produced no frame");
      break;
    }
    auto start = Clock::now();
    host::EncoderPicture picture;
    picture.bytes = lending ? lent.data() : nv12.data();
    picture.lend = lending ? &lent : nullptr;
    picture.sequence = host::nextEncoderPictureSequence();
    if (withAreas && index % pictures.size() != 0) {  // the square's old and new places
      const std::int32_t x = static_cast<std::int32_t>(((index % pictures.size()) * 8) % (w - 96));
      picture.changedSince = lastSequence;
      picture.changedAreas = {{x - 8, h / 3, x + 96, h / 3 + 96}};
    }
    lastSequence = picture.sequence;
    backend.comparePicture(picture);
    backend.encodePicture(picture, pts, frames);
    backendMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

    if (!rawFirst && !encodeRaw()) {
      state.SkipWithError("raw x264 produced no frame");
      break;
    }
    ++index;
  }
  x264_encoder_close(raw);
  if (backendMs.empty() || rawMs.size() != backendMs.size()) return;
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
  };
  state.counters["backend_median_ms"] = median(backendMs);
  state.counters["raw_median_ms"] = median(rawMs);
  state.counters["backend_mean_ms"] = mean(backendMs);
  state.counters["raw_mean_ms"] = mean(rawMs);
  state.counters["overhead_pct"] = (mean(backendMs) / mean(rawMs) - 1.0) * 100.0;
  constexpr std::size_t kRepetitions = 5;
  std::vector<double> ratios;
  const std::size_t per = backendMs.size() / kRepetitions;
  for (std::size_t r = 0; per > 0 && r < kRepetitions; ++r) {
    const std::vector<double> b(backendMs.begin() + r * per, backendMs.begin() + (r + 1) * per);
    const std::vector<double> a(rawMs.begin() + r * per, rawMs.begin() + (r + 1) * per);
    ratios.push_back(mean(b) / mean(a));
  }
  if (!ratios.empty()) {
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_median"] = median(ratios);
  }
}

void NotLentChanges(benchmark::State& state) {
  const int w = 1920, h = 1080;
  std::vector<std::vector<std::uint8_t>> pictures;
  for (std::uint32_t i = 0; i < 60; ++i) pictures.push_back(syntheticNv12(w, h, i));
  std::vector<std::uint8_t> kept = pictures.back(), copied = pictures.back();
  std::vector<std::uint8_t> marks(((w + 15) / 16) * ((h + 15) / 16));
  std::vector<double> markMs, lentMs, copyMs;
  std::mt19937 order(54321);
  using Clock = std::chrono::steady_clock;
  std::uint64_t index = 0;
  for (auto _ : state) {
    const std::vector<std::uint8_t>& nv12 = pictures[index % pictures.size()];
    const std::vector<std::uint8_t>& before = pictures[(index + pictures.size() - 1) % pictures.size()];
    const auto timeMark = [&] {
      const auto start = Clock::now();
      host::markUnchangedMacroblocks(nv12.data(), kept.data(), marks.data(), w, h);
      markMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    };
    const auto timeCopy = [&] {
      const auto start = Clock::now();
      std::memcpy(copied.data(), nv12.data(), nv12.size());
      copyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      benchmark::DoNotOptimize(copied.data());
    };
    const auto timeLent = [&] {
      const auto start = Clock::now();
      host::findUnchangedMacroblocks(nv12.data(), before.data(), marks.data(), w, h, nullptr);
      lentMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    };
    if ((order() & 1) != 0) {
      timeCopy();
      timeMark();
    } else {
      timeMark();
      timeCopy();
    }
    timeLent();
    ++index;
  }
  const auto mean = [](const std::vector<double>& v, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += v[i];
    return sum / static_cast<double>(to - from);
  };
  constexpr std::size_t kRepetitions = 5;
  const std::size_t per = markMs.size() / kRepetitions;
  if (per == 0) return;
  std::vector<double> ratios, lentRatios;
  for (std::size_t r = 0; r < kRepetitions; ++r) {
    const double copy = mean(copyMs, r * per, (r + 1) * per);
    ratios.push_back(mean(markMs, r * per, (r + 1) * per) / copy);
    lentRatios.push_back(mean(lentMs, r * per, (r + 1) * per) / copy);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(lentRatios.begin(), lentRatios.end());
  state.counters["mark_mean_ms"] = mean(markMs, 0, markMs.size());
  state.counters["copy_mean_ms"] = mean(copyMs, 0, copyMs.size());
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["lent_ratio_median"] = lentRatios[lentRatios.size() / 2];
}
BENCHMARK(NotLentChanges)->Iterations(1200)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(X264AgainstRaw)
    ->ArgNames({"picture", "threads"})
    ->Args({1, 8})
    ->Args({0, 8})
    ->Args({2, 8})
    ->Args({3, 8})
    ->Args({1, 2})
    ->Args({0, 2})
    ->Args({2, 2})
    ->Args({3, 2})
    ->Iterations(600)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(X264Stream)
    ->Args({1280, 720, 6000000})
    ->Args({1920, 1080, 8000000})
    ->Iterations(600)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
