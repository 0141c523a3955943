#include "media/capture/desktop/monitor_scaler.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace host {
namespace {

constexpr std::int64_t kMaxSize = INT64_MAX;

// One axis: for every output index its first source index and taps weights.
void buildAxis(std::int64_t a, std::int64_t n, std::vector<std::int32_t>& start, std::vector<std::int16_t>& weights,
               std::int32_t& taps) {
  std::vector<std::int64_t> ends(static_cast<std::size_t>(n));
  start.assign(static_cast<std::size_t>(n), 0);
  std::int64_t most = 1;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t s = i * a / n;
    const std::int64_t e = std::min(((i + 1) * a + n - 1) / n, a);
    start[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(s);
    ends[static_cast<std::size_t>(i)] = e;
    most = std::max(most, e - s);
  }
  if (most > kMaxSize / n) throw std::runtime_error("Invalid capture scale allocation");
  taps = static_cast<std::int32_t>(most);
  weights.assign(static_cast<std::size_t>(n * most), 0);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t s = start[static_cast<std::size_t>(i)];
    const std::int64_t e = ends[static_cast<std::size_t>(i)];
    // In units where a source pixel is n long and an output interval a long.
    const std::int64_t from = i * a;
    const std::int64_t to = (i + 1) * a;
    std::int64_t covered = 0;
    std::int64_t previous = 0;
    for (std::int64_t k = s; k < e; ++k) {
      covered += std::max<std::int64_t>(0, std::min(to, (k + 1) * n) - std::max(from, k * n));
      const std::int64_t cumulative = k == e - 1 ? 256 : (covered * 256 + a / 2) / a;
      weights[static_cast<std::size_t>(i * most + (k - s))] = static_cast<std::int16_t>(cumulative - previous);
      previous = cumulative;
    }
  }
}

}  // namespace

MonitorScaler::MonitorScaler(std::int32_t sourceWidth, std::int32_t sourceHeight, std::int32_t targetWidth,
                             std::int32_t targetHeight)
    : sourceWidth_(sourceWidth), sourceHeight_(sourceHeight), targetWidth_(targetWidth), targetHeight_(targetHeight) {
  const auto geometry = [] { throw std::runtime_error("Invalid capture scale geometry"); };
  if (sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0) geometry();
  if (sourceWidth > 0x1FFFFFFF || targetWidth > 0x1FFFFFFF) geometry();
  constexpr std::int64_t kArea61 = 0x1FFFFFFFFFFFFFFFll;
  if (static_cast<std::int64_t>(sourceWidth) * sourceHeight > kArea61 ||
      static_cast<std::int64_t>(targetWidth) * targetHeight > kArea61) {
    geometry();
  }
  buildAxis(sourceWidth, targetWidth, xStart_, xWeights_, xTaps_);
  buildAxis(sourceHeight, targetHeight, yStart_, yWeights_, yTaps_);
  pairs_ = (xTaps_ + 1) / 2;
  if (static_cast<std::int64_t>(pairs_) * 8 > kMaxSize / targetWidth) {
    throw std::runtime_error("Invalid capture scale allocation");
  }
  xPairs_.assign(static_cast<std::size_t>(targetWidth) * static_cast<std::size_t>(pairs_) * 8, 0);
  for (std::int32_t i = 0; i < targetWidth; ++i) {
    for (std::int32_t p = 0; p < pairs_; ++p) {
      std::int16_t* entry = &xPairs_[(static_cast<std::size_t>(i) * static_cast<std::size_t>(pairs_) +
                                      static_cast<std::size_t>(p)) * 8];
      for (int half = 0; half < 2; ++half) {
        const std::int32_t tap = 2 * p + half;
        const std::int16_t w =
            tap < xTaps_ ? xWeights_[static_cast<std::size_t>(i) * static_cast<std::size_t>(xTaps_) +
                                     static_cast<std::size_t>(tap)]
                         : 0;
        std::fill(entry + half * 4, entry + half * 4 + 4, w);
      }
    }
  }
  row_.assign((static_cast<std::size_t>(sourceWidth) + 2 * static_cast<std::size_t>(pairs_) + 4) * 4, 0);
}

void MonitorScaler::scale(const std::uint8_t* source, std::int64_t sourcePitch, std::uint8_t* target,
                          std::int64_t targetPitch) {
  const auto buffers = [] { throw std::runtime_error("Invalid capture scale buffers"); };
  if (source == nullptr || target == nullptr) buffers();
  if (sourcePitch < static_cast<std::int64_t>(sourceWidth_) * 4 ||
      targetPitch < static_cast<std::int64_t>(targetWidth_) * 4) {
    buffers();
  }
  if (sourcePitch > kMaxSize / sourceHeight_ || targetPitch > kMaxSize / targetHeight_) buffers();

  // The loops index plain pointers: unoptimised, every vector subscript is a call, and a
  // sanitizer build spent most of a captured frame's time in them.
  const std::size_t rowBytes = static_cast<std::size_t>(sourceWidth_) * 4;
  std::vector<std::uint32_t> sumsBuffer(rowBytes);
  std::uint32_t* const sums = sumsBuffer.data();
  std::uint8_t* const row = row_.data();
  const std::int32_t* const xStart = xStart_.data();
  const std::int16_t* const xPairs = xPairs_.data();
  for (std::int32_t i = 0; i < targetHeight_; ++i) {
    const std::int16_t* w = &yWeights_[static_cast<std::size_t>(i) * static_cast<std::size_t>(yTaps_)];
    std::int32_t taps = yTaps_;
    // Taps past this row's span carry no weight and may lie past the last source row.
    while (taps > 1 && w[taps - 1] == 0) --taps;
    for (std::size_t b = 0; b < rowBytes; ++b) sums[b] = 128u;
    for (std::int32_t k = 0; k < taps; ++k) {
      const std::uint8_t* line = source + (static_cast<std::int64_t>(yStart_[static_cast<std::size_t>(i)]) + k) * sourcePitch;
      const std::uint32_t weight = static_cast<std::uint32_t>(w[k]);
      if (weight == 0) continue;
      for (std::size_t b = 0; b < rowBytes; ++b) sums[b] += line[b] * weight;
    }
    for (std::size_t b = 0; b < rowBytes; ++b) row[b] = static_cast<std::uint8_t>(sums[b] >> 8);

    std::uint8_t* out = target + static_cast<std::int64_t>(i) * targetPitch;
    for (std::int32_t j = 0; j < targetWidth_; ++j) {
      const std::int16_t* pair = xPairs + static_cast<std::size_t>(j) * static_cast<std::size_t>(pairs_) * 8;
      const std::uint8_t* px = row + static_cast<std::size_t>(xStart[j]) * 4;
      std::uint32_t c0 = 128, c1 = 128, c2 = 128, c3 = 128;
      for (std::int32_t p = 0; p < pairs_; ++p, pair += 8, px += 8) {
        const std::uint32_t wa = static_cast<std::uint32_t>(pair[0]);
        const std::uint32_t wb = static_cast<std::uint32_t>(pair[4]);
        c0 += px[0] * wa + px[4] * wb;
        c1 += px[1] * wa + px[5] * wb;
        c2 += px[2] * wa + px[6] * wb;
        c3 += px[3] * wa + px[7] * wb;
      }
      out[j * 4 + 0] = static_cast<std::uint8_t>(c0 >> 8);
      out[j * 4 + 1] = static_cast<std::uint8_t>(c1 >> 8);
      out[j * 4 + 2] = static_cast<std::uint8_t>(c2 >> 8);
      out[j * 4 + 3] = static_cast<std::uint8_t>(c3 >> 8);
    }
  }
}

}  // namespace host
