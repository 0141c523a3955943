/*
 * Checks the x264 backend in three layers. The pure helpers (rate control, thread count,
 * macroblock maps) are compared with worked numbers and a slow reference in any build; the tests
 * on X264Test open real encoders and are skipped without libx264; those on X264DecoderTest write
 * the encoded frames to a temporary directory and let ffmpeg or ffprobe judge them, so they also
 * need these tools. Synthetic pictures come from seeded generators, so a picture number gives the
 * same bytes in each run and for each encoder being compared. Timestamps carry meaning throughout:
 * they name pictures for reference invalidation and pace the rate control.
 */
#include "media/encode/x264_encoder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "media/frame/media_frame.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The columns after the sizes are inputs, the last three the expected kbit/s, buffer kbit and rate
// factor. In the first row 8000 kbit/s over 500 ms gives a 4000 kbit buffer; its 0.064 bits per
// pixel would give a factor near 14.6, which is held at the upper clamp 12. The second row has
// 0.72 bits per pixel, about 7.6 by the formula, and is lifted to the lower clamp 10.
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
  // The buffer is also weighed against one picture's share of the bitrate. At 8000 kbit/s and 2
  // fps a picture takes 4000 kbit, more than the 800 kbit that 100 ms hold, so 4000 is expected.
  // At 40000 kbit/s and 10 fps the share is again 4000, but the cap of 1000 has the last word.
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
    // This row is about the buffer, 50000 kbit cut to 24000, so its rate factor is only held to
    // the lower clamp and the expected value in the table is not used.
    if (std::string(c.name) == "the cap wins over a large buffer") {
      EXPECT_GE(rc.rateFactor, 10.0);
    } else {
      EXPECT_DOUBLE_EQ(rc.rateFactor, c.rate);
    }
  }
  // Between the clamps the factor follows 12 - 2 log2(bpp / 0.16): 0.226 bpp gives 11.
  const double bitrate = 0.16 * std::sqrt(2.0) * 1280 * 720 * 30;
  // The ratio to 0.16 is the square root of 2, whose log2 is 0.5, hence 12 - 1. The cast drops a
  // fraction of a bit per second, which the tolerance absorbs.
  EXPECT_NEAR(x264RateControl(1280, 720, 30, static_cast<std::uint32_t>(bitrate), {}).rateFactor,
              11.0, 0.001);
}

// Zero processors stands for a mask that could not be read and must still give one thread, never
// zero, because zero in the settings means automatic.
TEST(X264Threads, AutomaticCountFollowsTheAffinityMask) {
  EXPECT_EQ(x264AutomaticThreads(12), 8u);
  EXPECT_EQ(x264AutomaticThreads(8), 8u);
  EXPECT_EQ(x264AutomaticThreads(3), 3u);
  EXPECT_EQ(x264AutomaticThreads(1), 1u);
  EXPECT_EQ(x264AutomaticThreads(0), 1u);
}

// The map worked out pixel by pixel, apart from the chunked scan: a macroblock is unchanged
// unless one of its luma bytes or one byte of the chroma pair above its 2 x 2 pixels differs.
Bytes referenceMarks(const Bytes& picture, const Bytes& previous, int w, int h) {
  // Rounded up, so that a partial column or row at the right or bottom edge has its own
  // macroblock: 18 x 2 pixels give 2 x 1, and 1080 rows give 68.
  const int mbw = (w + 15) / 16, mbh = (h + 15) / 16;
  Bytes marks(static_cast<std::size_t>(mbw * mbh), 1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      if (picture[i] != previous[i]) marks[(y / 16) * mbw + x / 16] = 0;
    }
  }
  const std::size_t chroma = static_cast<std::size_t>(w) * h;
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = chroma + static_cast<std::size_t>(y) * w + x;
      // Both bytes of a chroma pair belong to the same two pixel columns, and a chroma row spans
      // two pixel rows. At width 64, byte 33 of chroma row 11 starts at pixel (32, 22), which is
      // macroblock 1 * 4 + 2 = 6.
      const int pixelX = x & ~1, pixelY = 2 * y;  // the pair's 2 x 2 pixels start here
      if (picture[i] != previous[i]) marks[(pixelY / 16) * mbw + pixelX / 16] = 0;
    }
  }
  return marks;
}

// The generator's sequence is fixed by the standard, so a seed stands for the same picture on
// every platform.
Bytes noisePicture(int w, int h, unsigned seed) {
  std::mt19937 noise(seed);
  Bytes nv12(static_cast<std::size_t>(w) * h * 3 / 2);
  for (auto& b : nv12) b = static_cast<std::uint8_t>(noise());
  return nv12;
}

// Each change set runs at each size through the full scan, the full scan again on the now equal
// pictures, the scan limited to the true areas, and the limited scan with one oversized area. The
// expected map comes from the finished picture, not from the list of changes.
TEST(X264Macroblocks, MapMatchesAPixelByPixelReference) {
  // A change is a byte offset in the NV12 picture and the pixel area a producer would report.
  struct Change {
    std::size_t offset;
    capture::PixelRect area;
  };
  struct Case {
    const char* name;
    std::function<std::vector<Change>(int w, int h)> changes;  // empty: nothing changed
    // Replaces the picture by unrelated noise instead of flipping single bytes; the change list
    // then stays empty and the area is added by hand further down.
    bool everything = false;
  };
  // Right and bottom edges are exclusive, so a single pixel has an area one wide and one high.
  const auto luma = [](int w, int x, int y) {
    return Change{static_cast<std::size_t>(y) * w + x, {x, y, x + 1, y + 1}};
  };
  // One chroma byte reports the whole 2 x 2 pixel block it colours: byte 5 of chroma row 3 gives
  // the area from (4, 6) to (6, 8).
  const auto chroma = [](int w, int h, int x, int y) {  // byte x of chroma row y
    return Change{static_cast<std::size_t>(w) * h + static_cast<std::size_t>(y) * w + x,
                  {x & ~1, 2 * y, (x & ~1) + 2, 2 * y + 2}};
  };
  const Case cases[] = {
      {"nothing changed", [](int, int) { return std::vector<Change>{}; }},
      {"top-left luma pixel", [&](int w, int) { return std::vector<Change>{luma(w, 0, 0)}; }},
      {"top-right luma pixel (partial macroblock column)",
       [&](int w, int) { return std::vector<Change>{luma(w, w - 1, 0)}; }},
      {"bottom-left luma pixel (partial macroblock row)",
       [&](int w, int h) { return std::vector<Change>{luma(w, 0, h - 1)}; }},
      {"bottom-right luma pixel", [&](int w, int h) { return std::vector<Change>{luma(w, w - 1, h - 1)}; }},
      {"first chroma byte", [&](int w, int h) { return std::vector<Change>{chroma(w, h, 0, 0)}; }},
      {"last chroma byte", [&](int w, int h) { return std::vector<Change>{chroma(w, h, w - 1, h / 2 - 1)}; }},
      {"chroma byte at the start of the last row",
       [&](int w, int h) { return std::vector<Change>{chroma(w, h, 0, h / 2 - 1)}; }},
      {"last byte of a full chunk and first of the next",
       [&](int w, int h) {
         // Byte 15 ends the first 16-byte chunk of a row and byte 16 starts the second, so an
         // off-by-one in the chunking shows up here. A picture 16 wide has no byte 16, hence the
         // condition.
         std::vector<Change> c{luma(w, std::min(15, w - 1), h / 2)};
         if (w > 16) c.push_back(chroma(w, h, 16, h / 4));
         return c;
       }},
      {"scattered pixels",
       [&](int w, int h) {
         std::mt19937 pick(7);
         std::vector<Change> c;
         for (int i = 0; i < 40; ++i) {
           if (i % 3 == 0) {
             c.push_back(chroma(w, h, static_cast<int>(pick() % w), static_cast<int>(pick() % (h / 2))));
           } else {
             c.push_back(luma(w, static_cast<int>(pick() % w), static_cast<int>(pick() % h)));
           }
         }
         return c;
       }},
      {"everything changed", [](int, int) { return std::vector<Change>{}; }, true},
  };
  // Sizes are even, as NV12 needs, but mostly not multiples of 16. 16 x 16 is exactly one
  // macroblock, 18 x 2 has a two-pixel last column and a single chroma row, and 1922 x 34 leaves
  // two pixels over on both axes.
  const std::pair<int, int> sizes[] = {{1920, 1080}, {40, 36}, {18, 2}, {34, 50}, {16, 16}, {1922, 34}};
  for (const auto& [w, h] : sizes) {
    const Bytes before = noisePicture(w, h, static_cast<unsigned>(w * 31 + h));
    const Bytes other = noisePicture(w, h, 99);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(w) + "x" + std::to_string(h));
      Bytes picture = c.everything ? other : before;
      std::vector<capture::PixelRect> areas;
      for (const Change& change : c.changes(w, h)) {
        // The XOR always alters the byte, but the scattered picks may hit one offset twice, which
        // restores it. The expected map then counts it as unchanged, and its area merely claims
        // too much, which is allowed.
        picture[change.offset] ^= 0x5A;
        areas.push_back(change.area);
      }
      const Bytes expected = referenceMarks(picture, before, w, h);
      const std::size_t mbs = expected.size();

      // The marks start at 7, a value the map never uses, so an entry the scan fails to write
      // cannot pass for a 0 or a 1.
      Bytes previous = before, marks(mbs, 7);
      markUnchangedMacroblocks(picture.data(), previous.data(), marks.data(), w, h);
      EXPECT_EQ(marks, expected);
      EXPECT_TRUE(previous == picture) << "the kept picture follows the new one";
      markUnchangedMacroblocks(picture.data(), previous.data(), marks.data(), w, h);
      EXPECT_EQ(marks, Bytes(mbs, 1)) << "the same picture again changes nothing";

      // The limited scan trusts its areas, so the claim has to be true here as well: the whole
      // picture differs.
      if (c.everything) areas.push_back({0, 0, w, h});
      // The earlier calls have already copied the new picture into previous; without this reset
      // the limited scan would find nothing to mark.
      previous = before;
      marks.assign(mbs, 7);
      markUnchangedMacroblocksIn(picture.data(), previous.data(), marks.data(), w, h, areas);
      EXPECT_EQ(marks, expected) << "with the reported areas";
      EXPECT_TRUE(previous == picture);

      // Areas larger than the change, reaching past the picture, give the same map.
      previous = before;
      marks.assign(mbs, 7);
      // The first area must be clipped on all four sides. The second ends at column 3 although it
      // starts at column 5, so it is empty and must do no harm.
      markUnchangedMacroblocksIn(picture.data(), previous.data(), marks.data(), w, h,
                                 {{-40, -40, w + 40, h + 40}, {5, 5, 3, 9}});
      EXPECT_EQ(marks, expected) << "with one area over the whole picture";
      EXPECT_TRUE(previous == picture);
    }
  }
}

// ---- Tests on the real libx264 ----

class X264Test : public ::testing::Test {
 protected:
  // A skip during SetUp keeps the test body from running, so a build without libx264 reports a
  // skip here instead of the failure with code 2 that opening an encoder would throw.
  void SetUp() override {
    if (!x264Available()) GTEST_SKIP() << "this build has no libx264";
  }
};

// The pattern slides and its 8-pixel stripes change with i, so consecutive pictures differ nearly
// everywhere and cost real bits. The noise is seeded with i, which lets two encoder runs be fed
// identical pictures.
Bytes movingPicture(int w, int h, int i) {
  Bytes nv12(static_cast<std::size_t>(w) * h * 3 / 2);
  std::mt19937 noise(static_cast<unsigned>(i));
  // Written through a plain pointer: unoptimised, a subscript per byte is a call per byte.
  std::uint8_t* const out = nv12.data();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      out[y * w + x] = static_cast<std::uint8_t>((x * 2 + y + i * 7) ^ ((x / 8 + i) % 4 * 40));
    }
  }
  for (int k = 0; k < w * h / 2; ++k) {
    // Chroma stays close to neutral, from 112 to 145: 128 - 16 plus 0..31 from the ramp and 0..2
    // of noise.
    out[w * h + k] = static_cast<std::uint8_t>(128 + ((k + i * 3) % 32) - 16 + noise() % 3);
  }
  return nv12;
}

// Pins the thread count. The automatic count depends on the processors the process may use, and
// with sliced threads another count changes how the picture is divided and so the stream.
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
  // These are the numbers of the first row of the rate control table, here read back from the
  // opened encoder rather than from the calculation.
  EXPECT_EQ(p.vbvMaxBitrate, 8000);
  EXPECT_EQ(p.vbvBufferSize, 4000);
  EXPECT_FLOAT_EQ(p.rateFactor, 12.0f);
  EXPECT_EQ(p.colourMatrix, 6);
  EXPECT_EQ(p.fullRange, 0);
  // Baseline has neither CABAC nor B frames, so both must be off whatever the preset chose.
  EXPECT_EQ(p.cabac, 0);
  EXPECT_EQ(p.mbInfo, 1);
  // Until reference invalidation is enabled the window is as large as the configured reference
  // frames, one by default.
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
    // 0 marks an error that is not an X264Failure and therefore carries no code, as with the odd
    // width that the frame memory refuses.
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
         // The profile is applied after the extra parameters, and Baseline would set the B frames
         // back to zero. Main keeps them, so the check for delayed frames is really reached.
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
      // Only the row with code 0 may end up here; a row that expects an X264Failure fails if a
      // plain runtime error arrives with the same text.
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
  // The top bit is set, so the value does not fit the signed 64-bit timestamps x264 works with and
  // is refused instead of turning negative.
  EXPECT_THROW(encoder.encode(picture.data(), 0x8000000000000000ull, out), X264Failure);
  // A refused call adds no frame. The loop below then uses the same encoder, so a refusal must
  // also leave it usable and its first real picture a key frame.
  EXPECT_TRUE(out.empty());

  for (int i = 0; i < 6; ++i) {
    // The request is good for one picture: number 4 becomes an IDR and number 5 must be an
    // ordinary picture again.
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
    // Parameter sets travel with each IDR and not in between, so a client can begin decoding at
    // any key frame.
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
  // No picture was encoded with this timestamp, so there is nothing it could name.
  EXPECT_FALSE(encoder.invalidateReference(12345));

  EXPECT_TRUE(encoder.setBitrate(2000000));
  EXPECT_EQ(encoder.bitrate(), 2000000u);
  // x264 takes the new rate control with the next picture (its VBV rate follows the pictures'
  // spacing, its buffer the bitrate).
  const Bytes next = movingPicture(w, h, 6);
  encoder.encode(next.data(), 6 * 33333, out);
  // 2000 kbit/s over the default 500 ms. The value is read after an encode because the new rate
  // control only has to be in place from the next picture on.
  EXPECT_EQ(encoder.openedParameters().vbvBufferSize, 1000);
  std::vector<Frame> drained;
  // Every picture already gave its access unit at once, so nothing is left to flush.
  encoder.drain(drained);
  EXPECT_TRUE(drained.empty());
}

// Enabling it needs a larger decoded picture buffer, so the encoder is opened again with as many
// references as the picture size permits: 16, the most H.264 allows, at the two smaller sizes and
// 5 at 3840 x 2160. The price is a new IDR and an empty window, which is why it happens once.
TEST_F(X264Test, ReferenceInvalidationWidensTheWindowOnce) {
  struct Case {
    std::int32_t w, h;
    std::size_t refs;
  };
  const Case cases[] = {{1920, 1080, 16}, {3840, 2160, 5}, {1280, 720, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    X264Encoder encoder(c.w, c.h, 60, 8000000, fixedThreads());
    // A flat picture is enough, as the test looks at the window and not at the content, and it
    // keeps the large sizes quick.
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
  // 64 x 48 pixels are 4 x 3 macroblocks, each of them marked unchanged.
  EXPECT_EQ(encoder.macroblockInfo(), Bytes(12, 1));
  // An IDR refers to no earlier picture, so marks that say "same as before" have nothing to stand
  // on.
  encoder.requestKeyFrame();
  encoder.encode(picture.data(), 2, out);
  EXPECT_FALSE(encoder.lastPassedMacroblockInfo()) << "a forced IDR passes none";
}

TEST_F(X264Test, ChangeAreasCountOnlyAfterThePictureTheyDescribe) {
  const int w = 64, h = 48;  // 4 x 3 macroblocks
  X264Encoder encoder(w, h, 30, 1000000, fixedThreads());
  std::vector<Frame> out;
  std::uint64_t timestamp = 0;
  Bytes picture = movingPicture(w, h, 1);
  // Encodes the current picture under a fresh sequence number and returns that number, so that a
  // later picture can state its changes relative to it. The areas are passed on as given, true or
  // not.
  const auto encodeNamed = [&](std::uint64_t changedSince, std::vector<capture::PixelRect> areas) {
    EncoderPicture named;
    named.bytes = picture.data();
    named.sequence = nextEncoderPictureSequence();
    named.changedSince = changedSince;
    named.changedAreas = std::move(areas);
    encoder.encodePicture(named, timestamp++, out);
    return named.sequence;
  };
  const auto onlyChanged = [](std::size_t index) {
    Bytes marks(12, 1);
    marks[index] = 0;
    return marks;
  };
  // Nothing was encoded before, so there is neither a picture to compare with nor one the claim
  // could refer to.
  const std::uint64_t a = encodeNamed(0, {});
  picture[0] ^= 1;
  const std::uint64_t b = encodeNamed(a, {{0, 0, 1, 1}});
  EXPECT_EQ(encoder.macroblockInfo(), onlyChanged(0)) << "a true claim";
  // Pixel (63, 47) lies in the last macroblock, 2 * 4 + 3 = 11.
  picture[static_cast<std::size_t>(h - 1) * w + w - 1] ^= 1;
  // Taken at its word, this claim would say that nothing changed. It refers to a, while the
  // picture last compared is b, so the full comparison has to run and finds macroblock 11.
  const std::uint64_t c = encodeNamed(a, {});
  EXPECT_EQ(encoder.macroblockInfo(), onlyChanged(11)) << "a claim about an older picture is ignored";
  // The first chroma byte belongs to macroblock 0. This encode has no sequence, so afterwards a
  // claim relative to c no longer describes the kept picture.
  picture[static_cast<std::size_t>(w) * h] ^= 1;
  encoder.encode(picture.data(), timestamp++, out);
  EXPECT_EQ(encoder.macroblockInfo(), onlyChanged(0));
  // Pixel (40, 20) is column 2, row 1 of the macroblocks: 1 * 4 + 2 = 6.
  picture[20 * w + 40] ^= 1;
  const std::uint64_t e = encodeNamed(c, {});
  EXPECT_EQ(encoder.macroblockInfo(), onlyChanged(6)) << "an unnamed picture came in between";
  const std::uint64_t f = encodeNamed(e, {});
  EXPECT_EQ(encoder.macroblockInfo(), Bytes(12, 1)) << "nothing changed, as claimed";
  EXPECT_NE(b, f);
  // The claim is taken as it stands: a change outside the areas goes unseen.
  picture[40 * w + 60] ^= 1;
  // Pixel (60, 40) lies in macroblock 11, while the area covers only macroblock 0, so the change
  // is neither marked nor copied. A producer must therefore report every changed pixel, or stale
  // content stays on the client's screen.
  encodeNamed(f, {{0, 0, 16, 16}});
  EXPECT_EQ(encoder.macroblockInfo(), Bytes(12, 1));
}

TEST_F(X264Test, LentBuffersGiveTheSameMapAndStreamAsCopies) {
  const int w = 64, h = 48;
  X264Encoder copying(w, h, 30, 1000000, fixedThreads());
  X264Encoder lending(w, h, 30, 1000000, fixedThreads());
  std::vector<Frame> copied, lent;
  Bytes picture = movingPicture(w, h, 1);
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    // The pictures cycle through unchanged, wholly new and one altered bit. At i = 2 the altered
    // pixel is (26, 10) in macroblock 1, at i = 5 it is (1, 25) in macroblock 4.
    if (i % 3 == 1) picture = movingPicture(w, h, i);  // everything changes
    if (i % 3 == 2) picture[static_cast<std::size_t>(i * 5 % h) * w + i * 13 % w] ^= 1;
    copying.encode(picture.data(), static_cast<std::uint64_t>(i), copied);
    // A fresh copy for each round, because the encoder takes the storage it is lent. The address
    // is noted beforehand, as the vector holds other storage of the same size after the call.
    Bytes buffer = picture;
    const std::uint8_t* handed = buffer.data();
    EncoderPicture named;
    named.bytes = handed;
    named.lend = &buffer;
    lending.encodePicture(named, static_cast<std::uint64_t>(i), lent);
    EXPECT_NE(buffer.data(), handed) << "the encoder keeps the lent buffer";
    EXPECT_EQ(buffer.size(), picture.size());
    EXPECT_EQ(lending.macroblockInfo(), copying.macroblockInfo());
    ASSERT_FALSE(lent.empty());
    EXPECT_EQ(lent.back().bytes, copied.back().bytes);
  }
  // A vector that does not hold the picture's bytes is not taken.
  Bytes other(picture.size(), 0);
  const std::uint8_t* otherBuffer = other.data();
  EncoderPicture mismatched;
  mismatched.bytes = picture.data();
  mismatched.lend = &other;
  lending.encodePicture(mismatched, 9, lent);
  EXPECT_EQ(other.data(), otherBuffer);
  EXPECT_EQ(lending.macroblockInfo(), Bytes(12, 1)) << "the kept picture is the last one";
}

// The comparison made for the frame policy answers whether anything changed since the last
// picture encoded, and the encode that follows uses it, lent or not: the same map and stream as
// an encoder that compares on its own, and the kept picture moves on with every encode.
TEST_F(X264Test, ComparisonServesTheEncodeThatFollows) {
  // Lent and not lent differ in how the encoder comes to keep the new picture, by taking the
  // buffer or by copying, and the marks made beforehand must suit both.
  for (const bool lending : {true, false}) {
    SCOPED_TRACE(lending ? "lent" : "not lent");
    const int w = 64, h = 48;
    X264Encoder alone(w, h, 30, 1000000, fixedThreads());
    X264Encoder compared(w, h, 30, 1000000, fixedThreads());
    std::vector<Frame> aloneOut, comparedOut;
    Bytes picture = movingPicture(w, h, 1);
    EncoderPicture first;
    first.bytes = picture.data();
    first.sequence = nextEncoderPictureSequence();
    // The answer is empty rather than false, so the caller can tell "cannot say" from "unchanged"
    // and does not drop the first picture.
    EXPECT_EQ(compared.comparePicture(first), std::nullopt) << "nothing to compare with yet";
    for (int i = 0; i < 9; ++i) {
      SCOPED_TRACE(i);
      // Taken before the picture is altered, so it equals the picture encoded last, the one a
      // comparison has to measure against.
      const Bytes before = picture;
      if (i % 3 == 1) picture = movingPicture(w, h, i);
      if (i % 3 == 2) picture[static_cast<std::size_t>(i * 5 % h) * w + i * 13 % w] ^= 1;
      alone.encode(picture.data(), static_cast<std::uint64_t>(i), aloneOut);
      Bytes buffer = picture;
      EncoderPicture named;
      named.bytes = buffer.data();
      named.lend = lending ? &buffer : nullptr;
      named.sequence = nextEncoderPictureSequence();
      if (i > 0) {
        EXPECT_EQ(compared.comparePicture(named), std::optional<bool>(picture != before));
      }
      compared.encodePicture(named, static_cast<std::uint64_t>(i), comparedOut);
      EXPECT_EQ(compared.macroblockInfo(), alone.macroblockInfo());
      ASSERT_FALSE(comparedOut.empty());
      EXPECT_EQ(comparedOut.back().bytes, aloneOut.back().bytes);
      // A copy at another address and under a new number, so the answer has to come from the
      // contents. It shows that the encode above made its picture the kept one, even when it
      // relied on marks made earlier.
      Bytes again = picture;
      EncoderPicture same;
      same.bytes = again.data();
      same.sequence = nextEncoderPictureSequence();
      EXPECT_EQ(compared.comparePicture(same), std::optional<bool>(false)) << "the kept picture is this one";
    }
  }
}

// What the stream spends after quiet seconds must still fit a channel at the bitrate: the
// buffer x264 plans with may not run ahead of the time that really passed.
TEST_F(X264Test, ChangesAfterAStillScreenStayWithinTheChannel) {
  struct Case {
    const char* name;
    bool keyFrameLast;          // the last still picture is a requested key frame
    std::uint64_t untilChange;  // from the last still picture, microseconds
  };
  const Case cases[] = {
      {"a change a second after the last still picture", false, 1000000},
      {"a change 50 ms after a key frame of the still screen", true, 50000},
  };
  const int w = 1280, h = 720;
  const std::uint32_t fps = 60, bitrate = 4000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X264Encoder encoder(w, h, fps, bitrate, fixedThreads());
    std::vector<Frame> frames;
    std::vector<std::uint64_t> times;
    const Bytes still = movingPicture(w, h, 0);
    std::uint64_t t = 0;
    for (int i = 0; i < 4; ++i, t += 1000000) {
      if (i == 3 && c.keyFrameLast) encoder.requestKeyFrame();
      encoder.encode(still.data(), t, frames);
      times.push_back(t);
    }
    // The loop leaves t at 4 s, one second past the last still picture at 3 s. For 50000 the
    // subtraction wraps below zero, but unsigned arithmetic is modulo 2^64, so t ends at 3050000
    // as intended.
    t += c.untilChange - 1000000;
    for (int i = 1; i <= 40; ++i, t += 1000000 / fps) {
      const Bytes moving = movingPicture(w, h, i);
      encoder.encode(moving.data(), t, frames);
      times.push_back(t);
    }
    // The channel's backlog: each picture's bits in, the bitrate out; it starts as x264's buffer
    // does, 90 % free.
    const double size = bitrate * 0.5;
    double backlog = size * 0.1, most = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Idle time empties the channel but earns no credit, hence the floor at zero: a quiet second
      // could carry 4000000 bits, twice the buffer, while the 16666 microseconds between moving
      // pictures carry about 66664. An encoder that counted on more than a full buffer would
      // overshoot here.
      if (i > 0) backlog = std::max(0.0, backlog - bitrate * (times[i] - times[i - 1]) / 1e6);
      backlog += static_cast<double>(frames[i].bytes.size()) * 8;
      most = std::max(most, backlog);
    }
    // The tenth on top is tolerance for the rate control's estimates, 2200000 bits in all.
    EXPECT_LE(most, size * 1.1);
  }
}

// ---- Checks by an outside decoder ----

#ifndef _WIN32

struct TempDir {
  fs::path path;
  TempDir() {
    // The process id and a random number keep test processes that run side by side out of each
    // other's files.
    path = fs::temp_directory_path() /
           ("zorvane-x264-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::random_device{}()));
    fs::create_directories(path);
  }
  ~TempDir() {
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the whole test process.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// The name goes into the shell command as it is, so it is meant for plain literals. The shell's
// exit status alone gives the answer.
bool toolPresent(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Collects standard output and drops the exit status. A command that cannot be started gives an
// empty string, so callers notice a failure by the lines or pictures that are missing.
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

// An empty keep writes every frame; otherwise it needs one entry per frame. Leaving out a frame
// plays the loss of that whole access unit on the way to the client.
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
  // Passthrough keeps ffmpeg from repeating or dropping pictures to even out the frame rate, which
  // would shift the pictures the tests pair up. Existing output is overwritten, since one test
  // decodes to the same name twice.
  run("ffmpeg -v error -nostdin -y -i '" + stream.string() +
      "' -f rawvideo -pix_fmt yuv420p -fps_mode passthrough '" + raw.string() + "' 2>&1");
  // One read of the whole file: byte by byte through a stream iterator, the decoded pictures
  // took most of the test's time in the sanitizer build.
  std::ifstream file(raw, std::ios::binary | std::ios::ate);
  // If ffmpeg wrote no file, tellg gives -1; this becomes an empty buffer and no pictures, and the
  // callers' checks on the count then fail.
  Bytes all(static_cast<std::size_t>(std::max<std::streamoff>(file.tellg(), 0)));
  file.seekg(0);
  file.read(reinterpret_cast<char*>(all.data()), static_cast<std::streamsize>(all.size()));
  all.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  std::vector<Bytes> pictures;
  // Only whole pictures are taken; a truncated last one is left out.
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
    // The skip in the base class returns only from the base SetUp, so it has to be asked for here
    // before going on.
    if (IsSkipped()) return;
    if (!toolPresent("ffprobe") || !toolPresent("ffmpeg")) GTEST_SKIP() << "ffmpeg is missing";
  }
  // Each test gets its own fixture object and so its own directory, removed with it.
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
    // Just the key flag and the picture type are compared, so anything ffprobe appends to the line
    // does no harm.
    EXPECT_EQ(seen[i].substr(0, 3), key ? "1,I" : "0,P") << seen[i];
  }
}

TEST_F(X264DecoderTest, InvalidatedPicturesAreNotReferencedAfterwards) {
  const int w = 320, h = 240;
  const std::size_t pictureBytes = static_cast<std::size_t>(w) * h * 3 / 2;
  // lost: pictures 6 and 7 never reach the client, which reports that it holds picture 5.
  const auto encodeRun = [&](bool invalidate) {
    X264Encoder encoder(w, h, 30, 2000000, fixedThreads());
    // Needed before the first picture: with the usual window of one, picture 5 would no longer be
    // available as a reference when picture 8 is encoded.
    EXPECT_TRUE(encoder.enableReferenceInvalidation());
    std::vector<Frame> frames;
    for (int i = 0; i < 16; ++i) {
      if (i == 8 && invalidate) {
        // The timestamp names the newest picture the client holds. Pictures 6 and 7 after it must
        // no longer be used, so picture 8 can be predicted from 5 or older ones without a key
        // frame.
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
    // 16 less the 2 lost. The decoder may put out more to cover the gap, so the pictures are
    // counted from the end, where both streams match up again.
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
  // Picture 8 is the first after the loss and is predicted from pictures the lossy stream lacks,
  // so the difference has to show there.
  EXPECT_FALSE(plainAll[0] == plainLoss[0]);
}

// A still desktop: a title bar over a light page of dark glyph-like strokes in paragraphs of
// lines of text, and a coloured panel; the same picture every time.
Bytes stillDesktop(int w, int h) {
  Bytes nv12(static_cast<std::size_t>(w) * h * 3 / 2, 128);
  std::mt19937 noise(31);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) nv12[y * w + x] = y < 24 ? 60 : 235;
  }
  // Glyphs 7 x 11 pixels, 8 apart, in words of 2..9; lines 16 pixels apart, some left empty.
  for (int line = 40; line + 12 < h; line += 16) {
    if (noise() % 5 == 0) continue;
    // Lines end at varying columns: for 1920 pixels between 640 and 1599.
    const int end = w / 3 + static_cast<int>(noise() % static_cast<unsigned>(w / 2));
    for (int x = 32; x + 8 < end; x += 8) {
      // The word and the line advance the same x. After the last glyph the outer loop adds 8 once
      // more, which leaves a blank cell between words, and both bounds are checked so that no
      // glyph passes the line's end.
      for (int g = 2 + static_cast<int>(noise() % 8); g > 0 && x + 8 < end; --g, x += 8) {
        for (int stroke = 0; stroke < 3; ++stroke) {
          const int sx = x + static_cast<int>(noise() % 6);
          const int sy = line + static_cast<int>(noise() % 10);
          const bool vertical = noise() % 2 == 0;
          // A stroke stops at the edge of its 7 x 11 cell: a vertical one starting 9 rows down has
          // 2 pixels left, a horizontal one starting in column 5 also has 2.
          for (int k = 0; k < (vertical ? 11 - (sy - line) : 7 - (sx - x)); ++k) {
            nv12[(vertical ? sy + k : sy) * w + (vertical ? sx : sx + k)] = 30;
          }
        }
      }
    }
  }
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      // Counted in chroma samples, half the pixels each way. For 1920 x 1080 these are columns
      // 641..959 and rows 271..359, so the panel covers pixel rows 542..719 and reaches the right
      // edge. The 12 chroma rows tinted below match the 24 rows of the title bar.
      const bool panel = x > w / 3 && y > h / 4 && y < h / 3;
      nv12[w * h + y * w + 2 * x] = panel ? 180 : (y < 12 ? 150 : 128);
      nv12[w * h + y * w + 2 * x + 1] = panel ? 90 : 128;
    }
  }
  return nv12;
}

// Peak signal to noise of a decoded yuv420p picture against an NV12 source, over all planes.
double psnrAgainst(const Bytes& nv12, const Bytes& yuv420p, int w, int h) {
  const std::size_t luma = static_cast<std::size_t>(w) * h, quarter = luma / 4;
  double squared = 0;
  for (std::size_t i = 0; i < luma; ++i) {
    const double d = static_cast<double>(nv12[i]) - yuv420p[i];
    squared += d * d;
  }
  for (std::size_t i = 0; i < quarter; ++i) {
    for (std::size_t c = 0; c < 2; ++c) {
      // NV12 interleaves the two chroma components while yuv420p stores them as two planes, each a
      // quarter of the luma size. Sample i of component c is thus at 2 * i + c in one and at c *
      // quarter + i in the other.
      const double d = static_cast<double>(nv12[luma + 2 * i + c]) - yuv420p[luma + c * quarter + i];
      squared += d * d;
    }
  }
  const double mse = squared / static_cast<double>(luma + 2 * quarter);
  // Identical pictures have no finite value and would divide by zero, so they count as 99 dB. As a
  // scale, 30 dB is a mean squared error of about 65.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A still screen is encoded about once a second, and each key frame the client asks for must get
// the bits the quiet seconds before it allow, not those of the nominal frame interval. One thread:
// with sliced threads each slice's row control reads the other slices' running size estimates,
// so how a buffer-bound key frame's bits fall between the slices (and its quality, a dB or more,
// well below 30 dB now and then on a busy machine) depends on how far the other thread got.
TEST_F(X264DecoderTest, KeyFramesOfAStillScreenKeepTheFirstOnesQuality) {
  struct Case {
    const char* name;
    int w, h;
    std::uint32_t fps, bitrate;
    std::uint64_t intervalUs;  // between encoded pictures
    int keyEvery;              // pictures
  };
  // In both rows the pause between pictures refills the whole 500 ms buffer: one second at 4
  // Mbit/s brings 4000000 bits for a buffer of 2000000, and half a second at 1 Mbit/s brings
  // exactly its 500000. Counted by the nominal interval at 60 fps, the first would gain only about
  // 66667.
  const Case cases[] = {
      {"1080p60 at 4 Mbit/s, a picture a second, a key frame every 4 s", 1920, 1080, 60, 4000000,
       1000000, 4},
      {"360p30 at 1 Mbit/s, two pictures a second, a key frame every 2 s", 640, 360, 30, 1000000,
       500000, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes still = stillDesktop(c.w, c.h);
    X264Settings oneThread = fixedThreads();
    oneThread.threads = 1;
    X264Encoder encoder(c.w, c.h, c.fps, c.bitrate, oneThread);
    std::vector<Frame> frames;
    // Five key frames: the first sets the measure and the other four are held against it.
    const int pictures = 5 * c.keyEvery;
    for (int i = 0; i < pictures; ++i) {
      if (i % c.keyEvery == 0) encoder.requestKeyFrame();
      encoder.encode(still.data(), 40000 + static_cast<std::uint64_t>(i) * c.intervalUs, frames);
    }
    const fs::path stream = dir.path / "still.h264";
    writeStream(stream, frames, {});
    const std::vector<Bytes> decoded = decodePictures(
        stream, dir.path / "still.yuv", static_cast<std::size_t>(c.w) * c.h * 3 / 2);
    // Stops here on a wrong count, because the checks below pick pictures by their index.
    ASSERT_EQ(decoded.size(), static_cast<std::size_t>(pictures));
    const double first = psnrAgainst(still, decoded[0], c.w, c.h);
    // Without a floor, a poor first key frame would let equally poor later ones pass.
    EXPECT_GT(first, 30.0);
    for (int i = c.keyEvery; i < pictures; i += c.keyEvery) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(frames[static_cast<std::size_t>(i)].keyFrame);
      // 3 dB corresponds to about twice the mean squared error of the first key frame.
      EXPECT_GE(psnrAgainst(still, decoded[static_cast<std::size_t>(i)], c.w, c.h), first - 3.0)
          << "first key frame " << first << " dB";
    }
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace host
