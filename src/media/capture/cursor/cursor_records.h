// The mouse cursor as the capture pipeline samples it and as the client receives it: one sample
// of the system cursor, one cursor picture, and the two binary records of the cursor channel
// (shape record, type 1; state record, type 2; little-endian).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace host {

// A cursor handle (HCURSOR on Windows; the simulated machine's number on Linux); 0 is none.
using CursorHandle = std::uintptr_t;

namespace cursor {

inline constexpr std::uint32_t kShowing = 1;     // CURSOR_SHOWING
inline constexpr std::uint32_t kSuppressed = 2;  // CURSOR_SUPPRESSED

// One sample of the system cursor (GetCursorInfo). A failed query gives valid false and every
// other field zero.
struct Observation {
  bool valid = false;
  std::uint32_t flags = 0;
  CursorHandle cursor = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Observation&, const Observation&) = default;
};

// One cursor picture. kind 1: colour (width x height BGRA pixels, top row first) with a 1-bit
// AND mask of height rows; kind 2: monochrome, 2 x height mask rows (AND rows, then XOR rows).
// Mask rows hold 1 bit per pixel, most significant bit first, padded to 32 bits.
struct Shape {
  std::uint8_t kind = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hotspotX = 0;
  std::uint16_t hotspotY = 0;
  std::vector<std::uint8_t> mask;
  std::vector<std::uint8_t> color;

  // Kind 1 or 2; sizes 1..256; the hot spot inside; the mask exactly rows x ((width + 31) / 32)
  // x 4 bytes with every bit past the width zero; the colour width x height x 4 bytes for kind 1
  // and none for kind 2.
  bool isValid() const;
  friend bool operator==(const Shape&, const Shape&) = default;
};

// Bytes of one mask row: ((width + 31) / 32) x 4.
std::size_t maskStride(std::uint32_t width);
// Clears, in every row of a 1-bit image, the bits past width (the low bits of the last used
// byte and every padding byte), as the readers of cursor bitmaps must.
void clearMaskPadding(std::vector<std::uint8_t>& rows, std::uint32_t width);

// The shape record: 16-byte header (1, kind, 0, 0, id u32, width, height, hot spot x, y u16),
// then the mask, then the colour. Throws std::runtime_error "Invalid cursor shape record" for an
// invalid shape or an id that is not positive.
std::vector<std::uint8_t> packCursorShape(const Shape& shape, std::int32_t id);

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The 16-byte state record: 2, flags (bit 0 visible, bit 1 position present), 0, 0, shape id
// u32, x i32, y i32 (0 without a position). Throws "Invalid cursor state record" when a visible
// state's id is not 1..2147483647 or a hidden state's id is not 0, "Invalid cursor position" for
// a position outside 0..16383.
std::vector<std::uint8_t> packCursorState(bool visible, std::uint32_t id, std::optional<Position> position);

}  // namespace cursor
}  // namespace host
