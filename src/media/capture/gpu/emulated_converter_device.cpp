#include "media/capture/gpu/emulated_converter_device.h"

#include <algorithm>
#include <cstring>

#include "media/capture/gpu/gpu_shader_formula.h"

namespace host::gpucapture {

void EmulatedConverterDevice::createPipeline(std::int32_t width, std::int32_t height) {
  width_ = width;
  height_ = height;
  output_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3 / 2, 0);
}

void EmulatedConverterDevice::createMonitorTexture(std::size_t index, std::int32_t width, std::int32_t height) {
  if (monitors_.size() <= index) monitors_.resize(index + 1);
  monitors_[index] = EmulatedTexture{width, height,
                                     std::vector<std::uint8_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)};
}

void EmulatedConverterDevice::ensureOverlayTextures(std::int32_t width, std::int32_t height) {
  if (overlayWidth >= width && overlayHeight >= height && overlayWidth > 0) return;
  overlayWidth = std::max({width, overlayWidth, 64});
  overlayHeight = std::max({height, overlayHeight, 64});
  const std::size_t bytes = static_cast<std::size_t>(overlayWidth) * static_cast<std::size_t>(overlayHeight) * 4;
  black_ = EmulatedTexture{overlayWidth, overlayHeight, std::vector<std::uint8_t>(bytes)};
  white_ = EmulatedTexture{overlayWidth, overlayHeight, std::vector<std::uint8_t>(bytes)};
}

void EmulatedConverterDevice::copyMonitorFrame(std::size_t index, void* frameTexture, std::int32_t width,
                                               std::int32_t height) {
  const auto& from = *static_cast<const EmulatedTexture*>(frameTexture);
  EmulatedTexture& to = monitors_.at(index);
  const std::int32_t w = std::min({width, from.width, to.width});
  const std::int32_t h = std::min({height, from.height, to.height});
  for (std::int32_t y = 0; y < h; ++y) {
    std::memcpy(&to.bytes[static_cast<std::size_t>(y) * static_cast<std::size_t>(to.width) * 4],
                &from.bytes[static_cast<std::size_t>(y) * static_cast<std::size_t>(from.width) * 4],
                static_cast<std::size_t>(w) * 4);
  }
}

void* EmulatedConverterDevice::monitorTexture(std::size_t index) {
  return index < monitors_.size() ? &monitors_[index] : nullptr;
}

void EmulatedConverterDevice::uploadOverlay(const CursorOverlay& overlay) {
  overlayRect_ = overlay.rect;
  const std::size_t rowBytes = static_cast<std::size_t>(overlay.rect.width()) * 4;
  for (std::int32_t y = 0; y < overlay.rect.height(); ++y) {
    const std::size_t to = static_cast<std::size_t>(y) * static_cast<std::size_t>(overlayWidth) * 4;
    std::memcpy(&black_.bytes[to], &overlay.black[static_cast<std::size_t>(y) * rowBytes], rowBytes);
    std::memcpy(&white_.bytes[to], &overlay.white[static_cast<std::size_t>(y) * rowBytes], rowBytes);
  }
}

void EmulatedConverterDevice::composed(std::size_t index, std::int32_t originX, std::int32_t originY, std::int32_t x,
                                       std::int32_t y, bool withOverlay, std::int32_t rgb[3]) const {
  const EmulatedTexture& base = monitors_[index];
  const std::uint8_t* texel =
      &base.bytes[(static_cast<std::size_t>(y - originY) * static_cast<std::size_t>(base.width) +
                   static_cast<std::size_t>(x - originX)) * 4];
  // Texel order B, G, R; rgb holds R, G, B.
  for (int c = 0; c < 3; ++c) rgb[c] = texel[2 - c];
  if (!withOverlay) return;
  const std::int32_t qx = x - overlayRect_.left;
  const std::int32_t qy = y - overlayRect_.top;
  if (qx < 0 || qy < 0 || qx >= overlayRect_.width() || qy >= overlayRect_.height()) return;
  const std::size_t at = (static_cast<std::size_t>(qy) * static_cast<std::size_t>(overlayWidth) + static_cast<std::size_t>(qx)) * 4;
  for (int c = 0; c < 3; ++c) rgb[c] = blend(rgb[c], black_.bytes[at + 2 - c], white_.bytes[at + 2 - c]);
}

void EmulatedConverterDevice::draw(std::size_t index, std::int32_t originX, std::int32_t originY,
                                   const capture::PixelRect& region, const CursorOverlay* overlay) {
  draws.push_back(DrawCall{index, region, overlay != nullptr});
  const bool withOverlay = overlay != nullptr;
  const std::size_t w = static_cast<std::size_t>(width_);
  std::int32_t rgb[3];
  // The luma pass over the region.
  for (std::int32_t y = region.top; y < region.bottom; ++y) {
    for (std::int32_t x = region.left; x < region.right; ++x) {
      composed(index, originX, originY, x, y, withOverlay, rgb);
      output_[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = lumaOf(rgb[0], rgb[1], rgb[2]);
    }
  }
  // The chroma pass over the half-size viewport.
  std::uint8_t* chroma = output_.data() + w * static_cast<std::size_t>(height_);
  for (std::int32_t cy = region.top / 2; cy < region.bottom / 2; ++cy) {
    for (std::int32_t cx = region.left / 2; cx < region.right / 2; ++cx) {
      std::int32_t sum[3] = {0, 0, 0};
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          composed(index, originX, originY, 2 * cx + dx, 2 * cy + dy, withOverlay, rgb);
          for (int c = 0; c < 3; ++c) sum[c] += rgb[c];
        }
      }
      std::uint8_t* pair = chroma + static_cast<std::size_t>(cy) * w + static_cast<std::size_t>(cx) * 2;
      pair[0] = chromaUOf(sum[0], sum[1], sum[2]);
      pair[1] = chromaVOf(sum[0], sum[1], sum[2]);
    }
  }
}

void EmulatedConverterDevice::readback(std::span<std::uint8_t> nv12) {
  std::memcpy(nv12.data(), output_.data(), std::min(nv12.size(), output_.size()));
}

}  // namespace host::gpucapture
