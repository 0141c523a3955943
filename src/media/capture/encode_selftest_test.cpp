/*
 * Runs the self-test in-process with scripted encoders and a fake desktop, then reads the files
 * back and checks them against each other. The fixture gives each test its own folder, and a
 * shared log shows which encoder calls were made. Further tests drive the failures: a capture that
 * cannot start, a folder that does not exist and an encoder that returns nothing. The last test
 * calls the drawing function directly and needs no fixture.
 */
#include "media/capture/encode_selftest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "foundation/files/file_text_testing.h"
#include "foundation/text/json.h"
#include "media/capture/desktop/capture_fakes_testing.h"
#include "media/encode/encoder_fakes_testing.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::fakeBackends;
using testing::FakeBackendPlan;
using testing::FakeEncoderLog;
using testing::FakeEncoderScript;

Bytes readAll(const fs::path& path) {
  const std::string text = host::testing::fileText(path);
  return Bytes(text.begin(), text.end());
}

class EncodeSelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("zorvane-selftest-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  FakeBackendPlan plan(FakeEncoderScript x264) {
    // The values are matched by position, so a change in the order of FakeBackendPlan's fields has
    // to be followed here.
    return FakeBackendPlan{std::nullopt, {}, x264, {}, std::nullopt, {}, {0, {}}, 1};
  }
  fs::path dir;
};

TEST_F(EncodeSelfTest, WritesTheStreamTheLengthPrefixedFramesAndTheIndex) {
  // Frames reach the sink by two routes, from encode and from the final drain; both have to
  // produce the same file layout.
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "frames held until the drain" : "zero delay");
    FakeEncoderScript script;
    script.name = "x264";
    script.holdUntilDrain = hold;
    auto log = std::make_shared<FakeEncoderLog>();
    const fs::path path = dir / (hold ? "held.h264" : "s.h264");
    EXPECT_EQ(runEncodeSelfTest(path, false, 60, fakeBackends(plan(script), log)), 60u);

    const Bytes stream = readAll(path);
    const Bytes frames = readAll(fs::path(path.string() + ".frames"));
    const Bytes indexText = readAll(fs::path(path.string() + ".index.json"));
    const Json index = parseControlJson(std::string(indexText.begin(), indexText.end()));
    EXPECT_EQ(jsonNumber(&jsonMember(&index, "width"), 0), 1280);
    EXPECT_EQ(jsonNumber(&jsonMember(&index, "height"), 0), 720);
    EXPECT_EQ(jsonNumber(&jsonMember(&index, "fpsTarget"), 0), 60);
    EXPECT_EQ(jsonString(&jsonMember(&index, "encoder")), "x264");
    EXPECT_EQ(jsonString(&jsonMember(&index, "source")), "synthetic");
    EXPECT_EQ(jsonNumber(&jsonMember(&index, "encodedFrames"), 0), 60);
    EXPECT_EQ(jsonNumber(&jsonMember(&index, "bytes"), 0), static_cast<double>(stream.size()));
    const Json& entries = jsonMember(&index, "frames");
    ASSERT_TRUE(entries.isArray());
    ASSERT_EQ(std::get<JsonArray>(entries).size(), 60u);

    // Offsets add up, and the length-prefixed records rebuild the stream byte for byte.
    std::uint64_t offset = 0;
    // This position counts the prefixes and offset does not, so at the end the two differ by 60 *
    // 4 = 240 bytes.
    std::size_t at = 0;
    Bytes rebuilt;
    for (std::size_t i = 0; i < 60; ++i) {
      SCOPED_TRACE(i);
      const Json& entry = std::get<JsonArray>(entries)[i];
      EXPECT_EQ(jsonNumber(&jsonMember(&entry, "offset"), -1), static_cast<double>(offset));
      // Whole-number division comes before the conversion to double, as in the code under test:
      // frame 1 gives 16666 and frame 59 gives 983333.
      EXPECT_EQ(jsonNumber(&jsonMember(&entry, "ptsUs"), -1), static_cast<double>(i * 1000000 / 60));
      EXPECT_EQ(jsonBool(&jsonMember(&entry, "key"), false), i == 0);
      const auto length = static_cast<std::uint64_t>(jsonNumber(&jsonMember(&entry, "length"), 0));
      ASSERT_LE(at + 4, frames.size());
      const std::uint32_t prefix = frames[at] | frames[at + 1] << 8 | frames[at + 2] << 16 |
                                   static_cast<std::uint32_t>(frames[at + 3]) << 24;
      EXPECT_EQ(prefix, length);
      rebuilt.insert(rebuilt.end(), frames.begin() + static_cast<std::ptrdiff_t>(at + 4),
                     frames.begin() + static_cast<std::ptrdiff_t>(at + 4 + prefix));
      at += 4 + prefix;
      offset += length;
    }
    EXPECT_EQ(at, frames.size());
    EXPECT_EQ(offset, stream.size());
    EXPECT_EQ(rebuilt, stream);
    // The drain has to be the last call in both runs: a picture encoded after it could stay in the
    // encoder and be lost.
    EXPECT_EQ(log->calls.back(), "x264:drain");
  }
}

TEST_F(EncodeSelfTest, DesktopPicturesComeFromTheCapture) {
  FakeEncoderScript script;
  script.name = "x264";
  auto log = std::make_shared<FakeEncoderLog>();
  auto screen = std::make_shared<testing::FakeDesktop>();
  screen->screen = {1920, 1080};
  const fs::path path = dir / "d.h264";
  EXPECT_EQ(runEncodeSelfTest(path, true, 5, fakeBackends(plan(script), log), screen), 5u);
  // No monitor to capture through Windows.Graphics.Capture: five frames through GDI.
  EXPECT_EQ(screen->stretches, 5);
  const Bytes indexText = readAll(fs::path(path.string() + ".index.json"));
  const Json index = parseControlJson(std::string(indexText.begin(), indexText.end()));
  EXPECT_EQ(jsonString(&jsonMember(&index, "source")), "desktop");
  EXPECT_EQ(jsonNumber(&jsonMember(&index, "encodedFrames"), 0), 5);

  // A capture that cannot start ends the self-test before any output is opened.
  screen->inputDesktop = false;
  try {
    runEncodeSelfTest(dir / "locked.h264", true, 5, fakeBackends(plan(script), log), screen);
    // Reached only when nothing was thrown; without it a run that succeeds would pass the test.
    ADD_FAILURE() << "ran";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Interactive desktop is locked, secure or unavailable");
  }
  // Holds because the capture is built before the output streams; opening them first would leave
  // an empty file here.
  EXPECT_FALSE(fs::exists(dir / "locked.h264"));
}

TEST_F(EncodeSelfTest, RefusesAnOutputFolderThatDoesNotExistBeforeEncoding) {
  FakeEncoderScript script;
  script.name = "x264";
  auto log = std::make_shared<FakeEncoderLog>();
  try {
    // An ofstream creates a file but not its parent folder, so the missing folder makes the
    // opening fail.
    runEncodeSelfTest(dir / "missing" / "s.h264", false, 60, fakeBackends(plan(script), log));
    ADD_FAILURE() << "ran";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot open self-test output");
  }
  // The whole log is compared: the encoder was opened, since it is built before the files, but saw
  // no encode and no drain.
  EXPECT_EQ(log->calls, std::vector<std::string>{"x264:open"});
}

TEST_F(EncodeSelfTest, AnIncompleteStreamIsAnError) {
  FakeEncoderScript script;
  script.name = "x264";
  script.holdUntilDrain = true;
  auto log = std::make_shared<FakeEncoderLog>();
  EncoderBackends backends = fakeBackends(plan(script), log);
  // A backend that loses what it holds: drain hands out nothing.
  struct Lossy final : EncoderImplementation {
    void encode(const std::uint8_t*, std::uint64_t, std::vector<Frame>&) override {}
    bool setBitrate(std::uint32_t) override { return true; }
    std::uint32_t bitrate() override { return 0; }
    EncoderTuning tuning() override { return {}; }
    void requestKeyFrame() override {}
  };
  // Replacing the factory puts Lossy where the scripted encoder would be, so the count of written
  // frames stays 0 and 0 != 5 raises the error.
  backends.makeX264 = [](std::int32_t, std::int32_t, std::uint32_t, std::uint32_t,
                         const X264Settings&) { return std::make_unique<Lossy>(); };
  try {
    runEncodeSelfTest(dir / "lossy.h264", false, 5, backends);
    ADD_FAILURE() << "ran";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Encoder self-test produced an incomplete stream");
  }
  // The completeness check comes after the files are written, so an index on disk does not mean
  // that the run succeeded.
  EXPECT_TRUE(fs::exists(dir / "lossy.h264.index.json"));
}

TEST(SyntheticSelfTestFrame, ScrollsTheGradientAndFlipsTheCheckerboard) {
  Bytes bgra(1280 * 720 * 4);
  // Frame 11 tells the terms apart: 3 * 11 = 33 and 2 * 11 = 22 start the gradients, and 11 / 10 =
  // 1 makes the square at (0, 0) odd.
  drawSyntheticSelfTestFrame(11, bgra.data());
  const auto pixel = [&](int x, int y) { return &bgra[(static_cast<std::size_t>(y) * 1280 + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[0], 33);
  EXPECT_EQ(pixel(0, 0)[1], 22);
  EXPECT_EQ(pixel(0, 0)[2], 230) << "frame 11 flipped the squares";
  EXPECT_EQ(pixel(64, 0)[2], 30);
  // Past 255 the colours wrap: 333 becomes 77 and 722 becomes 210.
  EXPECT_EQ(pixel(300, 700)[0], (33 + 300) % 256);
  EXPECT_EQ(pixel(300, 700)[1], (22 + 700) % 256);
  EXPECT_EQ(pixel(300, 700)[3], 255);
}

}  // namespace
}  // namespace host
