#include "media/capture/cursor/cursor_records.h"

#include <algorithm>
#include <stdexcept>

namespace host::cursor {
namespace {

void putU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void putU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  putU16(out, at, value);
  putU16(out, at + 2, value >> 16);
}

}  // namespace

std::size_t maskStride(std::uint32_t width) { return (static_cast<std::size_t>(width) + 31) / 32 * 4; }

void clearMaskPadding(std::vector<std::uint8_t>& rows, std::uint32_t width) {
  const std::size_t stride = maskStride(width);
  const std::size_t used = (static_cast<std::size_t>(width) + 7) / 8;
  const std::uint8_t keep = width % 8 == 0 ? 0xFF : static_cast<std::uint8_t>(0xFF00 >> (width % 8));
  for (std::size_t row = 0; row + stride <= rows.size(); row += stride) {
    if (used > 0) rows[row + used - 1] &= keep;
    for (std::size_t i = used; i < stride; ++i) rows[row + i] = 0;
  }
}

bool Shape::isValid() const {
  if (width < 1 || width > 256 || height < 1 || height > 256) return false;
  if (hotspotX >= width || hotspotY >= height) return false;
  if (kind != 1 && kind != 2) return false;
  const std::size_t stride = maskStride(width);
  const std::size_t rows = kind == 1 ? height : 2u * height;
  if (mask.size() != rows * stride) return false;
  if (color.size() != (kind == 1 ? static_cast<std::size_t>(width) * height * 4 : 0)) return false;
  std::vector<std::uint8_t> cleared = mask;
  clearMaskPadding(cleared, width);
  return cleared == mask;
}

std::vector<std::uint8_t> packCursorShape(const Shape& shape, std::int32_t id) {
  if (!shape.isValid() || id <= 0) throw std::runtime_error("Invalid cursor shape record");
  std::vector<std::uint8_t> out(16 + shape.mask.size() + shape.color.size(), 0);
  out[0] = 1;
  out[1] = shape.kind;
  putU32(out, 4, static_cast<std::uint32_t>(id));
  putU16(out, 8, shape.width);
  putU16(out, 10, shape.height);
  putU16(out, 12, shape.hotspotX);
  putU16(out, 14, shape.hotspotY);
  std::copy(shape.mask.begin(), shape.mask.end(), out.begin() + 16);
  std::copy(shape.color.begin(), shape.color.end(), out.begin() + 16 + static_cast<std::ptrdiff_t>(shape.mask.size()));
  return out;
}

std::vector<std::uint8_t> packCursorState(bool visible, std::uint32_t id, std::optional<Position> position) {
  if (visible ? (id < 1 || id > 2147483647u) : id != 0) throw std::runtime_error("Invalid cursor state record");
  if (position && (position->x < 0 || position->x > 16383 || position->y < 0 || position->y > 16383)) {
    throw std::runtime_error("Invalid cursor position");
  }
  std::vector<std::uint8_t> out(16, 0);
  out[0] = 2;
  out[1] = static_cast<std::uint8_t>((visible ? 1 : 0) | (position ? 2 : 0));
  putU32(out, 4, id);
  if (position) {
    putU32(out, 8, static_cast<std::uint32_t>(position->x));
    putU32(out, 12, static_cast<std::uint32_t>(position->y));
  }
  return out;
}

}  // namespace host::cursor
