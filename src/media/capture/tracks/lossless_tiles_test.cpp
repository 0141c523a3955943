#include "media/capture/tracks/lossless_tiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include "media/encode/nv12_convert.h"

namespace host {
namespace {

std::string losslessTilesFailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

// A BGRA frame with its NV12 picture, as a capture would hand both over.
struct Screen : ComposedFrame {
  std::uint32_t width, height;
  std::vector<std::uint8_t> bgra;
  std::vector<std::uint8_t> nv12;
  std::optional<std::vector<capture::PixelRect>> rects;
  Screen(std::uint32_t w, std::uint32_t h) : width(w), height(h), bgra(std::size_t{w} * h * 4, 0) { convert(); }
  std::optional<std::vector<capture::PixelRect>> changedRects() override { return rects; }
  void visit(const std::vector<capture::PixelRect>& list, const Visitor& visitor) override {
    for (const capture::PixelRect& r : list) {
      visitor(bgra.data() + (static_cast<std::size_t>(r.top) * width + r.left) * 4, std::int64_t{width} * 4, r);
    }
  }
  void fill(std::uint32_t seed) {
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(random());
    convert();
  }
  void poke(std::uint32_t x, std::uint32_t y) {
    bgra[(std::size_t{y} * width + x) * 4] ^= 0x80;
    convert();
  }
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

// No time limit per message: what is sent must not depend on how fast this build runs.
LosslessSettings untimed() {
  LosslessSettings settings;
  settings.idleTimeMs = 0;
  settings.changedTimeMs = 0;
  return settings;
}

std::uint16_t u16At(const std::vector<std::uint8_t>& m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] | m[at + 1] << 8);
}

TEST(LosslessTiles, ABlackTileIsThirtyFourBytes) {
  const std::vector<std::uint8_t> black(64 * 64 * 4, 0);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encodeLosslessTile(black.data(), 64 * 4, 64, 64, out));
  std::vector<std::uint8_t> expected = {0xFD, 0xFD};
  for (int i = 0; i < 15; ++i) expected.insert(expected.end(), {0xFF, 0xFF});
  expected.insert(expected.end(), {0xFF, 0x83});
  EXPECT_EQ(out, expected);

  struct Case {
    const char* name;
    const std::uint8_t* pixels;
    std::int64_t pitch;
    std::uint32_t w, h;
  };
  const Case refused[] = {
      {"null", nullptr, 256, 64, 64},
      {"width 0", black.data(), 256, 0, 64},
      {"height 65", black.data(), 256, 64, 65},
      {"short pitch", black.data(), 255, 64, 64},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> none;
    EXPECT_FALSE(encodeLosslessTile(c.pixels, c.pitch, c.w, c.h, none));
    EXPECT_TRUE(none.empty());
  }
}

TEST(LosslessTiles, FitAndGrid) {
  struct Case {
    std::uint32_t w, h;
    bool fits;
    std::uint32_t tiles;
  };
  const Case cases[] = {
      {1920, 1080, true, 510},
      {16, 16, true, 1},
      {16384, 16384, false, 0},   // 65 536 tiles: a drop count of 16 bits cannot hold them all
      {16320, 16448, true, 65535},
      {15, 16, false, 0},
      {1920, 1081, false, 0},
      {65536, 16, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(losslessTilesFit(c.w, c.h), c.fits);
    if (c.fits && std::uint64_t{c.w} * c.h <= 1920 * 1080) {
      EXPECT_EQ(LosslessTileSource(c.w, c.h, LosslessSettings{}).tileCount(), c.tiles);
    } else if (!c.fits) {
      EXPECT_EQ(losslessTilesFailureOf([&] { LosslessTileSource(c.w, c.h, LosslessSettings{}); }), "Invalid lossless tile settings");
    }
  }
  LosslessSettings small;
  small.batchBytes = 24607;
  EXPECT_EQ(losslessTilesFailureOf([&] { LosslessTileSource(64, 64, small); }), "Invalid lossless tile settings");
  EXPECT_EQ(losslessTilesFailureOf([&] { LosslessTileSource(64, 64, LosslessSettings{}, 66, 64); }), "Invalid lossless tile picture");
  EXPECT_EQ(losslessTilesFailureOf([&] { LosslessTileSource(64, 64, LosslessSettings{}, 31, 32); }), "Invalid lossless tile picture");
}

// Runs one still frame through observe, collect and compare, as a tick without encoding does.
std::optional<std::vector<std::uint8_t>> losslessTilesFrame(LosslessTileSource& s, Screen& screen, std::uint64_t clock,
                                               bool changed, bool allowed = true) {
  s.observeFrame(screen, clock, screen.nv12.data(), screen.nv12.size(), changed);
  auto message = s.collect(changed, allowed);
  s.comparePending(screen);
  return message;
}

TEST(LosslessTiles, StillTilesAreSentAfterTheirAgeAndDroppedWhenTheyChange) {
  Screen screen(128, 64);
  screen.fill(1);
  LosslessTileSource s(128, 64, untimed());
  EXPECT_FALSE(losslessTilesFrame(s, screen, 1000, true));
  EXPECT_FALSE(losslessTilesFrame(s, screen, 100000, false)) << "younger than 200 ms";
  const auto sent = losslessTilesFrame(s, screen, 201000, false);
  ASSERT_TRUE(sent);
  EXPECT_EQ(std::string(sent->begin(), sent->begin() + 4), "TSL1");
  EXPECT_EQ(u16At(*sent, 4), 128);
  EXPECT_EQ(u16At(*sent, 8), 1) << "first sequence";
  EXPECT_EQ(u16At(*sent, 20), 0);
  EXPECT_EQ(u16At(*sent, 22), 2);
  EXPECT_EQ(s.presentTiles(), 2u);

  screen.poke(70, 10);  // tile 1
  const auto dropped = losslessTilesFrame(s, screen, 260000, true, false);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(u16At(*dropped, 8), 2);
  EXPECT_EQ(u16At(*dropped, 20), 1);
  EXPECT_EQ(u16At(*dropped, 22), 0) << "a message with only dropped indices has no records";
  EXPECT_EQ(u16At(*dropped, 24), 1);
  EXPECT_EQ(dropped->size(), 26u);
  EXPECT_EQ(s.presentTiles(), 1u);

  EXPECT_EQ(losslessTilesFailureOf([&] { losslessTilesFrame(s, screen, 260000, false); }), "Lossless tile clock did not progress");
}

TEST(LosslessTiles, TilesWaitWhileTheVideoDoesNotShowThem) {
  Screen screen(64, 64);
  screen.fill(2);
  LosslessTileSource s(64, 64, untimed());
  std::vector<std::uint8_t> stale = screen.nv12;
  stale[0] ^= 1;  // the encoder picture lags behind the pixels
  s.observeFrame(screen, 1000, stale.data(), stale.size(), true);
  s.collect(true, true);
  s.comparePending(screen);
  s.observeFrame(screen, 250000, stale.data(), stale.size(), false);
  EXPECT_FALSE(s.collect(false, true));
  EXPECT_EQ(s.mismatches(), 1u);
  s.comparePending(screen);
  s.observeFrame(screen, 300000, screen.nv12.data(), screen.nv12.size(), true);
  s.collect(true, true);
  s.comparePending(screen);
  // The picture now matches; the tile waits its age again from the mismatch.
  s.observeFrame(screen, 460000, screen.nv12.data(), screen.nv12.size(), false);
  EXPECT_FALSE(s.collect(false, true));
  s.comparePending(screen);
  s.observeFrame(screen, 520000, screen.nv12.data(), screen.nv12.size(), false);
  EXPECT_TRUE(s.collect(false, true));
}

TEST(LosslessTiles, RetireAllDropsEveryTile) {
  Screen screen(1920, 1080);
  LosslessTileSource s(1920, 1080, LosslessSettings{});
  losslessTilesFrame(s, screen, 1000, true);
  const std::vector<std::uint8_t> message = s.retireAll(2000);
  EXPECT_EQ(u16At(message, 20), 510);
  EXPECT_EQ(u16At(message, 22), 0);
  ASSERT_EQ(message.size(), 24u + 2 * 510);
  for (std::uint16_t t = 0; t < 510; ++t) ASSERT_EQ(u16At(message, 24 + 2 * t), t);
  EXPECT_EQ(s.presentTiles(), 0u);
  EXPECT_EQ(losslessTilesFailureOf([&] { s.retireAll(2000); }), "Lossless tile clock did not progress");
  // The source starts over after a retirement.
  EXPECT_FALSE(losslessTilesFrame(s, screen, 3000, true));
}

TEST(LosslessTiles, PictureOfTheWrongSizeIsRefused) {
  Screen screen(64, 64);
  LosslessTileSource s(64, 64, LosslessSettings{});
  EXPECT_EQ(losslessTilesFailureOf([&] { s.observeFrame(screen, 1, screen.nv12.data(), screen.nv12.size() - 1, true); }),
            "Lossless tiles need the encoder picture");
}

// The helper step: a tick that encodes runs the tiles on the helper while encode runs here.
TEST(LosslessTiles, TickRunsTheTilesBesideTheEncoderAndDropsComeWithAFrame) {
  Screen screen(128, 64);
  screen.fill(3);
  LosslessTileSource s(128, 64, untimed());
  ParallelWork helper;
  FrameEncodePolicy policy(screen.nv12.size(), RefinementSettings{});
  int encodes = 0;
  std::vector<std::uint64_t> submitted;
  const auto tick = [&](std::uint64_t clock, bool forced) {
    return losslessTick(s, helper, screen, policy, screen.nv12.data(), screen.nv12.size(), clock, [&] {
      ++encodes;
      submitted.push_back(clock);
      ASSERT_TRUE(policy.acceptOutput(clock, submitted.size() == 1, clock, 100));
    }, forced);
  };
  EXPECT_TRUE(tick(1000, false).decision.encode);
  EXPECT_FALSE(tick(50000, false).decision.encode);
  LosslessTick sent = tick(260000, false);
  ASSERT_TRUE(sent.message);
  EXPECT_EQ(u16At(*sent.message, 22), 2);
  screen.poke(3, 3);
  // Unchanged frames are not encoded, but a change is and withdraws its tile in the same step.
  LosslessTick dropped = tick(270000, false);
  EXPECT_TRUE(dropped.decision.encode);
  ASSERT_TRUE(dropped.message);
  EXPECT_EQ(u16At(*dropped.message, 20), 1);
  EXPECT_EQ(encodes, 2);

  bool retired = false;
  const auto retire = [&](std::uint64_t clock, bool forced) {
    return losslessRetire(s, retired, policy, screen.nv12.data(), screen.nv12.size(), clock, [&] {
      ++encodes;
      ASSERT_TRUE(policy.acceptOutput(clock, false, clock, 100));
    }, forced);
  };
  const auto first = retire(300000, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(u16At(*first->message, 20), 2);
  EXPECT_EQ(encodes, 3);
  EXPECT_FALSE(retire(310000, false));
  EXPECT_TRUE(retire(320000, true)) << "a refresh repeats the retirement";
}

// A frame from the GPU has no bytes to compare: the capture's changed flag decides, and every
// retirement comes with a video frame.
TEST(LosslessTiles, RetiringOnAGpuFrame) {
  struct Case {
    const char* name;
    bool keySeen;        // a key frame already came out of the encoder
    bool retired;        // the source was retired before
    bool forced;
    std::uint64_t clock;
    std::string outcome;  // "retired", "nothing" or the failure
  };
  const Case cases[] = {
      {"before the first key frame", false, false, false, 20000, "retired"},
      {"after a key frame, unchanged", true, false, false, 20000, "retired"},
      {"already retired", true, true, false, 20000, "nothing"},
      {"already retired, refreshed", true, true, true, 20000, "retired"},
      {"clock going backwards", true, false, false, 5000, "Invalid encoding policy frame or clock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen(128, 64);
    LosslessTileSource s(128, 64, untimed());
    FrameEncodePolicy policy(screen.nv12.size(), RefinementSettings{});
    std::uint64_t lastEncode = 0;
    const auto encodeAt = [&](std::uint64_t clock) {
      return [&policy, &lastEncode, clock] {
        lastEncode = clock;
        ASSERT_TRUE(policy.acceptOutput(clock, true, clock, 100));
      };
    };
    if (c.keySeen) {
      ASSERT_TRUE(policy.observeChange(true, 10000, false).encode);
      encodeAt(10000)();
    }
    bool retired = c.retired;
    std::string outcome = "nothing";
    try {
      const std::optional<LosslessTick> tick = losslessRetireGpu(s, retired, policy, false, c.clock, encodeAt(c.clock), c.forced);
      if (tick) {
        outcome = "retired";
        ASSERT_TRUE(tick->message);
        EXPECT_EQ(u16At(*tick->message, 20), 2) << "every tile is dropped";
        EXPECT_EQ(lastEncode, c.clock);
        EXPECT_TRUE(retired);
      }
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

}  // namespace
}  // namespace host
