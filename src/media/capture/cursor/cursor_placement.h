// Where the cursor lands in an output picture: the placement arithmetic shared by every capture
// path and the GPU overlay, and the even-aligned rectangle it covers (even edges keep the NV12
// chroma pairs whole).
#pragma once

#include <cstdint>
#include <optional>

#include "media/capture/cursor/cursor_records.h"
#include "media/frame/pixel_rect.h"

namespace host {

// One cursor drawing in output pixels: top-left corner (hot spot already subtracted) and the
// drawn size. All zero when no cursor is drawn.
struct CursorDraw {
  CursorHandle cursor = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool valid = false;
  friend bool operator==(const CursorDraw&, const CursorDraw&) = default;
};

// The cursor at screen position (cursorX, cursorY) with its hot spot, placed into an output of
// outputWidth x outputHeight showing the source rectangle: x = outputWidth x (cursorX - hotX -
// sourceLeft) / sourceWidth, y likewise, size = max(1, outputWidth x systemWidth / sourceWidth)
// by max(1, outputHeight x systemHeight / sourceHeight), divisions truncating toward zero. The
// result's valid flag is set when the drawing touches the output.
CursorDraw placeCursor(CursorHandle cursor, std::int32_t cursorX, std::int32_t cursorY, std::int32_t hotX,
                       std::int32_t hotY, std::int32_t outputWidth, std::int32_t outputHeight,
                       const capture::PixelRect& source, std::int32_t systemWidth, std::int32_t systemHeight);

// The drawing clipped to the frame with its edges moved outward to even values; nothing when a
// size is not positive, the frame size is odd or the clipped rectangle is empty.
std::optional<capture::PixelRect> clipCursorRect(std::int32_t x, std::int32_t y, std::int32_t width,
                                                 std::int32_t height, std::int32_t frameWidth,
                                                 std::int32_t frameHeight);

}  // namespace host
