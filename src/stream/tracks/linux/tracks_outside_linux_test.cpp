// Track output read by outside programs: "TSL1" messages by the independent Python decoder
// (tools/tsl1_decode.py), track packets split by tools/zrt1_split.py and each track's H.264
// decoded by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>

#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"
#include "media/capture/tracks/lossless_tiles.h"
#include "media/encode/nv12_convert.h"
#include "stream/tracks/track_pipeline_testing.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// The scripts are run from the source tree, so that tree has to be present when the test runs.
std::string tool(const char* name) { return std::string(ZORVANE_SOURCE_DIR) + "/tools/" + name; }

// The random suffix keeps test runs at the same time out of each other's files. Removal uses the
// error_code overload because an exception leaving a destructor would end the process.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("zorvane-tracks-" + std::to_string(std::random_device{}()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// A composed frame over plain memory: four bytes per pixel, rows without padding, all zero at
// first. nv12 stays empty until convert() is called, so the pixels have to be drawn before that.
struct Pixels : ComposedFrame {
  std::uint32_t width, height;
  std::vector<std::uint8_t> bgra, nv12;
  Pixels(std::uint32_t w, std::uint32_t h) : width(w), height(h), bgra(std::size_t{w} * h * 4) {}
  std::optional<std::vector<capture::PixelRect>> changedRects() override { return std::nullopt; }
  void visit(const std::vector<capture::PixelRect>& list, const Visitor& visitor) override {
    for (const capture::PixelRect& r : list) {
      // The visitor gets the rectangle's first pixel together with the stride of the whole
      // picture. In a picture 200 wide, left 64 and top 64 give the offset (64 * 200 + 64) * 4 =
      // 51456 and a stride of 800.
      visitor(bgra.data() + (static_cast<std::size_t>(r.top) * width + r.left) * 4, std::int64_t{width} * 4, r);
    }
  }
  // Rows go in pairs because NV12 stores one chroma row for two luma rows, so width and height
  // must be even. At 200x130 the luma takes 26000 bytes, and the chroma row for y 2 starts at
  // 26000 + 200.
  void convert() {
    nv12.assign(std::size_t{width} * height * 3 / 2, 0);
    for (std::uint32_t y = 0; y < height; y += 2) {
      const std::uint8_t* row = bgra.data() + std::size_t{y} * width * 4;
      convertBgraRowPair(row, row + std::size_t{width} * 4, nv12.data() + std::size_t{y} * width,
                         nv12.data() + std::size_t{y + 1} * width,
                         nv12.data() + std::size_t{width} * height + std::size_t{y / 2} * width, static_cast<int>(width));
    }
  }
};

// The tile's pixels as red, green, blue bytes row by row.
std::string rgbOf(const Pixels& p, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
  std::string out;
  for (std::uint32_t y = y0; y < y0 + h; ++y) {
    for (std::uint32_t x = x0; x < x0 + w; ++x) {
      const std::uint8_t* px = &p.bgra[(std::size_t{y} * p.width + x) * 4];
      // The bytes lie in memory as blue, green, red, alpha, so reading 2, 1, 0 gives red first and
      // leaves alpha out.
      out += static_cast<char>(px[2]);
      out += static_cast<char>(px[1]);
      out += static_cast<char>(px[0]);
    }
  }
  return out;
}

TEST(TracksOutside, TileMessagesDecodeToTheScreenPixels) {
  // Random colours, flat areas, gradients and row repeats, so every operation of the codec shows.
  Pixels screen(200, 130);
  // The fixed seed gives the same picture on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (std::uint32_t y = 0; y < screen.height; ++y) {
    for (std::uint32_t x = 0; x < screen.width; ++x) {
      std::uint8_t* px = &screen.bgra[(std::size_t{y} * screen.width + x) * 4];
      // The bands are 50 pixels wide and the tiles 64, so the first three tile columns each hold
      // two patterns. The last column, x 192 to 199, lies wholly in the fourth band.
      const std::uint32_t area = (x / 50) % 4;
      const std::uint32_t r = static_cast<std::uint32_t>(random());
      if (area == 0) {
        px[0] = static_cast<std::uint8_t>(r), px[1] = static_cast<std::uint8_t>(r >> 8), px[2] = static_cast<std::uint8_t>(r >> 16);
      } else if (area == 1) {
        // The colour changes at y 64, which is a tile edge, so within one tile this band has a
        // single colour.
        px[0] = 30, px[1] = 200, px[2] = static_cast<std::uint8_t>(y < 64 ? 10 : 240);
      } else if (area == 2) {
        // Gradients with a little noise, one bit in blue and three in green. The cast wraps on
        // purpose of the pattern: at x 100 the green value 300 becomes 44 before the noise.
        px[0] = static_cast<std::uint8_t>(x + (r & 1)), px[1] = static_cast<std::uint8_t>(x * 3 + (r & 7)), px[2] = static_cast<std::uint8_t>(y * 2);
      } else {
        // The value depends on x alone, so each row of this band repeats the one above.
        px[0] = px[1] = px[2] = static_cast<std::uint8_t>((x % 7) * 30);
      }
      px[3] = static_cast<std::uint8_t>(r >> 24);  // alpha is not carried
    }
  }
  screen.convert();
  LosslessSettings settings;
  settings.idleTimeMs = 0;  // no time limit: every tile in one message
  LosslessTileSource source(screen.width, screen.height, settings);
  // The picture stays the same through both observations and the comparison between them, so the
  // message collected afterwards has to carry exactly the pixels drawn above.
  source.observeFrame(screen, 1000, screen.nv12.data(), screen.nv12.size(), true);
  source.comparePending(screen);
  source.observeFrame(screen, 300000, screen.nv12.data(), screen.nv12.size(), false);
  const auto message = source.collect(false, true);
  ASSERT_TRUE(message);

  const ProgramRun run = runProgram("/usr/bin/python3", {tool("tsl1_decode.py")},
                                    std::string(message->begin(), message->end()));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Json decoded = parseControlJson(run.out);
  EXPECT_EQ(jsonNumber(&jsonMember(&decoded, "sequence"), 0), 1);
  const Json& tiles = jsonMember(&decoded, "tiles");
  ASSERT_TRUE(tiles.isArray());
  ASSERT_EQ(std::get<JsonArray>(tiles).size(), 12u);  // 4 x 3 tiles
  for (const Json& tile : std::get<JsonArray>(tiles)) {
    const auto index = static_cast<std::uint32_t>(jsonNumber(&jsonMember(&tile, "index"), -1));
    SCOPED_TRACE(index);
    // Tiles are numbered row by row, four to a row. Index 11 lies at x 192, y 128 and is only 8 by
    // 2 pixels, because the screen ends at 200 and 130.
    const std::uint32_t x = (index % 4) * 64, y = (index / 4) * 64;
    const auto w = static_cast<std::uint32_t>(jsonNumber(&jsonMember(&tile, "width"), 0));
    const auto h = static_cast<std::uint32_t>(jsonNumber(&jsonMember(&tile, "height"), 0));
    EXPECT_EQ(w, std::min(64u, screen.width - x));
    EXPECT_EQ(h, std::min(64u, screen.height - y));
    EXPECT_EQ(jsonString(&jsonMember(&tile, "sha256")), sha256Hex(rgbOf(screen, x, y, w, h)));
  }
}

// Gives one line of width, height and frame count, with its line break, such as "320,180,120\n".
// The count comes from reading the frames through, not from a header. A failed run returns the
// error text, so the comparison in the test prints it.
std::string probe(const fs::path& file) {
  const ProgramRun run = runProgram("/usr/bin/ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                                         "-show_entries", "stream=width,height,nb_read_frames",
                                                         "-of", "csv=p=0", file.string()});
  return run.exitCode == 0 ? run.out : "ffprobe failed: " + run.err;
}

// The mean luma of a track's first decoded picture.
int meanLuma(const fs::path& file) {
  const ProgramRun run = runProgram("/usr/bin/ffmpeg", {"-v", "error", "-i", file.string(), "-frames:v", "1", "-f",
                                                        "rawvideo", "-pix_fmt", "gray", "-"});
  // No mean of bytes can be -1, so a failed decode also fails the comparison. The check for empty
  // output keeps the division below from dividing by zero.
  if (run.exitCode != 0 || run.out.empty()) return -1;
  std::uint64_t sum = 0;
  // The loop variable is unsigned because plain char may be signed, and luma values from 128 up
  // would then be subtracted.
  for (unsigned char c : run.out) sum += c;
  return static_cast<int>(sum / run.out.size());
}

TEST(TracksOutside, EachTrackDecodesToItsOwnMonitorsPicture) {
  if (!fs::exists("/usr/bin/ffprobe") || !fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is missing";
  testing::FakeTrackDesktop d(320, 180);
  TrackSourcePlan plan = d.plan(2);
  const auto start = std::chrono::steady_clock::now();
  TrackSourcePipeline p(
      plan, false,
      [start] {
        // The clock counts microseconds from the start of the test; the added 1 keeps a reading
        // within the first microsecond from being 0.
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count() + 1);
      },
      [&d] { return d.list(); }, d.factory(), [&d](const std::u16string& name) { return d.modeRect(name); },
      d.access(testing::softwareBackends()));
  TempDir dir;
  const fs::path recording = dir.path / "tracks.zrt1";
  {
    // The file lives in a block of its own so that it is flushed and closed before the splitter
    // opens it.
    std::ofstream file(recording, std::ios::binary);
    // The counts checked below require these 120 steps to yield 120 pictures for each of the two
    // tracks.
    for (int i = 0; i < 120; ++i) {
      for (const auto& packet : p.step()) {
        file.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(packet.size()));
      }
    }
  }
  const ProgramRun split = runProgram("/usr/bin/python3", {tool("zrt1_split.py"), recording.string(), dir.path.string()});
  ASSERT_EQ(split.exitCode, 0) << split.err;
  const Json report = parseControlJson(split.out);
  EXPECT_EQ(jsonNumber(&jsonMember(&jsonMember(&report, "video"), "0"), 0), 120);
  EXPECT_EQ(jsonNumber(&jsonMember(&jsonMember(&report, "video"), "1"), 0), 120);
  EXPECT_EQ(probe(dir.path / "track0.h264"), "320,180,120\n");
  EXPECT_EQ(probe(dir.path / "track1.h264"), "320,180,120\n");
  // Track 0's background is dark, track 1's light (each monitor draws its own picture); the
  // decoder widens the video range 16..235 to 0..255.
  const auto full = [](int video) { return (video - 16) * 255 / 219; };
  // The expected mean gives the value 235 a weight of 16/320 over the background. For track 0 that
  // is 60 + 8 = 68, widened to 60; for track 1 it is 180 + 2 = 182, widened to 193. The tolerance
  // of 4 leaves room for integer rounding and coding loss.
  EXPECT_NEAR(meanLuma(dir.path / "track0.h264"), full(60 + (235 - 60) * 16 / 320), 4);
  EXPECT_NEAR(meanLuma(dir.path / "track1.h264"), full(180 + (235 - 180) * 16 / 320), 4);
}

}  // namespace
}  // namespace host
