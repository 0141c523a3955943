// The sound of a WAV-backed render device through the capture, its resampler and Opus, judged
// by FFmpeg: tools/opus_thdn_check.py decodes the host's packets with FFmpeg's own decoder and
// holds their THD+N against libopus encoding the same file through FFmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "media/capture/audio/linux/loopback_audio_linux.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Appends the low bytes of the value, lowest first, as WAV files store numbers: 0x1234 in two
// bytes becomes 34 12. A negative sample arrives as its two's complement, so cutting it to 3 bytes
// keeps its sign: -1 becomes FF FF FF.
void put(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Two seconds of a sine at half scale on every channel: a whole number of periods, so the
// device's loop has no seam.
Bytes toneWave(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits, bool isFloat, double frequency) {
  Bytes data;
  constexpr double kPi = 3.14159265358979323846;
  for (std::uint32_t n = 0; n < 2 * rate; ++n) {
    const double v = 0.5 * std::sin(2 * kPi * frequency * n / rate);
    for (std::uint16_t c = 0; c < channels; ++c) {
      if (isFloat) {
        const float f = static_cast<float>(v);
        std::uint32_t raw = 0;
        std::memcpy(&raw, &f, 4);
        put(data, raw, 4);
      } else {
        // The largest positive sample, 32767 for 16 bits, so the half-scale sine peaks near 16383.
        const double scale = std::ldexp(1.0, bits - 1) - 1;
        put(data, static_cast<std::uint64_t>(std::llround(v * scale)), bits / 8);
      }
    }
  }
  // Bytes of one frame across its channels: 4 for 16-bit stereo, 3 for 24-bit mono.
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  Bytes file = {'R', 'I', 'F', 'F'};
  // The RIFF size leaves out its own first 8 bytes: the header is 44 bytes long, so 36 of them
  // count, plus the samples.
  put(file, 36 + data.size(), 4);
  file.insert(file.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put(file, 16, 4);
  // The WAV format tags: 3 is IEEE float, 1 is integer PCM.
  put(file, isFloat ? 3 : 1, 2);
  put(file, channels, 2);
  put(file, rate, 4);
  // Bytes per second, 176400 for 44100 Hz 16-bit stereo.
  put(file, static_cast<std::uint64_t>(rate) * align, 4);
  put(file, align, 2);
  put(file, bits, 2);
  file.insert(file.end(), {'d', 'a', 't', 'a'});
  put(file, data.size(), 4);
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

TEST(SimulatedWaveSound, OpusOfAWaveFileIsAsCleanAsLibopusOnTheSameFile) {
  if (!opusAvailable()) GTEST_SKIP() << "this build has no libopus";
  // The pipeline's status is that of grep, so a missing ffmpeg and one built without libopus both
  // skip the test instead of failing it.
  if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libopus") != 0)
    GTEST_SKIP() << "no ffmpeg with libopus";
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint16_t bits;
    bool isFloat;
    double frequency;
  };
  // The first two rates are raised to 48 kHz and the third is lowered, which takes a wider filter;
  // the last passes the resampler unfiltered. Between them the cases also cover 16-bit, 24-bit and
  // float samples and the mono path.
  const Case cases[] = {
      {"44.1 kHz 16-bit stereo, 5 kHz", 44100, 2, 16, false, 5000},
      {"32 kHz 24-bit mono, 3 kHz", 32000, 1, 24, false, 3000},
      {"88.2 kHz float stereo, 7 kHz", 88200, 2, 32, true, 7000},
      {"48 kHz float stereo, 1 kHz", 48000, 2, 32, true, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedLinuxRoot root;
    const Bytes wave = toneWave(c.rate, c.channels, c.bits, c.isFloat, c.frequency);
    root.writeFile("machine/audio/render.wav", std::string(wave.begin(), wave.end()));
    root.writeFile("machine/audio/render.json", R"({"source":{"kind":"wav","path":"render.wav"}})");

    // 1.4 s of sound on a clock that only the loop's sleeps move.
    std::int64_t now = 1000000000;
    // The clock and sleep functions below refer to now, origin and stop, so all three are declared
    // before the audio object that keeps those functions.
    const std::int64_t origin = now;
    std::atomic<bool> stop{false};
    std::unique_ptr<LoopbackAudio> audio =
        openLoopbackAudio(simulatedLoopbackAudioAccess([&] { return now; }, [&](std::uint32_t ms) {
          // The capture sleeps 5 ms whenever no packet is ready, so the 280th sleep sets stop. The
          // 1.4 s stay within the two seconds of the file, and the device does not wrap around
          // during the run.
          now += static_cast<std::int64_t>(ms) * 1000000;
          if (now - origin >= 1400000000) stop = true;
        }));
    ASSERT_TRUE(audio->active());
    OpusAudioEncoder opus = createOpusEncoder();
    // Past the opusAvailable() check above, an encoder that cannot be made is a failure and no
    // reason to skip.
    ASSERT_TRUE(opus.ok);
    const fs::path frames = root.path() / "sound.frames";
    {
      // The stream lives in its own block so that the file is flushed and closed before the script
      // opens it.
      std::ofstream out(frames, std::ios::binary);
      captureLoopbackAudio(*audio, stop, origin, [&](Bytes frame) {
        const auto n = static_cast<std::uint32_t>(frame.size());
        // A frame's length goes ahead of it as four bytes, lowest first, since the frames alone do
        // not show where one ends and the next begins.
        const char length[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                                static_cast<char>(n >> 24)};
        out.write(length, 4);
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
      }, nullptr, &opus);
      ASSERT_TRUE(out.good());
    }
    const ProgramRun run = runProgram(
        "/usr/bin/python3",
        {std::string(ZORVANE_SOURCE_DIR) + "/tools/opus_thdn_check.py", frames.string(),
         (root.path() / "machine/audio/render.wav").string(), "--frequency", std::to_string(c.frequency)},
        {}, std::chrono::seconds(120));
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    RecordProperty(std::string("thdn ") + c.name, run.out);
  }
}

}  // namespace
}  // namespace host
