// The loopback capture's conversion, resampler and loop, against a scripted endpoint and clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>

#include "foundation/platform/hresult_check.h"
#include "media/capture/audio/audio_stats.h"
#include "media/capture/audio/audio_thread.h"
#include "media/capture/audio/loopback_audio.h"

#ifdef ZORVANE_HAVE_OPUS
#include <opus.h>
#endif

namespace host {
namespace {

using Bytes = std::vector<std::uint8_t>;

LoopbackMixFormat floatFormat(std::uint16_t channels, std::uint32_t rate) {
  LoopbackMixFormat f;
  f.formatTag = kWaveFormatExtensible;
  f.cbSize = 22;
  f.subFormat = AudioSubFormat::ieeeFloat;
  f.channels = channels;
  f.sampleRate = rate;
  f.bitsPerSample = 32;
  return f;
}

Bytes floats(const std::vector<float>& values) {
  Bytes out(values.size() * 4);
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

std::vector<std::int16_t> samples(const Bytes& pcm) {
  std::vector<std::int16_t> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
  return out;
}

TEST(LoopbackFormat, TakesOnlyTheFormatsTheConverterReads) {
  struct Case {
    const char* name;
    LoopbackMixFormat format;
    std::optional<bool> expected;
  };
  auto with = [](LoopbackMixFormat f, auto change) {
    change(f);
    return f;
  };
  const LoopbackMixFormat base = floatFormat(2, 48000);
  const Case cases[] = {
      {"extensible float", base, true},
      {"plain float tag", with(base, [](auto& f) { f.formatTag = kWaveFormatIeeeFloat; f.cbSize = 0; f.subFormat = AudioSubFormat::none; }), true},
      {"extensible pcm 16", with(base, [](auto& f) { f.subFormat = AudioSubFormat::pcm; f.bitsPerSample = 16; }), false},
      {"plain pcm 24", with(base, [](auto& f) { f.formatTag = kWaveFormatPcm; f.bitsPerSample = 24; }), false},
      {"pcm 32", with(base, [](auto& f) { f.subFormat = AudioSubFormat::pcm; }), false},
      {"pcm 8", with(base, [](auto& f) { f.subFormat = AudioSubFormat::pcm; f.bitsPerSample = 8; }), std::nullopt},
      {"float 64", with(base, [](auto& f) { f.bitsPerSample = 64; }), std::nullopt},
      {"nine channels", with(base, [](auto& f) { f.channels = 9; }), std::nullopt},
      {"eight channels", with(base, [](auto& f) { f.channels = 8; }), true},
      {"no channels", with(base, [](auto& f) { f.channels = 0; }), std::nullopt},
      {"7999 Hz", with(base, [](auto& f) { f.sampleRate = 7999; }), std::nullopt},
      {"192001 Hz", with(base, [](auto& f) { f.sampleRate = 192001; }), std::nullopt},
      {"192000 Hz", with(base, [](auto& f) { f.sampleRate = 192000; }), true},
      {"extensible too short", with(base, [](auto& f) { f.cbSize = 21; }), std::nullopt},
      {"other sub-format", with(base, [](auto& f) { f.subFormat = AudioSubFormat::other; }), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(acceptLoopbackFormat(c.format), c.expected);
  }
}

TEST(LoopbackConversion, ScalesClampsAndDownMixes) {
  struct Case {
    const char* name;
    LoopbackMixFormat format;
    bool isFloat;
    Bytes input;
    bool silent;
    std::vector<std::int16_t> expected;
  };
  LoopbackMixFormat pcm16 = floatFormat(2, 48000);
  pcm16.subFormat = AudioSubFormat::pcm;
  pcm16.bitsPerSample = 16;
  LoopbackMixFormat pcm24 = pcm16;
  pcm24.bitsPerSample = 24;
  LoopbackMixFormat pcm32 = pcm16;
  pcm32.bitsPerSample = 32;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"stereo float scaled and truncated", floatFormat(2, 48000), true, floats({0.5f, -1.5f, 1.0f, -0.25f}), false,
       {16383, -32767, 32767, -8191}},
      {"non-finite floats are silence", floatFormat(2, 48000), true, floats({nan, inf}), false, {0, 0}},
      {"mono to both sides", floatFormat(1, 48000), true, floats({0.5f, -0.5f}), false, {16383, 16383, -16383, -16383}},
      // Only the first three channels count: the rear and LFE channels are ignored.
      {"5.1 from its first three channels", floatFormat(6, 48000), true,
       floats({0.1f, 0.2f, 0.4f, 0.9f, 0.9f, 0.9f}), false,
       {static_cast<std::int16_t>((0.1f + 0.7071f * 0.4f) * 32767.0f), static_cast<std::int16_t>((0.2f + 0.7071f * 0.4f) * 32767.0f)}},
      {"7.1 from its first three channels", floatFormat(8, 48000), true,
       floats({0.5f, -0.5f, 1.0f, 1, 1, 1, 1, 1}), false, {32767, static_cast<std::int16_t>((-0.5f + 0.7071f) * 32767.0f)}},
      {"silent packet gives zeros of its length", floatFormat(2, 48000), true, floats({0.9f, 0.9f, 0.9f, 0.9f}), true,
       {0, 0, 0, 0}},
      {"16-bit integer", pcm16, false, Bytes{0x00, 0x40, 0x00, 0x80}, false, {16383, -32767}},
      {"24-bit integer sign-extended", pcm24, false, Bytes{0x00, 0x00, 0xC0, 0x00, 0x00, 0x40}, false, {-16383, 16383}},
      {"32-bit integer", pcm32, false, Bytes{0, 0, 0, 0x40, 0, 0, 0, 0x80}, false, {16383, -32767}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioResampler resampler;
    Bytes out;
    const std::uint32_t frames =
        static_cast<std::uint32_t>(c.input.size() / (c.format.bitsPerSample / 8 * c.format.channels));
    convertLoopbackFrames(c.format, c.isFloat, c.input.data(), frames, c.silent, resampler, out);
    EXPECT_EQ(samples(out), c.expected);
  }
}

TEST(LoopbackConversion, ResamplesTheWaveAtTheInputPositions) {
  struct Case {
    std::uint32_t rate;
    double frequency;  // a tone below both Nyquist frequencies
    std::uint32_t delay;
  };
  constexpr double kPi = 3.14159265358979323846;
  for (const Case c : {Case{44100, 5000, 32}, Case{96000, 9000, 64}, Case{8000, 1000, 32}, Case{48000, 1000, 0}}) {
    SCOPED_TRACE(c.rate);
    const auto wave = [&](double position) { return 0.5 * std::sin(2 * kPi * c.frequency * position / c.rate); };
    std::vector<float> in;
    for (int i = 0; i < 960; ++i) {
      in.push_back(static_cast<float>(wave(i)));
      in.push_back(-static_cast<float>(wave(i)));
    }
    const Bytes data = floats(in);
    AudioResampler resampler(c.rate);
    EXPECT_EQ(resampler.delay(), c.delay);
    Bytes out;
    // Uneven packets: the resampler carries its state across them.
    const std::uint32_t split = 333;
    convertLoopbackFrames(floatFormat(2, c.rate), true, data.data(), split, false, resampler, out);
    convertLoopbackFrames(floatFormat(2, c.rate), true, data.data() + split * 8, 960 - split, false, resampler, out);
    const std::vector<std::int16_t> got = samples(out);
    // Output frame k lies at input position k x rate / 48000 and leaves once the input has
    // reached `delay` frames beyond it.
    const auto expectedFrames = static_cast<std::size_t>(std::ceil((960.0 - c.delay) * 48000 / c.rate));
    ASSERT_EQ(got.size(), expectedFrames * 2);
    // Past the start, where silence before the first frame still counts, each frame is the wave
    // at its position: the interpolation neither dulls nor mirrors it.
    for (std::size_t k = static_cast<std::size_t>(2.0 * c.delay * 48000 / c.rate); k < expectedFrames; ++k) {
      const double want = wave(static_cast<double>(k) * c.rate / 48000.0) * 32767;
      ASSERT_NEAR(got[2 * k], want, 8) << "output frame " << k;
      ASSERT_NEAR(got[2 * k + 1], -want, 8) << "output frame " << k;
    }
  }
}

// An endpoint that plays a script of packets on a clock the loop's sleeps advance.
struct ScriptedEndpoint : LoopbackEndpoint {
  struct Packet {
    std::int64_t atNs;
    Bytes data;
    std::uint32_t flags = 0;
    std::uint64_t qpc = 0;
  };
  LoopbackMixFormat format = floatFormat(2, 48000);
  std::deque<Packet> script;
  std::int64_t* now = nullptr;
  std::int32_t failSizeWith = 0;
  bool initializeFails = false;
  int starts = 0, stops = 0;
  Bytes held;

  LoopbackMixFormat mixFormat() override { return format; }
  void initialize() override {
    if (initializeFails) throwIfFailed(static_cast<std::int32_t>(0x88890008u), "Initialize loopback capture");
  }
  void start() override { ++starts; }
  void stop() override { ++stops; }
  std::uint32_t nextPacketSize() override {
    if (failSizeWith != 0) throwIfFailed(failSizeWith, "Read audio packet size");
    if (script.empty() || script.front().atNs > *now) return 0;
    return frames(script.front());
  }
  LoopbackPacket getBuffer() override {
    Packet p = std::move(script.front());
    script.pop_front();
    held = std::move(p.data);
    return {held.data(), static_cast<std::uint32_t>(held.size() / (format.channels * format.bitsPerSample / 8)), p.flags, p.qpc};
  }
  void releaseBuffer(std::uint32_t) override {}
  std::uint32_t frames(const Packet& p) const {
    return static_cast<std::uint32_t>(p.data.size() / (format.channels * format.bitsPerSample / 8));
  }
};

struct LoopFixture : ::testing::Test {
  std::int64_t now = 1000000000;
  std::uint64_t qpcNow = 0;
  ScriptedEndpoint* endpoint = nullptr;
  std::atomic<bool> stop{false};
  std::vector<Bytes> frames;
  std::int64_t emptySince = 0;
  std::int64_t lateWakeNs = 0;  // every sleep overruns by this much
  std::function<void()> onSleep;

  LoopbackAudioAccess access(std::function<void(ScriptedEndpoint&)> setUp) {
    LoopbackAudioAccess a;
    a.defaultRenderEndpoint = [this, setUp]() -> std::unique_ptr<LoopbackEndpoint> {
      auto e = std::make_unique<ScriptedEndpoint>();
      e->now = &now;
      setUp(*e);
      endpoint = e.get();
      return e;
    };
    a.steadyNs = [this] { return now; };
    a.sleepMs = [this](std::uint32_t ms) {
      now += static_cast<std::int64_t>(ms) * 1000000 + lateWakeNs;
      if (onSleep) onSleep();
      // Once the script has run out, 40 ms more of the loop's idle passes, then the stop.
      if (!endpoint->script.empty()) {
        emptySince = 0;
      } else if (emptySince == 0) {
        emptySince = now;
      } else if (now - emptySince >= 40000000) {
        stop = true;
      }
    };
    a.performanceTime100ns = [this] { return qpcNow; };
    return a;
  }
  AudioFrameSink sink() {
    return [this](Bytes frame) { frames.push_back(std::move(frame)); };
  }
  static std::uint64_t timestampOf(const Bytes& frame) {
    std::uint64_t t = 0;
    for (int i = 7; i >= 0; --i) t = t << 8 | frame[4 + i];
    return t;
  }
};

TEST_F(LoopFixture, OpeningFailuresLeaveTheCaptureInactive) {
  struct Case {
    const char* name;
    std::function<void(ScriptedEndpoint&)> setUp;
    bool endpointThrows;
  };
  const Case cases[] = {
      {"no endpoint", [](ScriptedEndpoint&) {}, true},
      {"format refused", [](ScriptedEndpoint& e) { e.format.bitsPerSample = 64; }, false},
      {"initialize fails", [](ScriptedEndpoint& e) { e.initializeFails = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackAudioAccess a = access(c.setUp);
    if (c.endpointThrows) {
      a.defaultRenderEndpoint = []() -> std::unique_ptr<LoopbackEndpoint> {
        throwIfFailed(static_cast<std::int32_t>(0x80070490u), "Loopback audio endpoint");
        return nullptr;
      };
    }
    std::unique_ptr<LoopbackAudio> audio = openLoopbackAudio(a);
    EXPECT_FALSE(audio->active());
    captureLoopbackAudio(*audio, stop, 0, sink(), nullptr, nullptr);  // returns at once
    EXPECT_TRUE(frames.empty());
  }
}

TEST_F(LoopFixture, PcmFramesAreStampedWithTheirFirstSampleAndMeasured) {
  std::unique_ptr<LoopbackAudio> audio = openLoopbackAudio(access([&](ScriptedEndpoint& e) {
    e.script.push_back({now, floats(std::vector<float>(480 * 2, 0.25f)), 0, 5000});
    // A packet whose position the device could not stamp counts for no latency.
    e.script.push_back({now + 10000000, floats(std::vector<float>(96 * 2, 0.25f)), kAudioBufferTimestampError, 7000});
  }));
  ASSERT_TRUE(audio->active());
  qpcNow = 5000 + 123 * 10;  // 123 µs after the first packet's position
  AudioCaptureStats stats;
  const std::int64_t origin = now - 50000000;  // the stream began 50 ms ago
  captureLoopbackAudio(*audio, stop, origin, sink(), &stats, nullptr);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0][0], 2);
  EXPECT_EQ(frames[0].size(), 12u + 480 * 4);
  // Read at 50 ms since the origin, 10 ms long.
  EXPECT_EQ(timestampOf(frames[0]), 40000u);
  // The next packet follows the samples, not the time it was read.
  EXPECT_EQ(timestampOf(frames[1]), 50000u);
  EXPECT_EQ(audioCaptureStatsJson(stats), ",\"audioCapture\":{\"packets\":1,\"avgUs\":123,\"maxUs\":123}");
  EXPECT_EQ(endpoint->starts, 1);
  EXPECT_GE(endpoint->stops, 1);
}

TEST_F(LoopFixture, TimestampsFollowTheSamplesWhenTheLoopReadsLate) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::int64_t lateWakeNs;
    std::int64_t stallNs;  // once, after the fourth packet was read
    std::int64_t quietNs;  // the endpoint delivers nothing for this long after the tenth packet
  };
  const Case cases[] = {
      {"reads on time", 48000, 0, 0, 0},
      {"a stall of 387 ms", 48000, 0, 387000000, 0},
      {"every wake 11 ms late, 44.1 kHz", 44100, 11000000, 0, 0},
      {"a quiet endpoint for 200 ms", 48000, 0, 0, 200000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frames.clear();
    stop = false;
    emptySince = 0;
    lateWakeNs = c.lateWakeNs;
    const std::int64_t origin = now;
    constexpr int kPackets = 60;
    std::unique_ptr<LoopbackAudio> audio = openLoopbackAudio(access([&](ScriptedEndpoint& e) {
      e.format = floatFormat(2, c.rate);
      for (int i = 0; i < kPackets; ++i) {
        const std::int64_t at = origin + 50000000 + i * 10000000LL + (i >= 10 ? c.quietNs : 0);
        e.script.push_back({at, floats(std::vector<float>(c.rate / 100 * 2, 0.25f))});
      }
    }));
    bool stalled = false;
    onSleep = [&] {
      if (!stalled && c.stallNs > 0 && endpoint->script.size() == kPackets - 4) {
        now += c.stallNs;
        stalled = true;
      }
    };
    captureLoopbackAudio(*audio, stop, origin, sink(), nullptr, nullptr);
    ASSERT_GE(frames.size(), static_cast<std::size_t>(kPackets) - 1);
    std::uint64_t sent = 0;  // output frames so far
    for (std::size_t i = 1; i < frames.size(); ++i) {
      sent += (frames[i - 1].size() - 12) / 4;
      const auto gap = static_cast<std::int64_t>(timestampOf(frames[i])) -
                       static_cast<std::int64_t>(timestampOf(frames[0]) + sent * 1000000 / 48000);
      // Each chunk starts where the one before ended; only a quiet endpoint leaves a hole, as
      // long as the quiet was.
      const std::int64_t hole = c.quietNs > 0 && i >= 10 ? c.quietNs / 1000 : 0;
      if (std::abs(gap - hole) > (hole > 0 ? 10000 : 1)) {
        ADD_FAILURE() << "chunk " << i << " starts " << gap << " us after the end of the one before";
        break;
      }
    }
  }
  onSleep = nullptr;
}

TEST_F(LoopFixture, AFailedCaptureCallThrowsItsStep) {
  std::unique_ptr<LoopbackAudio> audio =
      openLoopbackAudio(access([](ScriptedEndpoint& e) { e.failSizeWith = static_cast<std::int32_t>(0x88890004u); }));
  ASSERT_TRUE(audio->active());
  try {
    captureLoopbackAudio(*audio, stop, 0, sink(), nullptr, nullptr);
    FAIL() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Read audio packet size (0x88890004)");
  }
}

#ifdef ZORVANE_HAVE_OPUS
TEST_F(LoopFixture, OpusPacketsOfTenMillisecondsAndAPaddedTailAfterSilence) {
  std::unique_ptr<LoopbackAudio> audio = openLoopbackAudio(access([&](ScriptedEndpoint& e) {
    e.script.push_back({now, floats(std::vector<float>(960 * 2, 0.1f))});
    e.script.push_back({now + 100000000, floats(std::vector<float>(100 * 2, 0.1f))});
  }));
  OpusAudioEncoder opus = createOpusEncoder();
  ASSERT_TRUE(opus.ok);
  const std::int64_t origin = now - 30000000;
  captureLoopbackAudio(*audio, stop, origin, sink(), nullptr, &opus);
  // 960 frames give two packets 10 ms apart; 100 frames and 20 ms without packets give one
  // padded packet.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(timestampOf(frames[0]), 10000u);
  EXPECT_EQ(timestampOf(frames[1]), 20000u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i][12], i);
    EXPECT_EQ(frames[i][13], 0);
  }
  EXPECT_EQ(timestampOf(frames[2]), 130000u - 100u * 1000000u / 48000u);
}

TEST_F(LoopFixture, SoundAfterAPaddedTailNeverStartsBeforeIt) {
  std::unique_ptr<LoopbackAudio> audio = openLoopbackAudio(access([&](ScriptedEndpoint& e) {
    e.script.push_back({now, floats(std::vector<float>(100 * 2, 0.1f))});
    // After the padded tail went out, 40 ms of sound arrive at once.
    e.script.push_back({now + 26000000, floats(std::vector<float>(1920 * 2, 0.1f))});
  }));
  OpusAudioEncoder opus = createOpusEncoder();
  ASSERT_TRUE(opus.ok);
  captureLoopbackAudio(*audio, stop, now - 30000000, sink(), nullptr, &opus);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(timestampOf(frames[0]), 30000u - 100u * 1000000u / 48000u);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(timestampOf(frames[i]), timestampOf(frames[i - 1]) + 10000);
  }
}

// 1 kHz through a 44.1 kHz 5.1 device, the capture, the resampler and Opus, decoded by libopus.
TEST_F(LoopFixture, AToneSurvivesTheRoundTripAboveTheSoundFloor) {
  constexpr double kPi = 3.14159265358979323846;
  const std::uint32_t rate = 44100;
  std::unique_ptr<LoopbackAudio> audio = openLoopbackAudio(access([&](ScriptedEndpoint& e) {
    e.format = floatFormat(6, rate);
    for (int packet = 0; packet < 100; ++packet) {
      std::vector<float> values;
      for (int i = 0; i < 441; ++i) {
        const double t = static_cast<double>(packet * 441 + i) / rate;
        const float s = static_cast<float>(0.5 * std::sin(2 * kPi * 1000 * t));
        values.insert(values.end(), {s, s, 0, 0.8f, -0.8f, 0.8f});
      }
      e.script.push_back({now + packet * 10000000LL, floats(values)});
    }
  }));
  OpusAudioEncoder opus = createOpusEncoder();
  captureLoopbackAudio(*audio, stop, now, sink(), nullptr, &opus);
  ASSERT_GE(frames.size(), 99u);

  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<double> left;
  for (const Bytes& frame : frames) {
    opus_int16 pcm[480 * 2];
    const int n = opus_decode(decoder, frame.data() + 14, static_cast<opus_int32>(frame.size() - 14), pcm, 480, 0);
    ASSERT_EQ(n, 480);
    for (int i = 0; i < n; ++i) left.push_back(pcm[2 * i] / 32768.0);
  }
  opus_decoder_destroy(decoder);
  // Least-squares fit of a 1 kHz sine of free phase over the settled part; what the fit leaves
  // is noise.
  const std::size_t first = 4800;
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (std::size_t i = first; i < left.size(); ++i) {
    const double s = std::sin(2 * kPi * 1000 * i / 48000.0), c = std::cos(2 * kPi * 1000 * i / 48000.0);
    ss += s * s, sc += s * c, cc += c * c, ys += left[i] * s, yc += left[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double signal = 0, noise = 0;
  for (std::size_t i = first; i < left.size(); ++i) {
    const double fit = a * std::sin(2 * kPi * 1000 * i / 48000.0) + b * std::cos(2 * kPi * 1000 * i / 48000.0);
    signal += fit * fit;
    noise += (left[i] - fit) * (left[i] - fit);
  }
  const double snrDb = 10 * std::log10(signal / noise);
  EXPECT_NEAR(std::hypot(a, b), 0.5, 0.02);
  // The sound floor: the round trip keeps the tone well above everything else (measured here:
  // about 39.4 dB; libopus alone gives about 40 dB on such a tone at these settings).
  EXPECT_GT(snrDb, 35.0) << "SNR " << snrDb << " dB";
  RecordProperty("snr_db", std::to_string(snrDb));
}
#endif

TEST(AudioStats, FragmentsCarryTheWindowAndReset) {
  AudioSendStats send;
  send.addSent(3);
  EXPECT_EQ(audioSendStatsJson(send), ",\"audioSend\":{\"sent\":3,\"dropped\":0}");
  EXPECT_EQ(audioSendStatsJson(send), "");
  send.addDropped(1);
  send.addQueued(100);
  send.addQueued(301);
  EXPECT_EQ(audioSendStatsJson(send),
            ",\"audioSend\":{\"sent\":2,\"dropped\":1,\"queuePackets\":2,\"queueAvgUs\":200,\"queueMaxUs\":301}");
  AudioCaptureStats capture;
  EXPECT_EQ(audioCaptureStatsJson(capture), "");
  capture.addLatency(10);
  capture.addLatency(21);
  EXPECT_EQ(audioCaptureStatsJson(capture), ",\"audioCapture\":{\"packets\":2,\"avgUs\":15,\"maxUs\":21}");
}

// The audio thread against a scripted endpoint on the real clock.
TEST(LoopbackAudioThreadTest, ReportsAvailabilityWaitsForGoAndShowsFailures) {
  struct Case {
    const char* name;
    bool opens;
    bool failsWhileRunning;
  };
  for (const Case c : {Case{"runs until stopped", true, false}, Case{"no device", false, false},
                       Case{"device lost", true, true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> sizeCalls{0};
    AudioThreadOptions options;
    options.access.steadyNs = [] { return std::int64_t{0}; };
    options.access.sleepMs = [](std::uint32_t) { std::this_thread::yield(); };
    options.access.defaultRenderEndpoint = [&]() -> std::unique_ptr<LoopbackEndpoint> {
      if (!c.opens) return nullptr;
      struct Endpoint : ScriptedEndpoint {
        std::atomic<int>* calls;
        bool fail;
        std::uint32_t nextPacketSize() override {
          ++*calls;
          if (fail) throwIfFailed(static_cast<std::int32_t>(0x88890004u), "Read audio packet size");
          return 0;
        }
      };
      auto e = std::make_unique<Endpoint>();
      e->calls = &sizeCalls;
      e->fail = c.failsWhileRunning;
      return e;
    };
    std::vector<std::u16string> shown;
    std::mutex shownMutex;
    options.showStatus = [&](const std::u16string& text) {
      std::lock_guard lock(shownMutex);
      shown.push_back(text);
    };
    options.failureText = kTrackAudioUnavailableText;
    LoopbackAudioThread thread(std::move(options));
    EXPECT_EQ(thread.waitAvailable(std::chrono::seconds(30)), std::optional<bool>(c.opens));
    EXPECT_EQ(sizeCalls.load(), 0) << "capture before the go";
    thread.go();
    if (c.opens) {
      while (sizeCalls.load() < (c.failsWhileRunning ? 1 : 3)) std::this_thread::yield();
    }
    thread.stop();
    std::lock_guard lock(shownMutex);
    if (c.failsWhileRunning) {
      EXPECT_EQ(thread.failure(), "Read audio packet size (0x88890004)");
      EXPECT_EQ(shown, std::vector<std::u16string>{kTrackAudioUnavailableText});
    } else {
      EXPECT_TRUE(shown.empty());
    }
  }
}

}  // namespace
}  // namespace host
