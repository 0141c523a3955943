#include "media/capture/cursor/cursor_placement.h"

#include <algorithm>

namespace host {

CursorDraw placeCursor(CursorHandle cursor, std::int32_t cursorX, std::int32_t cursorY, std::int32_t hotX,
                       std::int32_t hotY, std::int32_t outputWidth, std::int32_t outputHeight,
                       const capture::PixelRect& source, std::int32_t systemWidth, std::int32_t systemHeight) {
  const std::int64_t sourceWidth = source.width();
  const std::int64_t sourceHeight = source.height();
  CursorDraw draw;
  if (sourceWidth <= 0 || sourceHeight <= 0) return draw;
  // C++ division truncates toward zero, as the placement rule asks.
  const auto x = static_cast<std::int32_t>(
      static_cast<std::int64_t>(outputWidth) * (static_cast<std::int64_t>(cursorX) - hotX - source.left) / sourceWidth);
  const auto y = static_cast<std::int32_t>(
      (static_cast<std::int64_t>(cursorY) - source.top - hotY) * outputHeight / sourceHeight);
  const auto w = static_cast<std::int32_t>(
      std::max<std::int64_t>(1, static_cast<std::int64_t>(outputWidth) * systemWidth / sourceWidth));
  const auto h = static_cast<std::int32_t>(
      std::max<std::int64_t>(1, static_cast<std::int64_t>(outputHeight) * systemHeight / sourceHeight));
  draw.cursor = cursor;
  draw.x = x;
  draw.y = y;
  draw.width = w;
  draw.height = h;
  draw.valid = static_cast<std::int64_t>(x) + w > 0 && static_cast<std::int64_t>(y) + h > 0 && x < outputWidth &&
               y < outputHeight;
  return draw;
}

std::optional<capture::PixelRect> clipCursorRect(std::int32_t x, std::int32_t y, std::int32_t width,
                                                 std::int32_t height, std::int32_t frameWidth,
                                                 std::int32_t frameHeight) {
  if (width <= 0 || height <= 0 || frameWidth <= 0 || frameHeight <= 0) return std::nullopt;
  if ((frameWidth & 1) != 0 || (frameHeight & 1) != 0) return std::nullopt;
  const std::int64_t left = std::max<std::int64_t>(x, 0);
  const std::int64_t top = std::max<std::int64_t>(y, 0);
  const std::int64_t right = std::min<std::int64_t>(static_cast<std::int64_t>(x) + width, frameWidth);
  const std::int64_t bottom = std::min<std::int64_t>(static_cast<std::int64_t>(y) + height, frameHeight);
  if (right <= left || bottom <= top) return std::nullopt;
  // Outward to even edges; the frame's own edges are even, so the result stays inside it.
  return capture::PixelRect{static_cast<std::int32_t>(left & ~1ll), static_cast<std::int32_t>(top & ~1ll),
                            static_cast<std::int32_t>((right + 1) & ~1ll), static_cast<std::int32_t>((bottom + 1) & ~1ll)};
}

}  // namespace host
