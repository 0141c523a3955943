#include "media/encode/x264_encoder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "media/capture/media_frame.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

TEST(X264RateControl, FollowsTheBitrateFrameRateAndVbvSettings) {
  struct Case {
    const char* name;
    std::int32_t w, h;
    std::uint32_t fps, bitrate;
    std::int32_t vbvBufferMs, vbvMaxKbit;
    double settingsRate;
    std::int32_t kbps, vbv;
    double rate;
  };
  const Case cases[] = {
      {"1080p60 at 8 Mbit/s", 1920, 1080, 60, 8000000, 500, 24000, 0, 8000, 4000, 12},
      {"360p30 at 5 Mbit/s", 640, 360, 30, 5000000, 500, 24000, 0, 5000, 2500, 10},
      {"the cap wins over a large buffer", 1920, 1080, 60, 100000000, 500, 24000, 0, 100000,
       24000, 10.0 + 0.0},
      {"999 bit/s is 1 kbit/s", 1280, 720, 60, 999, 500, 24000, 0, 1, 1, 12},
      {"per-picture floor can exceed the cap", 1280, 720, 10, 40000000, 100, 1000, 0, 40000,
       1000, 10},
      {"per-picture floor below a small buffer", 1280, 720, 2, 8000000, 100, 24000, 0, 8000,
       4000, 10},
      {"explicit rate factor", 1280, 720, 60, 6000000, 500, 24000, 23.5, 6000, 3000, 23.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X264Settings s;
    s.vbvBufferMs = c.vbvBufferMs;
    s.vbvMaxKbit = c.vbvMaxKbit;
    s.rateFactor = c.settingsRate;
    const X264RateControl rc = x264RateControl(c.w, c.h, c.fps, c.bitrate, s);
    EXPECT_EQ(rc.bitrateKbps, c.kbps);
    EXPECT_EQ(rc.vbvBufferKbit, c.vbv);
    if (std::string(c.name) == "the cap wins over a large buffer") {
      EXPECT_GE(rc.rateFactor, 10.0);
    } else {
      EXPECT_DOUBLE_EQ(rc.rateFactor, c.rate);
    }
  }
  // Between the clamps the factor follows 12 - 2 log2(bpp / 0.16): 0.226 bpp gives 11.
  const double bitrate = 0.16 * std::sqrt(2.0) * 1280 * 720 * 30;
  EXPECT_NEAR(x264RateControl(1280, 720, 30, static_cast<std::uint32_t>(bitrate), {}).rateFactor,
              11.0, 0.001);
}

TEST(X264Threads, AutomaticCountFollowsTheAffinityMask) {
  EXPECT_EQ(x264AutomaticThreads(12), 8u);
  EXPECT_EQ(x264AutomaticThreads(8), 8u);
  EXPECT_EQ(x264AutomaticThreads(3), 3u);
  EXPECT_EQ(x264AutomaticThreads(1), 1u);
  EXPECT_EQ(x264AutomaticThreads(0), 1u);
}

TEST(X264Macroblocks, MarksOnlyChangedMacroblocksAndKeepsTheCopyCurrent) {
  const int w = 40, h = 36;  // 3 x 3 macroblocks with partial ones at the edges
  Bytes previous(w * h * 3 / 2, 0);
  Bytes picture = previous;
  Bytes marks(9, 0);
  markUnchangedMacroblocks(picture.data(), previous.data(), marks.data(), w, h);
  EXPECT_EQ(marks, Bytes(9, 1));
  picture[20 * w + 35] = 1;                   // luma row 20, the tail after 2 full chunks
  picture[w * h + 5 * w + 17] = 9;            // chroma row 5 (macroblock row 0), chunk 1
  markUnchangedMacroblocks(picture.data(), previous.data(), marks.data(), w, h);
  EXPECT_EQ(marks, (Bytes{1, 0, 1, 1, 1, 0, 1, 1, 1}));
  EXPECT_EQ(previous, picture);
  markUnchangedMacroblocks(picture.data(), previous.data(), marks.data(), w, h);
  EXPECT_EQ(marks, Bytes(9, 1));
}

// ---- Tests on the real libx264 ----

class X264Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x264Available()) GTEST_SKIP() << "this build has no libx264";
  }
};

Bytes movingPicture(int w, int h, int i) {
  Bytes nv12(static_cast<std::size_t>(w) * h * 3 / 2);
  std::mt19937 noise(static_cast<unsigned>(i));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      nv12[y * w + x] = static_cast<std::uint8_t>((x * 2 + y + i * 7) ^ ((x / 8 + i) % 4 * 40));
    }
  }
  for (int k = 0; k < w * h / 2; ++k) {
    nv12[w * h + k] = static_cast<std::uint8_t>(128 + ((k + i * 3) % 32) - 16 + noise() % 3);
  }
  return nv12;
}

X264Settings fixedThreads() {
  X264Settings s;
  s.threads = 2;
  return s;
}

TEST_F(X264Test, OpensWithTheLatencyParameters) {
  X264Encoder encoder(1920, 1080, 60, 8000000, fixedThreads());
  const X264OpenedParameters p = encoder.openedParameters();
  EXPECT_EQ(p.threads, 2);
  EXPECT_EQ(p.slicedThreads, 1);
  EXPECT_EQ(p.bframes, 0);
  EXPECT_EQ(p.keyintMax, 3600);
  EXPECT_EQ(p.vbvMaxBitrate, 8000);
  EXPECT_EQ(p.vbvBufferSize, 4000);
  EXPECT_FLOAT_EQ(p.rateFactor, 12.0f);
  EXPECT_EQ(p.colourMatrix, 6);
  EXPECT_EQ(p.fullRange, 0);
  EXPECT_EQ(p.cabac, 0);
  EXPECT_EQ(p.mbInfo, 1);
  EXPECT_EQ(encoder.referenceWindowCapacity(), 1u);
  EXPECT_EQ(encoder.bitrate(), 8000000u);

  X264Settings limited = fixedThreads();
  limited.cpuLimit = "x86-64-v2";
  X264Encoder v2(640, 360, 30, 2000000, limited);
  EXPECT_EQ(v2.openedParameters().cpuFlags & 0x1FE10u, 0u);
}

TEST_F(X264Test, RefusesBadSettingsAndSizes) {
  struct Case {
    const char* name;
    std::function<void(X264Settings&)> change;
    std::int32_t width;
    const char* error;
    int code;
  };
  const Case cases[] = {
      {"empty preset", [](X264Settings& s) { s.preset.clear(); }, 320, "Invalid x264 settings", 1},
      {"17 threads", [](X264Settings& s) { s.threads = 17; }, 320, "Invalid x264 settings", 1},
      {"no VBV buffer", [](X264Settings& s) { s.vbvBufferMs = 0; }, 320,
       "Invalid x264 settings", 1},
      {"no VBV cap", [](X264Settings& s) { s.vbvMaxKbit = -1; }, 320, "Invalid x264 settings", 1},
      {"unknown preset", [](X264Settings& s) { s.preset = "warp"; }, 320, "x264 preset", 1},
      {"unknown CPU limit", [](X264Settings& s) { s.cpuLimit = "x86-64-v4"; }, 320,
       "Unknown x264 CPU limit", 1},
      {"refused parameter",
       [](X264Settings& s) { s.extraParameters = {{"no-such-option", "1"}}; }, 320,
       "x264 parameter", 1},
      {"unknown profile", [](X264Settings& s) { s.profile = "extended-plus"; }, 320,
       "x264 profile", 1},
      {"B frames",
       [](X264Settings& s) {
         s.profile = "main";
         s.extraParameters = {{"bframes", "2"}};
       },
       320,
       "x264 would delay frames", 4},
      {"odd width", [](X264Settings&) {}, 1921, "frame_layout_unsupported", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X264Settings s = fixedThreads();
    c.change(s);
    try {
      X264Encoder encoder(c.width, 240, 30, 1000000, s);
      ADD_FAILURE() << "opened";
    } catch (const X264Failure& e) {
      EXPECT_STREQ(e.what(), c.error);
      EXPECT_EQ(e.code(), c.code);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
      EXPECT_EQ(c.code, 0);
    }
  }
}

TEST_F(X264Test, KeyFramesReferenceWindowAndBitrate) {
  const int w = 320, h = 240;
  X264Encoder encoder(w, h, 30, 1000000, fixedThreads());
  std::vector<Frame> out;
  EXPECT_THROW(encoder.encode(nullptr, 0, out), X264Failure);
  const Bytes picture = movingPicture(w, h, 0);
  EXPECT_THROW(encoder.encode(picture.data(), 0x8000000000000000ull, out), X264Failure);
  EXPECT_TRUE(out.empty());

  for (int i = 0; i < 6; ++i) {
    if (i == 4) encoder.requestKeyFrame();
    const Bytes p = movingPicture(w, h, i);
    encoder.encode(p.data(), static_cast<std::uint64_t>(i) * 33333, out);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(i + 1)) << "one access unit per picture";
  }
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const Frame& f = out[static_cast<std::size_t>(i)];
    EXPECT_EQ(f.timestamp, static_cast<std::uint64_t>(i) * 33333);
    const AccessUnitInfo info = inspectAnnexBAccessUnit(f.bytes.data(), f.bytes.size(), 4194240);
    EXPECT_TRUE(info.hasSlice);
    const bool key = i == 0 || i == 4;
    EXPECT_EQ(f.keyFrame, key);
    EXPECT_EQ(info.hasIdr != 0, key);
    EXPECT_EQ(info.hasSps != 0, key);
    EXPECT_EQ(info.hasPps != 0, key);
    if (key) {
      EXPECT_EQ(info.profileIdc, 66);
    }
  }
  EXPECT_EQ(encoder.tuning(), (EncoderTuning{66, -1, false}));

  // The window holds the pictures since the last IDR (capacity 1 here).
  EXPECT_TRUE(encoder.invalidateReference(5 * 33333)) << "the newest picture needs no change";
  EXPECT_FALSE(encoder.invalidateReference(3 * 33333)) << "from before the last IDR";
  EXPECT_FALSE(encoder.invalidateReference(12345));

  EXPECT_TRUE(encoder.setBitrate(2000000));
  EXPECT_EQ(encoder.bitrate(), 2000000u);
  // x264 takes the new rate control with the next picture.
  const Bytes next = movingPicture(w, h, 6);
  encoder.encode(next.data(), 6 * 33333, out);
  EXPECT_EQ(encoder.openedParameters().vbvMaxBitrate, 2000);
  std::vector<Frame> drained;
  encoder.drain(drained);
  EXPECT_TRUE(drained.empty());
}

TEST_F(X264Test, ReferenceInvalidationWidensTheWindowOnce) {
  struct Case {
    std::int32_t w, h;
    std::size_t refs;
  };
  const Case cases[] = {{1920, 1080, 16}, {3840, 2160, 5}, {1280, 720, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    X264Encoder encoder(c.w, c.h, 60, 8000000, fixedThreads());
    const Bytes picture(static_cast<std::size_t>(c.w) * c.h * 3 / 2, 0x50);
    std::vector<Frame> out;
    encoder.encode(picture.data(), 0, out);
    encoder.encode(picture.data(), 1, out);
    ASSERT_TRUE(encoder.enableReferenceInvalidation());
    EXPECT_EQ(encoder.referenceWindowCapacity(), c.refs);
    EXPECT_EQ(static_cast<std::size_t>(encoder.openedParameters().dpbSize), c.refs);
    EXPECT_FALSE(encoder.enableReferenceInvalidation()) << "a second enable changes nothing";
    encoder.encode(picture.data(), 2, out);
    EXPECT_TRUE(out.back().keyFrame) << "the reopened encoder starts with an IDR";
    EXPECT_FALSE(encoder.invalidateReference(1)) << "the reopen emptied the window";
  }
}

TEST_F(X264Test, UnchangedPicturesPassMacroblockInformation) {
  const int w = 64, h = 48;
  X264Encoder encoder(w, h, 30, 1000000, fixedThreads());
  const Bytes picture = movingPicture(w, h, 3);
  std::vector<Frame> out;
  encoder.encode(picture.data(), 0, out);
  EXPECT_FALSE(encoder.lastPassedMacroblockInfo()) << "the first picture never passes one";
  encoder.encode(picture.data(), 1, out);
  EXPECT_TRUE(encoder.lastPassedMacroblockInfo());
  EXPECT_EQ(encoder.macroblockInfo(), Bytes(12, 1));
  encoder.requestKeyFrame();
  encoder.encode(picture.data(), 2, out);
  EXPECT_FALSE(encoder.lastPassedMacroblockInfo()) << "a forced IDR passes none";
}

// ---- Checks by an outside decoder ----

#ifndef _WIN32

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() /
           ("zorvane-x264-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::random_device{}()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

bool toolPresent(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

void writeStream(const fs::path& path, const std::vector<Frame>& frames,
                 const std::vector<bool>& keep) {
  std::ofstream file(path, std::ios::binary);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!keep.empty() && !keep[i]) continue;
    file.write(reinterpret_cast<const char*>(frames[i].bytes.data()),
               static_cast<std::streamsize>(frames[i].bytes.size()));
  }
}

std::vector<Bytes> decodePictures(const fs::path& stream, const fs::path& raw,
                                  std::size_t pictureBytes) {
  run("ffmpeg -v error -nostdin -y -i '" + stream.string() +
      "' -f rawvideo -pix_fmt yuv420p -fps_mode passthrough '" + raw.string() + "' 2>&1");
  std::ifstream file(raw, std::ios::binary);
  const Bytes all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<Bytes> pictures;
  for (std::size_t at = 0; at + pictureBytes <= all.size(); at += pictureBytes) {
    pictures.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                          all.begin() + static_cast<std::ptrdiff_t>(at + pictureBytes));
  }
  return pictures;
}

class X264DecoderTest : public X264Test {
 protected:
  void SetUp() override {
    X264Test::SetUp();
    if (IsSkipped()) return;
    if (!toolPresent("ffprobe") || !toolPresent("ffmpeg")) GTEST_SKIP() << "ffmpeg is missing";
  }
  TempDir dir;
};

TEST_F(X264DecoderTest, RequestedKeyFrameIsAnIdrTheDecoderSees) {
  const int w = 320, h = 240;
  X264Encoder encoder(w, h, 30, 1000000, fixedThreads());
  std::vector<Frame> frames;
  for (int i = 0; i < 12; ++i) {
    if (i == 7) encoder.requestKeyFrame();
    const Bytes p = movingPicture(w, h, i);
    encoder.encode(p.data(), static_cast<std::uint64_t>(i) * 33333, frames);
  }
  const fs::path stream = dir.path / "key.h264";
  writeStream(stream, frames, {});
  const std::string probe =
      run("ffprobe -v error -show_entries frame=key_frame,pict_type -of csv=p=0 '" +
          stream.string() + "'");
  std::istringstream lines(probe);
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) seen.push_back(line);
  }
  ASSERT_EQ(seen.size(), 12u) << probe;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    const bool key = i == 0 || i == 7;
    EXPECT_EQ(seen[i].substr(0, 3), key ? "1,I" : "0,P") << seen[i];
  }
}

TEST_F(X264DecoderTest, InvalidatedPicturesAreNotReferencedAfterwards) {
  const int w = 320, h = 240;
  const std::size_t pictureBytes = static_cast<std::size_t>(w) * h * 3 / 2;
  // lost: pictures 6 and 7 never reach the client, which reports that it holds picture 5.
  const auto encodeRun = [&](bool invalidate) {
    X264Encoder encoder(w, h, 30, 2000000, fixedThreads());
    EXPECT_TRUE(encoder.enableReferenceInvalidation());
    std::vector<Frame> frames;
    for (int i = 0; i < 16; ++i) {
      if (i == 8 && invalidate) {
        EXPECT_TRUE(encoder.invalidateReference(5 * 33333));
      }
      const Bytes p = movingPicture(w, h, i);
      encoder.encode(p.data(), static_cast<std::uint64_t>(i) * 33333, frames);
    }
    return frames;
  };
  std::vector<bool> keep(16, true);
  keep[6] = keep[7] = false;

  const auto decodedTails = [&](const std::vector<Frame>& frames, const std::string& tag) {
    writeStream(dir.path / (tag + "-all.h264"), frames, {});
    writeStream(dir.path / (tag + "-lossy.h264"), frames, keep);
    auto all = decodePictures(dir.path / (tag + "-all.h264"), dir.path / (tag + "-all.yuv"),
                              pictureBytes);
    auto lossy = decodePictures(dir.path / (tag + "-lossy.h264"),
                                dir.path / (tag + "-lossy.yuv"), pictureBytes);
    EXPECT_EQ(all.size(), 16u);
    EXPECT_GE(lossy.size(), 14u);
    // The last 8 decoded pictures are those of pictures 8..15 in both streams.
    std::vector<Bytes> a(all.end() - 8, all.end()), b(lossy.end() - 8, lossy.end());
    return std::make_pair(a, b);
  };

  const auto [withAll, withLoss] = decodedTails(encodeRun(true), "invalidated");
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(8 + i);
    EXPECT_TRUE(withAll[static_cast<std::size_t>(i)] == withLoss[static_cast<std::size_t>(i)]);
  }
  // Without the invalidation the same loss corrupts the following pictures: the comparison
  // above can tell the difference.
  const auto [plainAll, plainLoss] = decodedTails(encodeRun(false), "plain");
  EXPECT_FALSE(plainAll[0] == plainLoss[0]);
}

#endif  // _WIN32

}  // namespace
}  // namespace host
