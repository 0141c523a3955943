#include "media/capture/cursor/cursor_shape.h"

namespace host {

std::optional<cursor::Shape> shapeFromIcon(IconPicture& icon) {
  if (!icon.mask) return std::nullopt;
  const BitmapFacts& mask = *icon.mask;
  if (mask.planes != 1 || mask.bitsPerPixel != 1 || mask.width <= 0 || mask.height <= 0) return std::nullopt;
  cursor::Shape shape;
  std::int32_t height = 0;
  if (icon.hasColor) {
    if (!icon.color || icon.color->width != mask.width || icon.color->height != mask.height) return std::nullopt;
    shape.kind = 1;
    height = mask.height;
  } else {
    if (mask.height % 2 != 0) return std::nullopt;
    shape.kind = 2;
    height = mask.height / 2;
  }
  if (mask.width > 256 || height > 256) return std::nullopt;
  if (icon.hotspotX >= static_cast<std::uint32_t>(mask.width) || icon.hotspotY >= static_cast<std::uint32_t>(height)) {
    return std::nullopt;
  }
  shape.width = static_cast<std::uint16_t>(mask.width);
  shape.height = static_cast<std::uint16_t>(height);
  shape.hotspotX = static_cast<std::uint16_t>(icon.hotspotX);
  shape.hotspotY = static_cast<std::uint16_t>(icon.hotspotY);
  auto maskRows = icon.readRows(false, mask.width, shape.kind == 2 ? 2 * height : height);
  if (!maskRows) return std::nullopt;
  cursor::clearMaskPadding(*maskRows, shape.width);
  shape.mask = std::move(*maskRows);
  if (shape.kind == 1) {
    auto colorRows = icon.readRows(true, mask.width, height);
    if (!colorRows) return std::nullopt;
    shape.color = std::move(*colorRows);
  }
  if (!shape.isValid()) return std::nullopt;
  return shape;
}

}  // namespace host
