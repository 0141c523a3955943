#include "media/capture/gpu/gpu_converter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "media/capture/desktop/capture_platform.h"
#include "media/capture/gpu/gpu_shader_formula.h"

namespace host::gpucapture {
namespace {

bool evenEdges(const capture::PixelRect& r) { return ((r.left | r.top | r.right | r.bottom) & 1) == 0; }

void checkOverlay(const Converter& converter, const CursorOverlay& overlay) {
  const capture::PixelRect& r = overlay.rect;
  const bool ok = r.left < r.right && r.top < r.bottom && evenEdges(r) && r.left >= 0 && r.top >= 0 &&
                  r.right <= converter.width && r.bottom <= converter.height &&
                  overlay.black.size() == static_cast<std::size_t>(r.width()) * static_cast<std::size_t>(r.height()) * 4 &&
                  overlay.white.size() == overlay.black.size();
  if (!ok) throw GpuFailure(8, kEInvalidArg, "Invalid GPU cursor overlay");
}

}  // namespace

Converter::Converter(std::unique_ptr<ConverterDevice> d, std::int32_t w, std::int32_t h,
                     std::vector<capture::PixelRect> rects)
    : device(std::move(d)), width(w), height(h) {
  for (const capture::PixelRect& r : rects) monitors.push_back(Monitor{r, false, false});
}

std::unique_ptr<Converter> create(GraphicsDevice* device, std::int32_t width, std::int32_t height,
                                  const std::vector<capture::PixelRect>& monitors) {
  if (device == nullptr) throw GpuFailure(4, kEInvalidArg, "Invalid GPU capture frame");
  return create(device->createConverterDevice(), width, height, monitors);
}

std::unique_ptr<Converter> create(std::unique_ptr<ConverterDevice> device, std::int32_t width, std::int32_t height,
                                  const std::vector<capture::PixelRect>& monitors) {
  if (!device || width < 1 || height < 1 || (width & 1) != 0 || (height & 1) != 0 || monitors.empty() ||
      monitors.size() > 16) {
    throw GpuFailure(4, kEInvalidArg, "Invalid GPU capture frame");
  }
  for (const capture::PixelRect& r : monitors) {
    if (r.left >= r.right || r.top >= r.bottom || !evenEdges(r) || r.left < 0 || r.top < 0 || r.right > width ||
        r.bottom > height) {
      throw GpuFailure(4, kEInvalidArg, "Invalid GPU capture surface");
    }
  }
  if (!device->nv12RenderTargets()) throw GpuFailure(3, kENotImpl, "NV12 render targets unavailable");
  device->createPipeline(width, height);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    device->createMonitorTexture(i, monitors[i].width(), monitors[i].height());
  }
  device->ensureOverlayTextures(64, 64);
  return std::make_unique<Converter>(std::move(device), width, height, monitors);
}

void copyMonitorFrame(Converter& converter, std::size_t index, void* frameTexture) {
  if (index >= converter.monitors.size() || frameTexture == nullptr) {
    throw std::logic_error("Invalid GPU capture surface frame");
  }
  Converter::Monitor& monitor = converter.monitors[index];
  converter.device->copyMonitorFrame(index, frameTexture, monitor.rect.width(), monitor.rect.height());
  monitor.hasFrame = true;
  monitor.dirty = true;
}

bool hasMonitorFrame(const Converter& converter, std::size_t index) {
  return index < converter.monitors.size() && converter.monitors[index].hasFrame;
}

void* monitorTexture(Converter& converter, std::size_t index) {
  return index < converter.monitors.size() ? converter.device->monitorTexture(index) : nullptr;
}

void* outputTexture(Converter& converter) { return converter.device->outputTexture(); }

bool convert(Converter& converter, const CursorOverlay* overlay) {
  for (const Converter::Monitor& monitor : converter.monitors) {
    if (!monitor.hasFrame) throw GpuFailure(9, kEUnexpected, "GPU capture surface has no frame");
  }
  if (overlay != nullptr) checkOverlay(converter, *overlay);
  ConverterDevice& device = *converter.device;
  bool bound = false;
  const auto bindOnce = [&] {
    if (!bound) device.bind();
    bound = true;
  };
  const auto drawOver = [&](const capture::PixelRect& area, const CursorOverlay* with) {
    for (std::size_t i = 0; i < converter.monitors.size(); ++i) {
      const capture::PixelRect& m = converter.monitors[i].rect;
      const capture::PixelRect part = capture::intersect(m, area);
      if (part.empty()) continue;
      bindOnce();
      device.draw(i, m.left, m.top, part, with);
    }
  };

  bool changed = false;
  std::vector<bool> redrawn(converter.monitors.size(), false);
  for (std::size_t i = 0; i < converter.monitors.size(); ++i) {
    Converter::Monitor& monitor = converter.monitors[i];
    if (!monitor.dirty) continue;
    bindOnce();
    device.draw(i, monitor.rect.left, monitor.rect.top, monitor.rect, nullptr);
    monitor.dirty = false;
    redrawn[i] = true;
    changed = true;
  }
  bool kept = false;
  if (converter.shownOverlay) {
    const capture::PixelRect old = converter.shownOverlay->rect;
    bool touched = false;
    for (std::size_t i = 0; i < converter.monitors.size(); ++i) {
      touched = touched || (redrawn[i] && !capture::intersect(converter.monitors[i].rect, old).empty());
    }
    kept = overlay != nullptr && *overlay == *converter.shownOverlay && !touched;
    if (!kept) {
      drawOver(old, nullptr);
      converter.shownOverlay.reset();
      changed = true;
    }
  }
  if (overlay != nullptr && !kept) {
    device.ensureOverlayTextures(overlay->rect.width(), overlay->rect.height());
    device.uploadOverlay(*overlay);
    drawOver(overlay->rect, overlay);
    converter.shownOverlay = *overlay;
    changed = true;
  }
  if (bound) device.unbindAndFlush();
  return changed;
}

void readback(Converter& converter, std::span<std::uint8_t> nv12) {
  const std::size_t need = static_cast<std::size_t>(converter.width) * static_cast<std::size_t>(converter.height) * 3 / 2;
  if (nv12.size() < need) throw std::logic_error("GPU capture readback buffer too small");
  converter.device->readback(nv12.first(need));
}

OverlayScratch::~OverlayScratch() = default;

bool representable(const std::uint8_t* black, const std::uint8_t* white, const std::uint8_t* over85,
                   const std::uint8_t* over170, std::int64_t pitch, std::int32_t width, std::int32_t height,
                   std::int32_t tolerance) {
  for (std::int32_t y = 0; y < height; ++y) {
    const std::int64_t row = y * pitch;
    for (std::int32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const std::int64_t at = row + x * 4 + c;
        const std::int32_t b = black[at];
        const std::int32_t w = white[at];
        if (std::abs(b + floorDiv255(85 * (w - b) + 127) - over85[at]) > tolerance) return false;
        if (std::abs(b + floorDiv255(170 * (w - b) + 127) - over170[at]) > tolerance) return false;
      }
    }
  }
  return true;
}

const CursorOverlay* prepareCursorOverlay(OverlayScratch& scratch, const CursorDraw& draw, std::int32_t outputWidth,
                                          std::int32_t outputHeight, DesktopPlatform& platform) {
  const auto clipped = clipCursorRect(draw.x, draw.y, draw.width, draw.height, outputWidth, outputHeight);
  if (!clipped) return nullptr;
  const capture::PixelRect c = *clipped;
  if (c.width() > 4096 || c.height() > 4096) throw CursorUnrepresentable();
  const bool knownGood = scratch.goodValid && scratch.goodCursor == draw.cursor && scratch.goodWidth == draw.width &&
                         scratch.goodHeight == draw.height;
  static constexpr std::uint8_t kLevels[4] = {0, 255, 85, 170};
  const int renders = knownGood ? 2 : 4;
  // The four surfaces grow together, so that they always share one size and pitch.
  const bool grow = std::any_of(std::begin(scratch.surfaces), std::end(scratch.surfaces), [&](const auto& s) {
    return !s || s->bits == nullptr || s->width < c.width() || s->height < c.height();
  });
  if (grow) {
    const std::int32_t w = std::max({c.width(), scratch.surfaces[0] ? scratch.surfaces[0]->width : 0, 64});
    const std::int32_t h = std::max({c.height(), scratch.surfaces[0] ? scratch.surfaces[0]->height : 0, 64});
    for (auto& surface : scratch.surfaces) {
      surface.reset();
      surface = platform.createSurface(w, h);
      if (!surface || surface->bits == nullptr) {
        surface.reset();
        throw CursorUnrepresentable();
      }
    }
  }
  for (int k = 0; k < renders; ++k) {
    DrawSurface* surface = scratch.surfaces[k].get();
    platform.flush();
    const std::int64_t pitch = static_cast<std::int64_t>(surface->width) * 4;
    for (std::int32_t y = 0; y < c.height(); ++y) {
      std::uint8_t* row = surface->bits + y * pitch;
      for (std::int32_t x = 0; x < c.width(); ++x) {
        row[x * 4 + 0] = row[x * 4 + 1] = row[x * 4 + 2] = kLevels[k];
        row[x * 4 + 3] = 255;
      }
    }
    surface->setBrushOrigin(((-c.left) % 8 + 8) % 8, ((-c.top) % 8 + 8) % 8);
    platform.drawIcon(*surface, draw.x - c.left, draw.y - c.top, draw.cursor, draw.width, draw.height);
  }
  platform.flush();
  if (!knownGood) {
    scratch.goodValid = false;
    const std::int64_t pitch = static_cast<std::int64_t>(scratch.surfaces[0]->width) * 4;
    if (!representable(scratch.surfaces[0]->bits, scratch.surfaces[1]->bits, scratch.surfaces[2]->bits,
                       scratch.surfaces[3]->bits, pitch, c.width(), c.height(), 1)) {
      throw CursorUnrepresentable();
    }
    const bool whole = draw.x >= c.left && draw.y >= c.top && static_cast<std::int64_t>(draw.x) + draw.width <= c.right &&
                       static_cast<std::int64_t>(draw.y) + draw.height <= c.bottom;
    if (whole) {
      scratch.goodValid = true;
      scratch.goodCursor = draw.cursor;
      scratch.goodWidth = draw.width;
      scratch.goodHeight = draw.height;
    }
  }
  CursorOverlay& overlay = scratch.overlay;
  overlay.rect = c;
  const std::size_t rowBytes = static_cast<std::size_t>(c.width()) * 4;
  overlay.black.resize(rowBytes * static_cast<std::size_t>(c.height()));
  overlay.white.resize(overlay.black.size());
  for (int k = 0; k < 2; ++k) {
    const DrawSurface& s = *scratch.surfaces[k];
    std::vector<std::uint8_t>& out = k == 0 ? overlay.black : overlay.white;
    for (std::int32_t y = 0; y < c.height(); ++y) {
      std::memcpy(out.data() + static_cast<std::size_t>(y) * rowBytes,
                  s.bits + static_cast<std::int64_t>(y) * s.width * 4, rowBytes);
    }
  }
  return &overlay;
}

}  // namespace host::gpucapture
