// The simulated render device as the loopback capture sees it: its formats, its real-time
// packets on an injected clock, and a device that changes or goes away mid-stream.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "foundation/platform/linux/machine/simulated_audio.h"
#include "foundation/platform/linux_root_testing.h"
#include "media/capture/audio/linux/loopback_audio_linux.h"

namespace host {
namespace {

struct SimulatedAudioTest : LinuxRootTest {
  std::int64_t now = 5000000000;
  std::function<void()> onSleep;
  LoopbackAudioAccess access() {
    return simulatedLoopbackAudioAccess([this] { return now; },
                                        [this](std::uint32_t ms) {
                                          now += static_cast<std::int64_t>(ms) * 1000000;
                                          if (onSleep) onSleep();
                                        });
  }
};

TEST_F(SimulatedAudioTest, DevicesTheCaptureRefusesOrCannotFindStayInactive) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    bool active;
  };
  const Case cases[] = {
      {"no file", nullptr, false},
      {"not present", R"({"present":false})", false},
      {"8-bit integer", R"({"sample":"pcm","bits":8})", false},
      {"64-bit float", R"({"bits":64})", false},
      {"nine channels", R"({"channels":9,"source":{"kind":"silence"}})", false},
      {"96 kHz float stereo", R"({"sampleRate":96000})", true},
      {"mono 16-bit without the extensible form", R"({"sample":"pcm","channels":1,"extensible":false})", true},
      {"7.1 24-bit", R"({"sample":"pcm","bits":24,"channels":8})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root.path() / "machine/audio/render.json");
    if (c.file) root.writeFile("machine/audio/render.json", c.file);
    EXPECT_EQ(openLoopbackAudio(access())->active(), c.active);
  }
}

TEST_F(SimulatedAudioTest, ToneArrivesInTenMillisecondPacketsUntilTheFormatChanges) {
  root.writeFile("machine/audio/render.json",
                 R"({"sample":"pcm","bits":16,"sampleRate":44100,"channels":6,)"
                 R"("source":{"kind":"tone","frequencyHz":1000,"amplitude":0.5,"channelGains":[1,1,0,0,0,0]}})");
  std::unique_ptr<LoopbackAudio> audio = openLoopbackAudio(access());
  ASSERT_TRUE(audio->active());
  std::atomic<bool> stop{false};
  std::vector<std::vector<std::uint8_t>> frames;
  bool changed = false;
  onSleep = [&] {
    // After about half a second the device switches to 48 kHz, as when a user changes the
    // default device's format.
    if (!changed && frames.size() >= 50) {
      root.writeFile("machine/audio/render.json", R"({"sample":"pcm","bits":16,"sampleRate":48000,"channels":6})");
      changed = true;
    }
  };
  const std::int64_t origin = now;
  try {
    captureLoopbackAudio(*audio, stop, origin, [&](std::vector<std::uint8_t> f) { frames.push_back(std::move(f)); },
                         nullptr, nullptr);
    FAIL() << "the capture went on after the format change";
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    EXPECT_TRUE(text == "Read audio packet size (0x88890004)" || text == "Read loopback audio (0x88890004)") << text;
  }
  ASSERT_GE(frames.size(), 50u);
  // 441 frames of 44.1 kHz resample to 480, 10 ms each; the resampler holds back its delay of
  // 32 input frames.
  std::size_t total = 0;
  for (std::size_t i = 0; i < 50; ++i) total += (frames[i].size() - 12) / 4;
  EXPECT_NEAR(static_cast<double>(total), 50 * 480.0 - 32 * 48000.0 / 44100, 1.0);
  // The tone's peak after the down-mix of its two front channels.
  std::int16_t peak = 0;
  for (std::size_t i = 12; i + 1 < frames[10].size(); i += 2)
    peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(frames[10][i] | (frames[10][i + 1] << 8)));
  EXPECT_NEAR(peak, 16383, 200);
}

TEST(SimulatedAudioFile, WaveFilesKeepTheirOwnFormat) {
  // RIFF header, a 16-byte fmt chunk (PCM, mono, 8000 Hz, 16-bit), a data chunk of 3 samples.
  const std::vector<std::uint8_t> wav = {
      'R', 'I', 'F', 'F', 42, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
      0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 6, 0, 0, 0, 1, 0, 2, 0, 3, 0};
  std::vector<std::uint8_t> samples;
  const SimulatedAudioFormat format = parseWave(wav, samples);
  EXPECT_FALSE(format.isFloat);
  EXPECT_EQ(format.channels, 1);
  EXPECT_EQ(format.sampleRate, 8000u);
  EXPECT_EQ(format.bits, 16);
  EXPECT_EQ(samples, (std::vector<std::uint8_t>{1, 0, 2, 0, 3, 0}));
  std::vector<std::uint8_t> truncated(wav.begin(), wav.end() - 2);
  EXPECT_THROW(parseWave(truncated, samples), std::runtime_error);
}

}  // namespace
}  // namespace host
