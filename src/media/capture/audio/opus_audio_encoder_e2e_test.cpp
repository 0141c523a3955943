// The Opus encoder's packets decoded by a decoder that is not libopus: tools/opus_frames_check.py
// wraps them in Ogg and FFmpeg's own Opus decoder must give back the two tones. Under Wine the
// decoder cannot run from inside the test: tools/wine_outside_decode.py runs this test with
// ZORVANE_OUTSIDE_CHECK_DIR set and checks the frames it leaves there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "media/capture/audio/opus_audio_encoder.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// One second of a 1000 Hz tone on the left and a 500 Hz tone on the right at half scale, pushed
// in uneven chunks as a capture loop would.
void writeToneFrames(const fs::path& path) {
  OpusAudioEncoder encoder = createOpusEncoder();
  ASSERT_TRUE(encoder.ok);
  std::ofstream out(path, std::ios::binary);
  const auto sink = [&out](Bytes frame) {
    const auto n = static_cast<std::uint32_t>(frame.size());
    const char length[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                            static_cast<char>(n >> 24)};
    out.write(length, 4);
    out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  };
  constexpr double kPi = 3.14159265358979323846;
  constexpr std::size_t kChunk = 441;
  Bytes chunk(kChunk * 4);
  for (std::size_t first = 0; first < kOpusSampleRate; first += kChunk) {
    for (std::size_t i = 0; i < kChunk; ++i) {
      const double t = static_cast<double>(first + i) / kOpusSampleRate;
      const auto left = static_cast<std::int16_t>(std::lround(16383.5 * std::sin(2 * kPi * 1000 * t)));
      const auto right = static_cast<std::int16_t>(std::lround(16383.5 * std::sin(2 * kPi * 500 * t)));
      chunk[i * 4] = static_cast<std::uint8_t>(left & 0xFF);
      chunk[i * 4 + 1] = static_cast<std::uint8_t>((left >> 8) & 0xFF);
      chunk[i * 4 + 2] = static_cast<std::uint8_t>(right & 0xFF);
      chunk[i * 4 + 3] = static_cast<std::uint8_t>((right >> 8) & 0xFF);
    }
    encoder.push(5000 + first * 1000000 / kOpusSampleRate, chunk.data(), chunk.size(), sink);
  }
  ASSERT_TRUE(out.good());
}

TEST(OpusAudioEncoderOutside, TonesDecodeWithFfmpegsOwnDecoder) {
  if (!opusAvailable()) GTEST_SKIP() << "this build has no libopus";
  const char* handOff = std::getenv("ZORVANE_OUTSIDE_CHECK_DIR");
  if (handOff != nullptr && *handOff != 0) {
    writeToneFrames(fs::path(handOff) / "opus-tones.frames");
    return;
  }
#ifdef _WIN32
  GTEST_SKIP() << "FFmpeg runs on the Linux side: tools/wine_outside_decode.py checks this build";
#else
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
  const ScopedLinuxRoot scratch;  // a private folder, removed afterwards
  const fs::path dir = scratch.path();
  writeToneFrames(dir / "opus-tones.frames");
  const ProgramRun run = runProgram(
      "/usr/bin/python3",
      {std::string(ZORVANE_SOURCE_DIR) + "/tools/opus_frames_check.py", (dir / "opus-tones.frames").string(),
       "--left", "1000", "--right", "500"},
      {}, std::chrono::seconds(60));
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\"packets\": 100"), std::string::npos) << run.out;
#endif
}

}  // namespace
}  // namespace host
