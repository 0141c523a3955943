#include "media/capture/desktop/nv12_block.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace host {
namespace {

// BT.601 limited range as written in the conversion's contract, computed here on its own.
std::uint8_t luma(int r, int g, int b) { return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }

TEST(ConvertBlockToNv12, WritesOnlyTheBlocksBytes) {
  std::vector<std::uint8_t> nv12(16 * 16 * 3 / 2, 0xEE);
  // A 2 x 2 block of one colour: B 10, G 200, R 30.
  const std::uint8_t block[2 * 2 * 4] = {10, 200, 30, 255, 10, 200, 30, 255, 10, 200, 30, 255, 10, 200, 30, 255};
  convertBlockToNv12(nv12, 16, 16, block, 8, capture::PixelRect{2, 2, 4, 4});
  const std::uint8_t y = luma(30, 200, 10);
  const std::uint8_t u = static_cast<std::uint8_t>(((-38 * 30 - 74 * 200 + 112 * 10 + 128) >> 8) + 128);
  const std::uint8_t v = static_cast<std::uint8_t>(((112 * 30 - 94 * 200 - 18 * 10 + 128) >> 8) + 128);
  for (std::size_t i = 0; i < nv12.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 34 || i == 35 || i == 50 || i == 51) {
      EXPECT_EQ(nv12[i], y);
    } else if (i == 274) {
      EXPECT_EQ(nv12[i], u);
    } else if (i == 275) {
      EXPECT_EQ(nv12[i], v);
    } else {
      EXPECT_EQ(nv12[i], 0xEE);
    }
  }
}

TEST(ConvertBlockToNv12, RefusesBadFramesBlocksAndBuffers) {
  std::vector<std::uint8_t> nv12(16 * 16 * 3 / 2);
  std::vector<std::uint8_t> source(16 * 16 * 4);
  struct Case {
    const char* name;
    std::int32_t w, h;
    capture::PixelRect block;
    std::int64_t pitch;
    std::size_t nv12Bytes;
    bool nullSource;
  };
  const Case cases[] = {
      {"odd left edge", 16, 16, {1, 2, 4, 4}, 64, nv12.size(), false},
      {"odd bottom edge", 16, 16, {2, 2, 4, 5}, 64, nv12.size(), false},
      {"empty block", 16, 16, {2, 2, 2, 4}, 64, nv12.size(), false},
      {"negative left", 16, 16, {-2, 0, 4, 4}, 64, nv12.size(), false},
      {"past the right edge", 16, 16, {2, 2, 18, 4}, 64, nv12.size(), false},
      {"odd frame", 15, 16, {0, 0, 2, 2}, 64, nv12.size(), false},
      {"zero frame", 0, 16, {0, 0, 2, 2}, 64, nv12.size(), false},
      {"short pitch", 16, 16, {0, 0, 4, 2}, 15, nv12.size(), false},
      {"short frame buffer", 16, 16, {0, 0, 2, 2}, 64, nv12.size() - 1, false},
      {"no source", 16, 16, {0, 0, 2, 2}, 64, nv12.size(), true},
      {"too many pixels", 0x10000, 0xAAAC, {0, 0, 2, 2}, 64, nv12.size(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      convertBlockToNv12(std::span(nv12.data(), c.nv12Bytes), c.w, c.h, c.nullSource ? nullptr : source.data(),
                         c.pitch, c.block);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid NV12 block conversion");
    }
  }
}

TEST(IsEncodableFrameSize, Bounds) {
  EXPECT_TRUE(isEncodableFrameSize(16, 16));
  EXPECT_TRUE(isEncodableFrameSize(1920, 1080));
  EXPECT_FALSE(isEncodableFrameSize(14, 16));
  EXPECT_FALSE(isEncodableFrameSize(1921, 1080));
  EXPECT_FALSE(isEncodableFrameSize(0x20000000, 16));
  EXPECT_TRUE(isEncodableFrameSize(0xAAAA, 0x10000));          // 0xAAAA0000 pixels
  EXPECT_FALSE(isEncodableFrameSize(0xAAAC, 0x10000));         // above 0xAAAAAAAA
  EXPECT_FALSE(isEncodableFrameSize(16, 0x100000000ull));
}

}  // namespace
}  // namespace host
