#include "media/encode/nv12_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "media/encode/frame_nv12.h"

namespace host {
namespace {

struct Converted {
  std::vector<std::uint8_t> luma0, luma1, chroma;
};

Converted convertWith(BgraRowPairConverter convert, const std::vector<std::uint8_t>& row0,
                      const std::vector<std::uint8_t>& row1, int width) {
  // One guard byte past each row catches a kernel that writes beyond the width.
  Converted c{std::vector<std::uint8_t>(width + 1, 0xEE), std::vector<std::uint8_t>(width + 1, 0xEE),
              std::vector<std::uint8_t>(width + 1, 0xEE)};
  convert(row0.data(), row1.data(), c.luma0.data(), c.luma1.data(), c.chroma.data(), width);
  return c;
}

std::vector<std::uint8_t> solidRow(int width, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                   std::uint8_t a = 255) {
  std::vector<std::uint8_t> row;
  for (int x = 0; x < width; ++x) row.insert(row.end(), {b, g, r, a});
  return row;
}

std::vector<BgraRowPairConverter> variants() {
  std::vector<BgraRowPairConverter> v{&convertBgraRowPair};
  if (cpuSupportsAvx2Kernel()) v.push_back(&convertBgraRowPairAvx2);
  return v;
}

TEST(Nv12Convert, FixedColoursGiveTheirStudioRangeValues) {
  struct Case {
    const char* name;
    std::uint8_t r, g, b;
    std::uint8_t y, u, v;
  };
  const Case cases[] = {
      {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
      {"grey", 128, 128, 128, 126, 128, 128},  {"red", 255, 0, 0, 82, 90, 240},
      {"green", 0, 255, 0, 144, 54, 34},       {"blue", 0, 0, 255, 41, 240, 110},
  };
  for (BgraRowPairConverter convert : variants()) {
    for (int width : {2, 6, 16, 18, 34}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(width) +
                     (convert == &convertBgraRowPair ? " portable" : " avx2"));
        for (std::uint8_t alpha : {std::uint8_t{0}, std::uint8_t{255}}) {
          const auto row = solidRow(width, c.r, c.g, c.b, alpha);
          const Converted out = convertWith(convert, row, row, width);
          for (int x = 0; x < width; ++x) {
            ASSERT_EQ(out.luma0[x], c.y) << "x " << x;
            ASSERT_EQ(out.luma1[x], c.y) << "x " << x;
            ASSERT_EQ(out.chroma[x], x % 2 == 0 ? c.u : c.v) << "x " << x;
          }
          EXPECT_EQ(out.luma0[width], 0xEE);
          EXPECT_EQ(out.chroma[width], 0xEE);
        }
      }
    }
  }
}

TEST(Nv12Convert, BlockMeanTruncates) {
  // Red 255, 255, 255, 254: mean 1019 >> 2 = 254, so V comes from 254, not 255.
  for (BgraRowPairConverter convert : variants()) {
    for (int width : {2, 16}) {
      SCOPED_TRACE(width);
      auto row0 = solidRow(width, 255, 0, 0);
      auto row1 = solidRow(width, 255, 0, 0);
      for (int x = 1; x < width; x += 2) row1[x * 4 + 2] = 254;
      const Converted out = convertWith(convert, row0, row1, width);
      const int rm = 254;
      const int v = ((112 * rm + 128) >> 8) + 128;
      const int u = ((-38 * rm + 128) >> 8) + 128;
      EXPECT_EQ(out.chroma[0], u);
      EXPECT_EQ(out.chroma[1], v);
      EXPECT_EQ(v, 239);
    }
  }
}

TEST(Nv12Convert, PortableAndAvx2AgreeByteForByte) {
  if (!cpuSupportsAvx2Kernel()) GTEST_SKIP() << "this processor has no AVX2";
  std::mt19937 random(20261216);
  for (int width : {2, 6, 14, 16, 18, 30, 32, 34, 1920}) {
    SCOPED_TRACE(width);
    for (int round = 0; round < 20; ++round) {
      std::vector<std::uint8_t> row0(width * 4), row1(width * 4);
      for (auto& b : row0) b = static_cast<std::uint8_t>(random());
      for (auto& b : row1) b = static_cast<std::uint8_t>(round % 2 == 0 ? random() : 255 - (random() % 3));
      const Converted a = convertWith(&convertBgraRowPair, row0, row1, width);
      const Converted b = convertWith(&convertBgraRowPairAvx2, row0, row1, width);
      ASSERT_EQ(a.luma0, b.luma0);
      ASSERT_EQ(a.luma1, b.luma1);
      ASSERT_EQ(a.chroma, b.chroma);
    }
  }
}

TEST(Nv12Convert, PortableMatchesTheFormulaOnEveryWidthRemainder) {
  std::mt19937 random(7);
  for (int width = 2; width <= 40; width += 2) {
    SCOPED_TRACE(width);
    std::vector<std::uint8_t> row0(width * 4), row1(width * 4);
    for (auto& b : row0) b = static_cast<std::uint8_t>(random());
    for (auto& b : row1) b = static_cast<std::uint8_t>(random());
    const Converted wide = convertWith(&convertBgraRowPair, row0, row1, width);
    // The same pixels two at a time take the one-block path only.
    for (int x = 0; x < width; x += 2) {
      std::vector<std::uint8_t> s0(row0.begin() + x * 4, row0.begin() + x * 4 + 8);
      std::vector<std::uint8_t> s1(row1.begin() + x * 4, row1.begin() + x * 4 + 8);
      const Converted one = convertWith(&convertBgraRowPair, s0, s1, 2);
      ASSERT_EQ(wide.luma0[x], one.luma0[0]);
      ASSERT_EQ(wide.luma1[x + 1], one.luma1[1]);
      ASSERT_EQ(wide.chroma[x], one.chroma[0]);
      ASSERT_EQ(wide.chroma[x + 1], one.chroma[1]);
    }
  }
}

TEST(Nv12Convert, FrameConversionPlacesRowsAndChromaByStride) {
  const int width = 18, height = 4;
  std::vector<std::uint8_t> bgra(width * height * 4);
  for (int y = 0; y < height; ++y) {
    const auto row = solidRow(width, y < 2 ? 255 : 0, 0, y < 2 ? 0 : 255);
    std::copy(row.begin(), row.end(), bgra.begin() + y * width * 4);
  }
  std::vector<std::uint8_t> nv12(width * height * 3 / 2, 0);
  convertFrameToNv12(bgra.data(), width * 4, width, height, nv12.data(),
                     nv12.data() + width * height, width);
  EXPECT_EQ(nv12[0], 82);
  EXPECT_EQ(nv12[width + 17], 82);
  EXPECT_EQ(nv12[2 * width], 41);
  EXPECT_EQ(nv12[width * height + 0], 90);
  EXPECT_EQ(nv12[width * height + 1], 240);
  EXPECT_EQ(nv12[width * height + width + 0], 240);
  EXPECT_EQ(nv12[width * height + width + 1], 110);
}

TEST(Nv12Convert, FrameConversionLeavesAnOddTrailingRowAndColumnAlone) {
  struct Case {
    int width, height;
  };
  for (const Case c : {Case{5, 3}, Case{4, 1}, Case{0, 4}, Case{-2, 4}, Case{2, 2}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const int w = std::max(c.width, 0), h = std::max(c.height, 0);
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4 + 1, 0xFF);
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(w) * h + 1, 0xEE);
    std::vector<std::uint8_t> chroma(static_cast<std::size_t>(w) * (h / 2) + 1, 0xEE);
    convertFrameToNv12(bgra.data(), w * 4, c.width, c.height, luma.data(), chroma.data(), w);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const bool converted = y < (h & ~1) && x < (w & ~1);
        EXPECT_EQ(luma[static_cast<std::size_t>(y) * w + x], converted ? 235 : 0xEE);
      }
    }
    EXPECT_EQ(luma.back(), 0xEE);
    EXPECT_EQ(chroma.back(), 0xEE);
  }
}

}  // namespace
}  // namespace host
