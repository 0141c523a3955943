// Rectangles of the capture pipeline: four signed 32-bit edges, right and bottom exclusive, in
// virtual-screen pixels or relative to a capture area as each user says.
#pragma once

#include <algorithm>
#include <cstdint>

namespace host::capture {

struct PixelRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The overlap of two rectangles; empty (all zero) when they do not overlap.
inline PixelRect intersect(const PixelRect& a, const PixelRect& b) {
  const PixelRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                    std::min(a.bottom, b.bottom)};
  return r.empty() ? PixelRect{} : r;
}

// One readable piece of a composed frame: its rectangle in frame coordinates, the pixel at its
// top-left corner and the row pitch in bytes.
struct SurfaceView {
  PixelRect rect;
  const std::uint8_t* pixels = nullptr;
  std::int64_t pitch = 0;
};

}  // namespace host::capture
