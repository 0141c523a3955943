// The area-averaging (box) scaler that fits one monitor's picture into its part of a smaller or
// larger output: each output pixel is the overlap-weighted mean of the source pixels its interval
// covers, in 8-bit fixed point (weights of one output sum to exactly 256), vertical pass first.
#pragma once

#include <cstdint>
#include <vector>

namespace host {

class MonitorScaler {
 public:
  // Throws std::runtime_error "Invalid capture scale geometry" unless every size is positive,
  // the widths are at most 0x1FFFFFFF and both areas fit in 61 bits; "Invalid capture scale
  // allocation" when the weight tables would not fit a signed 64-bit size.
  MonitorScaler(std::int32_t sourceWidth, std::int32_t sourceHeight, std::int32_t targetWidth,
                std::int32_t targetHeight);

  // Scales sourceWidth x sourceHeight BGRA pixels (all four channels) into targetWidth x
  // targetHeight. Throws "Invalid capture scale buffers" for a null pointer, a pitch shorter
  // than a row, or buffers whose size does not fit a signed 64-bit size. Not thread-safe: uses
  // the scaler's row buffer.
  void scale(const std::uint8_t* source, std::int64_t sourcePitch, std::uint8_t* target,
             std::int64_t targetPitch);

  bool builtFor(std::int32_t sourceWidth, std::int32_t sourceHeight, std::int32_t targetWidth,
                std::int32_t targetHeight) const {
    return sourceWidth == sourceWidth_ && sourceHeight == sourceHeight_ && targetWidth == targetWidth_ &&
           targetHeight == targetHeight_;
  }

  // The weight tables: taps() weights per output column (row), starting at the start index.
  std::int32_t xTaps() const { return xTaps_; }
  std::int32_t yTaps() const { return yTaps_; }
  const std::vector<std::int32_t>& xStart() const { return xStart_; }
  const std::vector<std::int32_t>& yStart() const { return yStart_; }
  const std::vector<std::int16_t>& xWeights() const { return xWeights_; }
  const std::vector<std::int16_t>& yWeights() const { return yWeights_; }

 private:
  std::int32_t sourceWidth_;
  std::int32_t sourceHeight_;
  std::int32_t targetWidth_;
  std::int32_t targetHeight_;
  std::vector<std::int32_t> xStart_;
  std::vector<std::int32_t> yStart_;
  std::vector<std::int16_t> xWeights_;
  std::vector<std::int16_t> yWeights_;
  // Horizontal weights for two-pixel steps: per output column and tap pair, four copies of the
  // pair's first weight, then four of its second (0 past the last tap).
  std::vector<std::int16_t> xPairs_;
  std::int32_t xTaps_ = 1;
  std::int32_t yTaps_ = 1;
  std::int32_t pairs_ = 1;
  // One vertically filtered source row, zero-padded so pair steps may read past its end.
  std::vector<std::uint8_t> row_;
};

}  // namespace host
