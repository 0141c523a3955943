// The per-pixel arithmetic of the GPU NV12 shaders, written once in C++: the Linux emulation of
// the converter renders with it, and it is what the HLSL computes. It equals the CPU row-pair
// converter: BT.601 limited range in integers, chroma from the truncated mean of each 2 x 2 block,
// alpha ignored; the cursor blended as black + floor((background x (white - black) + 127) / 255).
#pragma once

#include <algorithm>
#include <cstdint>

namespace host::gpucapture {

// floor(n / 255), also for negative n.
constexpr std::int32_t floorDiv255(std::int32_t n) { return n >= 0 ? n / 255 : -((254 - n) / 255); }

// One colour channel over a background channel, given the cursor rendered over black and white.
constexpr std::int32_t blend(std::int32_t background, std::int32_t black, std::int32_t white) {
  return std::clamp(black + floorDiv255(background * (white - black) + 127), 0, 255);
}

constexpr std::uint8_t lumaOf(std::int32_t r, std::int32_t g, std::int32_t b) {
  return static_cast<std::uint8_t>(std::clamp(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16, 0, 255));
}

// r, g, b: the sums of a 2 x 2 block's four pixels.
constexpr std::uint8_t chromaUOf(std::int32_t r, std::int32_t g, std::int32_t b) {
  r >>= 2;
  g >>= 2;
  b >>= 2;
  return static_cast<std::uint8_t>(std::clamp(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128, 0, 255));
}

constexpr std::uint8_t chromaVOf(std::int32_t r, std::int32_t g, std::int32_t b) {
  r >>= 2;
  g >>= 2;
  b >>= 2;
  return static_cast<std::uint8_t>(std::clamp(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128, 0, 255));
}

}  // namespace host::gpucapture
