// The desktop-sound path's cost per 10 ms of sound, median and 99th percentile:
//   - BM_OpusEncodePacket: one Opus packet (480 stereo frames of a 1 kHz tone, 128 kbit/s,
//     restricted low delay), set against BM_PcmFramePacket, packing the same 10 ms as a raw
//     PCM media frame (what the path costs without Opus);
//   - BM_AudioPathLatency: the time the capture loop adds between a packet leaving the endpoint
//     (GetBuffer) and its media frame reaching the sink, for a 48 kHz stereo float device and a
//     44.1 kHz 5.1 device (down-mix and resampler), each with Opus and with raw PCM. The
//     endpoint is scripted, so the figure is the host's own work, not the device's period.
// Counters median_us and p99_us are per packet; the four path variants run in one program.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/release --target bench_audio_bench && build/release/bin/bench_audio_bench
// Printed in one run (bench_ratios.h): the Opus packet's median and p99 over BM_RawOpusPacket,
// libopus called directly with the encoder's settings on the same tone.
#include <benchmark/benchmark.h>

#include "bench_ratios.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "media/capture/audio/loopback_audio.h"
#include "media/frame/media_frame.h"
#include "media/capture/audio/opus_audio_encoder.h"

#ifdef ZORVANE_HAVE_OPUS
#include <opus.h>
#endif

namespace {

using namespace host;
using Clock = std::chrono::steady_clock;

void report(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

std::vector<std::uint8_t> tonePcm(std::size_t frames, std::size_t first) {
  std::vector<std::uint8_t> pcm(frames * 4);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto s = static_cast<std::int16_t>(16000 * std::sin(2 * 3.14159265358979 * 1000 * (first + i) / 48000.0));
    pcm[i * 4] = pcm[i * 4 + 2] = static_cast<std::uint8_t>(s & 0xFF);
    pcm[i * 4 + 1] = pcm[i * 4 + 3] = static_cast<std::uint8_t>((s >> 8) & 0xFF);
  }
  return pcm;
}

void BM_OpusEncodePacket(benchmark::State& state) {
  OpusAudioEncoder opus = createOpusEncoder();
  if (!opus.ok) {
    state.SkipWithError("no libopus in this build");
    return;
  }
  std::vector<double> us;
  std::size_t first = 0;
  std::size_t packets = 0;
  const auto sink = [&packets](std::vector<std::uint8_t>) { ++packets; };
  for (auto _ : state) {
    const std::vector<std::uint8_t> pcm = tonePcm(480, first);
    first += 480;
    const auto start = Clock::now();
    opus.push(first * 1000000 / 48000, pcm.data(), pcm.size(), sink);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  benchmark::DoNotOptimize(packets);
  report(state, std::move(us));
}
BENCHMARK(BM_OpusEncodePacket);

// The anchor: libopus alone with the encoder's settings, on the same 10 ms of the same tone.
void BM_RawOpusPacket(benchmark::State& state) {
#ifndef ZORVANE_HAVE_OPUS
  state.SkipWithError("no libopus in this build");
#else
  int error = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  if (encoder == nullptr || error != OPUS_OK || opus_encoder_ctl(encoder, OPUS_SET_BITRATE(128000)) != OPUS_OK ||
      opus_encoder_ctl(encoder, OPUS_SET_VBR(1)) != OPUS_OK || opus_encoder_ctl(encoder, OPUS_SET_DTX(0)) != OPUS_OK ||
      opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(0)) != OPUS_OK) {
    if (encoder != nullptr) opus_encoder_destroy(encoder);
    state.SkipWithError("libopus refused the settings");
    return;
  }
  std::vector<double> us;
  std::size_t first = 0;
  std::uint8_t packet[1500];
  for (auto _ : state) {
    const std::vector<std::uint8_t> pcm = tonePcm(480, first);
    first += 480;
    const auto start = Clock::now();
    std::int16_t samples[960];
    std::memcpy(samples, pcm.data(), sizeof samples);
    const opus_int32 size = opus_encode(encoder, samples, 480, packet, sizeof packet);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    benchmark::DoNotOptimize(size);
  }
  opus_encoder_destroy(encoder);
  report(state, std::move(us));
#endif
}
BENCHMARK(BM_RawOpusPacket);

void BM_PcmFramePacket(benchmark::State& state) {
  std::vector<double> us;
  std::size_t first = 0;
  for (auto _ : state) {
    const std::vector<std::uint8_t> pcm = tonePcm(480, first);
    first += 480;
    const auto start = Clock::now();
    std::vector<std::uint8_t> frame = packMediaFrame(2, first, pcm.data(), pcm.size(), false, false);
    benchmark::DoNotOptimize(frame.data());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, std::move(us));
}
BENCHMARK(BM_PcmFramePacket);

// An endpoint that always has one 10 ms packet of float samples, noting when it handed it out.
struct ReadyEndpoint : LoopbackEndpoint {
  std::uint16_t channels;
  std::uint32_t rate;
  std::vector<float> samples;
  Clock::time_point handedOut;
  ReadyEndpoint(std::uint16_t c, std::uint32_t r) : channels(c), rate(r), samples(static_cast<std::size_t>(r / 100) * c) {
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<float>(0.4 * std::sin(2 * 3.14159265358979 * 1000 * (i / c) / r));
  }
  LoopbackMixFormat mixFormat() override {
    LoopbackMixFormat f;
    f.formatTag = kWaveFormatIeeeFloat;
    f.channels = channels;
    f.sampleRate = rate;
    f.bitsPerSample = 32;
    return f;
  }
  void initialize() override {}
  void start() override {}
  void stop() override {}
  std::uint32_t nextPacketSize() override { return rate / 100; }
  LoopbackPacket getBuffer() override {
    handedOut = Clock::now();
    return {reinterpret_cast<const std::uint8_t*>(samples.data()), rate / 100, 0, 0};
  }
  void releaseBuffer(std::uint32_t) override {}
};

void BM_AudioPathLatency(benchmark::State& state) {
  const auto channels = static_cast<std::uint16_t>(state.range(0));
  const auto rate = static_cast<std::uint32_t>(state.range(1));
  const bool withOpus = state.range(2) != 0;
  OpusAudioEncoder opus = createOpusEncoder();
  if (withOpus && !opus.ok) {
    state.SkipWithError("no libopus in this build");
    return;
  }
  auto endpointOwner = std::make_unique<ReadyEndpoint>(channels, rate);
  ReadyEndpoint* endpoint = endpointOwner.get();
  LoopbackAudioAccess access;
  access.steadyNs = [] { return Clock::now().time_since_epoch().count(); };
  access.sleepMs = [](std::uint32_t) {};
  access.defaultRenderEndpoint = [&endpointOwner]() -> std::unique_ptr<LoopbackEndpoint> {
    return std::move(endpointOwner);
  };
  std::unique_ptr<LoopbackAudio> audio = openLoopbackAudio(access);
  std::vector<double> us;
  for (auto _ : state) {
    // One capture pass per iteration: the sink stops the loop after the first frame it gets.
    std::atomic<bool> stop{false};
    const auto sink = [&](std::vector<std::uint8_t>) {
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - endpoint->handedOut).count());
      stop = true;
    };
    captureLoopbackAudio(*audio, stop, 0, sink, nullptr, withOpus ? &opus : nullptr);
  }
  report(state, std::move(us));
}
BENCHMARK(BM_AudioPathLatency)
    ->ArgNames({"channels", "rate", "opus"})
    ->Args({2, 48000, 1})
    ->Args({2, 48000, 0})
    ->Args({6, 44100, 1})
    ->Args({6, 44100, 0});

}  // namespace

int main(int argc, char** argv) {
  return bench::runWithRatios(argc, argv, {
      {"BM_OpusEncodePacket", "BM_RawOpusPacket", "median_us"},
      {"BM_OpusEncodePacket", "BM_RawOpusPacket", "p99_us"},
  });
}
