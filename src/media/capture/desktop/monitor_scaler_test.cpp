#include "media/capture/desktop/monitor_scaler.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <vector>

namespace host {
namespace {

TEST(MonitorScaler, WeightTables) {
  struct Case {
    std::int32_t from, to;
    std::int32_t taps;
    std::vector<std::int32_t> start;
    std::vector<std::int16_t> weights;
  };
  const Case cases[] = {
      {3, 2, 2, {0, 1}, {171, 85, 85, 171}},
      {2, 4, 1, {0, 0, 1, 1}, {256, 256, 256, 256}},
      {4, 2, 2, {0, 2}, {128, 128, 128, 128}},
      {3, 3, 1, {0, 1, 2}, {256, 256, 256}},
      // 5 to 2: each output covers 2.5 source pixels (cumulative 2/5, 4/5, 1 of 256, rounded).
      {5, 2, 3, {0, 2}, {102, 103, 51, 51, 103, 102}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    const MonitorScaler scaler(c.from, 1, c.to, 1);
    EXPECT_EQ(scaler.xTaps(), c.taps);
    EXPECT_EQ(scaler.xStart(), c.start);
    EXPECT_EQ(scaler.xWeights(), c.weights);
    for (std::int32_t i = 0; i < c.to; ++i) {
      const auto* w = &scaler.xWeights()[static_cast<std::size_t>(i * c.taps)];
      EXPECT_EQ(std::accumulate(w, w + c.taps, 0), 256);
    }
  }
}

TEST(MonitorScaler, ScalesBothAxesWithRoundedPasses) {
  // 3 x 3 to 2 x 2; each channel of a pixel carries its own value.
  const std::uint8_t values[3][3] = {{0, 90, 255}, {30, 60, 90}, {200, 100, 0}};
  std::vector<std::uint8_t> source(3 * 3 * 4);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) {
      for (int c = 0; c < 4; ++c) source[(y * 3 + x) * 4 + c] = static_cast<std::uint8_t>(values[y][x] / (c + 1));
    }
  }
  // Expected from the two rounded passes with weights {171, 85} / {85, 171}, worked out apart.
  const auto pass = [](int a, int b, int wa, int wb) { return (a * wa + b * wb + 128) >> 8; };
  std::vector<std::uint8_t> target(2 * 2 * 4, 0xAA);
  MonitorScaler scaler(3, 3, 2, 2);
  scaler.scale(source.data(), 12, target.data(), 8);
  for (int c = 0; c < 4; ++c) {
    int rows[2][3];
    for (int x = 0; x < 3; ++x) {
      rows[0][x] = pass(values[0][x] / (c + 1), values[1][x] / (c + 1), 171, 85);
      rows[1][x] = pass(values[1][x] / (c + 1), values[2][x] / (c + 1), 85, 171);
    }
    for (int y = 0; y < 2; ++y) {
      SCOPED_TRACE("channel " + std::to_string(c) + " row " + std::to_string(y));
      EXPECT_EQ(target[(y * 2 + 0) * 4 + c], pass(rows[y][0], rows[y][1], 171, 85));
      EXPECT_EQ(target[(y * 2 + 1) * 4 + c], pass(rows[y][1], rows[y][2], 85, 171));
    }
  }
  // The horizontal-only case of the contract, in numbers: 0, 90, 255 become 30 and 200.
  std::vector<std::uint8_t> line = {0, 0, 0, 0, 90, 90, 90, 90, 255, 255, 255, 255}, out(8);
  MonitorScaler(3, 1, 2, 1).scale(line.data(), 12, out.data(), 8);
  EXPECT_EQ(out[0], 30);
  EXPECT_EQ(out[4], 200);
}

TEST(MonitorScaler, UpscaleRepeatsAndLeavesTargetPitchAlone) {
  const std::vector<std::uint8_t> source = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<std::uint8_t> target(2 * 24, 0xAA);  // 4 x 2 pixels, pitch 24 (8 spare bytes)
  MonitorScaler(2, 1, 4, 2).scale(source.data(), 8, target.data(), 24);
  const std::vector<std::uint8_t> row = {1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8,
                                         0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(std::vector<std::uint8_t>(target.begin(), target.begin() + 24), row);
  EXPECT_EQ(std::vector<std::uint8_t>(target.begin() + 24, target.end()), row);
}

TEST(MonitorScaler, RefusesBadGeometryAndBuffers) {
  for (auto [sw, sh, tw, th] : {std::array{0, 1, 1, 1}, std::array{1, -1, 1, 1}, std::array{1, 1, 0x20000000, 1},
                                std::array{0x20000000, 1, 1, 1}}) {
    try {
      MonitorScaler(sw, sh, tw, th);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid capture scale geometry");
    }
  }
  MonitorScaler scaler(4, 4, 2, 2);
  std::vector<std::uint8_t> source(64), target(16);
  for (auto [s, sp, t, tp] : {std::tuple{source.data(), 15, target.data(), 8}, std::tuple{source.data(), 16, target.data(), 7},
                              std::tuple{static_cast<std::uint8_t*>(nullptr), 16, target.data(), 8},
                              std::tuple{source.data(), 16, static_cast<std::uint8_t*>(nullptr), 8}}) {
    try {
      scaler.scale(s, sp, t, tp);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid capture scale buffers");
    }
  }
}

}  // namespace
}  // namespace host
