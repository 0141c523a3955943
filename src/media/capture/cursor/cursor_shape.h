// Turning a cursor as the system keeps it (an icon: a 1-bit mask bitmap and, for colour cursors,
// a 32-bit colour bitmap, plus a hot spot) into the cursor picture the client draws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "media/capture/cursor/cursor_records.h"

namespace host {

// What GetObjectW tells of one bitmap.
struct BitmapFacts {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint16_t planes = 0;
  std::uint16_t bitsPerPixel = 0;
};

// A copy of a cursor's icon (CopyIcon, GetIconInfo) that owns what it holds until destroyed.
class IconPicture {
 public:
  virtual ~IconPicture() = default;
  std::uint32_t hotspotX = 0;
  std::uint32_t hotspotY = 0;
  // The mask bitmap's facts; nothing when the icon has no mask or it cannot be read.
  std::optional<BitmapFacts> mask;
  bool hasColor = false;
  // The colour bitmap's facts; nothing when there is none or it cannot be read.
  std::optional<BitmapFacts> color;
  // The top rows of the mask (colorBitmap false, 1 bit per pixel, rows padded to 32 bits, bits
  // past width cleared) or the colour bitmap (32-bit BGRA rows), top row first; nothing unless
  // exactly that many rows were read.
  virtual std::optional<std::vector<std::uint8_t>> readRows(bool colorBitmap, std::int32_t width,
                                                            std::int32_t rows) = 0;
};

// The picture of an icon: a colour bitmap of the mask's size gives kind 1, none gives kind 2
// (the mask's height must then be even: AND rows over XOR rows); sizes at most 256, the hot spot
// inside, every row read and the result valid. Anything else gives nothing.
std::optional<cursor::Shape> shapeFromIcon(IconPicture& icon);

}  // namespace host
