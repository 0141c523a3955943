#include "media/capture/desktop/capture_modern.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "media/capture/desktop/nv12_block.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) / 1e6;
}

[[noreturn]] void noInitialFrame() { throw std::runtime_error("No initial virtual display frame"); }

// Unmaps a readback texture once, on every way out.
class MappedGuard {
 public:
  explicit MappedGuard(MonitorStream& stream) : stream_(&stream) {}
  ~MappedGuard() { release(); }
  MappedGuard(const MappedGuard&) = delete;
  MappedGuard& operator=(const MappedGuard&) = delete;
  void release() {
    if (stream_ != nullptr) stream_->unmap();
    stream_ = nullptr;
  }

 private:
  MonitorStream* stream_;
};

// Closes a held frame on every way out (closing twice is harmless).
class FrameGuard {
 public:
  explicit FrameGuard(MonitorStream& stream) : stream_(stream) {}
  ~FrameGuard() { stream_.closeFrame(); }
  FrameGuard(const FrameGuard&) = delete;
  FrameGuard& operator=(const FrameGuard&) = delete;

 private:
  MonitorStream& stream_;
};

}  // namespace

bool CursorPatch::ensureSurface(std::int32_t width, std::int32_t height, DesktopPlatform& platform) {
  if (width < 1 || height < 1 || width > 4096 || height > 4096) return false;
  if (surface && surface->bits != nullptr && surface->width >= width && surface->height >= height) return true;
  const std::int32_t w = std::max({width, surface ? surface->width : 0, 64});
  const std::int32_t h = std::max({height, surface ? surface->height : 0, 64});
  surface.reset();
  surface = platform.createSurface(w, h);
  if (!surface || surface->bits == nullptr) {
    surface.reset();
    return false;
  }
  return true;
}

void CursorPatch::alignBrushOrigin(std::int32_t left, std::int32_t top) {
  if (surface) surface->setBrushOrigin(((-left) % 8 + 8) % 8, ((-top) % 8 + 8) % 8);
}

Capture::Modern::Modern(DesktopPlatform& p, const capture::PixelRect& area, std::shared_ptr<GraphicsDevice> given)
    : platform(p), rowConverter(p.rowConverter()) {
  backend = platform.openModern(std::move(given));
  device = backend->device();
  warp = device->warp();
  if (!warp) adapterLuid = device->adapterLuid();
  std::int64_t covered = 0;
  for (const DesktopMonitor& monitor : backend->monitors()) {
    const capture::PixelRect inside = capture::intersect(monitor.rect, area);
    if (inside.empty()) continue;
    if (inside != monitor.rect) throw std::runtime_error("Selected display rectangle cuts a monitor");
    MonitorSource source;
    source.monitorRect = monitor.rect;
    source.rect = capture::PixelRect{monitor.rect.left - area.left, monitor.rect.top - area.top,
                                     monitor.rect.right - area.left, monitor.rect.bottom - area.top};
    source.stream = backend->createItem(monitor);
    if (source.stream->itemWidth() != monitor.rect.width() || source.stream->itemHeight() != monitor.rect.height()) {
      throw std::runtime_error("Capture monitor pixel geometry mismatch");
    }
    source.stream->start();
    covered += static_cast<std::int64_t>(source.stream->itemWidth()) * source.stream->itemHeight();
    monitors.push_back(std::move(source));
  }
  const std::int64_t areaPixels = static_cast<std::int64_t>(area.width()) * area.height();
  // Every monitor taken lies wholly inside the area: equal sums mean they tile it exactly.
  if (monitors.empty() || monitors.size() > 16 || covered != areaPixels) {
    throw std::runtime_error("Selected displays are not contiguous");
  }
}

Capture::Modern::~Modern() {
  sourcePatch.surface.reset();
  for (auto& surface : overlaySurfaces.surfaces) surface.reset();
  gpuConverter.reset();
  directPatch.surface.reset();
  monitors.clear();
  device.reset();
  backend.reset();
}

bool Capture::Modern::poll(std::span<std::uint8_t> nv12, std::int32_t width, std::int32_t height,
                           double& conversionMs, double* readbackMs, bool gpuOnly) {
  backend->resetFrameEvent();
  bool newFrame = false;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    MonitorSource& m = monitors[i];
    if (!m.stream->takeNewestFrame()) continue;
    FrameGuard frame(*m.stream);
    const auto [contentWidth, contentHeight] = m.stream->frameContentSize();
    if (contentWidth != m.monitorRect.width() || contentHeight != m.monitorRect.height()) throw CaptureGeometryChanged();
    void* texture = m.stream->frameTexture();
    if (gpuConverter) gpucapture::copyMonitorFrame(*gpuConverter, i, texture);
    if (gpuOnly) {
      backend->flush();
      m.stream->closeFrame();
      m.hasFrame = true;
      newFrame = true;
      continue;
    }
    const auto readStart = Clock::now();
    const MappedRows mapped = m.stream->copyFrameAndMap();
    MappedGuard unmap(*m.stream);
    if (readbackMs != nullptr) *readbackMs += millisecondsSince(readStart);
    if (!nv12.empty()) {
      m.stream->closeFrame();
      const auto convertStart = Clock::now();
      convertBlockToNv12(nv12, width, height, mapped.data, mapped.pitch, m.rect, rowConverter, bands);
      conversionMs += millisecondsSince(convertStart);
      unmap.release();
      m.converted = true;
    } else {
      const std::size_t rowBytes = static_cast<std::size_t>(m.rect.width()) * 4;
      m.pixels.resize(rowBytes * static_cast<std::size_t>(m.rect.height()));
      for (std::int32_t y = 0; y < m.rect.height(); ++y) {
        std::memcpy(m.pixels.data() + static_cast<std::size_t>(y) * rowBytes, mapped.data + y * mapped.pitch, rowBytes);
      }
      unmap.release();
      m.stream->closeFrame();
      m.fresh = true;
    }
    m.hasFrame = true;
    newFrame = true;
  }
  return newFrame;
}

bool Capture::Modern::compose(std::uint8_t* surface, std::size_t surfaceBytes, std::int32_t width,
                              std::int32_t height, const capture::PixelRect& area, std::span<std::uint8_t> nv12,
                              double& conversionMs, double* readbackMs, bool gpuOnly) {
  for (MonitorSource& m : monitors) m.converted = false;
  bool newFrame = poll(nv12, width, height, conversionMs, readbackMs, gpuOnly);
  // Only until every monitor has shown its first frame.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (std::all_of(monitors.begin(), monitors.end(), [](const MonitorSource& m) { return m.hasFrame; })) break;
    backend->waitFrameEvent(100);
    newFrame = poll(nv12, width, height, conversionMs, readbackMs, gpuOnly) || newFrame;
  }
  if (!nv12.empty()) {
    for (const MonitorSource& m : monitors) {
      if (!m.hasFrame) noInitialFrame();
    }
    if (gpuOnly) return newFrame;
    if (gpuOutputStale) {
      refreshFromGpu(nv12, width, height, conversionMs, readbackMs);
      return true;
    }
    return newFrame;
  }

  const bool unscaled = width == area.width() && height == area.height();
  platform.flush();
  const std::int64_t areaWidth = area.width();
  const std::int64_t areaHeight = area.height();
  for (MonitorSource& m : monitors) {
    if (!m.hasFrame) noInitialFrame();
    const capture::PixelRect& mr = m.monitorRect;
    const std::int64_t left = width * (static_cast<std::int64_t>(mr.left) - area.left) / areaWidth;
    const std::int64_t top = height * (static_cast<std::int64_t>(mr.top) - area.top) / areaHeight;
    const std::int64_t right = width * (static_cast<std::int64_t>(mr.right) - area.left) / areaWidth;
    const std::int64_t bottom = height * (static_cast<std::int64_t>(mr.bottom) - area.top) / areaHeight;
    const std::int64_t mw = mr.width();
    const std::int64_t mh = mr.height();
    if (unscaled) {
      const bool fits = mw > 0 && mh > 0 && mw <= width && mh <= height && left >= 0 && top >= 0 &&
                        left <= width - mw && top <= height - mh && width > 0 && height > 0 && width <= 0x1FFFFFFF &&
                        static_cast<std::int64_t>(width) * height <= 0x1FFFFFFFFFFFFFFFll &&
                        surface != nullptr && surfaceBytes >= static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 &&
                        m.pixels.size() >= static_cast<std::size_t>(mw * mh * 4);
      if (!fits) throw std::runtime_error("Invalid unscaled capture surface");
      const std::size_t rowBytes = static_cast<std::size_t>(mw) * 4;
      std::uint8_t* at = surface + (top * width + left) * 4;
      if (mw == width) {
        std::memcpy(at, m.pixels.data(), rowBytes * static_cast<std::size_t>(mh));
      } else {
        for (std::int64_t y = 0; y < mh; ++y) {
          std::memcpy(at + y * width * 4, m.pixels.data() + static_cast<std::size_t>(y) * rowBytes, rowBytes);
        }
      }
      continue;
    }
    if (!m.fresh) continue;
    const bool fits = left >= 0 && top >= 0 && right <= width && bottom <= height && right > left && bottom > top &&
                      surface != nullptr && m.pixels.size() == static_cast<std::size_t>(mw * mh * 4);
    if (!fits) throw std::runtime_error("Capture frame compose failed");
    const auto tw = static_cast<std::int32_t>(right - left);
    const auto th = static_cast<std::int32_t>(bottom - top);
    if (!m.scaler || !m.scaler->builtFor(static_cast<std::int32_t>(mw), static_cast<std::int32_t>(mh), tw, th)) {
      m.scaler = std::make_unique<MonitorScaler>(static_cast<std::int32_t>(mw), static_cast<std::int32_t>(mh), tw, th);
    }
    m.scaler->scale(m.pixels.data(), mw * 4, surface + (top * width + left) * 4, static_cast<std::int64_t>(width) * 4);
    m.fresh = false;
  }
  return newFrame;
}

void Capture::Modern::refreshFromGpu(std::span<std::uint8_t> nv12, std::int32_t width, std::int32_t height,
                                     double& conversionMs, double* readbackMs) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    MonitorSource& m = monitors[i];
    if (m.converted) continue;
    if (!gpuConverter || !gpucapture::hasMonitorFrame(*gpuConverter, i)) noInitialFrame();
    const auto readStart = Clock::now();
    const MappedRows mapped = m.stream->copyTextureAndMap(gpucapture::monitorTexture(*gpuConverter, i));
    MappedGuard unmap(*m.stream);
    if (readbackMs != nullptr) *readbackMs += millisecondsSince(readStart);
    const auto convertStart = Clock::now();
    convertBlockToNv12(nv12, width, height, mapped.data, mapped.pitch, m.rect, rowConverter, bands);
    conversionMs += millisecondsSince(convertStart);
    unmap.release();
    m.converted = true;
  }
  // The GPU's picture overwrote the cursor drawn into the bytes.
  directPatch.drawn = false;
  gpuOutputStale = false;
}

void Capture::Modern::restoreNv12(const capture::PixelRect& rect, std::span<std::uint8_t> nv12, std::int32_t width,
                                  std::int32_t height) {
  for (MonitorSource& m : monitors) {
    const capture::PixelRect part = capture::intersect(m.rect, rect);
    if (part.empty()) continue;
    const MappedRows mapped = m.stream->map();
    MappedGuard unmap(*m.stream);
    const std::uint8_t* source =
        mapped.data + static_cast<std::int64_t>(part.top - m.rect.top) * mapped.pitch + (part.left - m.rect.left) * 4;
    convertBlockToNv12(nv12, width, height, source, mapped.pitch, part, rowConverter);
  }
}

void Capture::Modern::readPixels(const capture::PixelRect& rect, std::uint8_t* target, std::int32_t originX,
                                 std::int32_t originY, std::int64_t pitch) {
  for (MonitorSource& m : monitors) {
    const capture::PixelRect part = capture::intersect(m.rect, rect);
    if (part.empty()) continue;
    const MappedRows mapped = m.stream->map();
    MappedGuard unmap(*m.stream);
    const std::size_t rowBytes = static_cast<std::size_t>(part.width()) * 4;
    for (std::int32_t y = part.top; y < part.bottom; ++y) {
      std::memcpy(target + static_cast<std::int64_t>(y - originY) * pitch + (part.left - originX) * 4,
                  mapped.data + static_cast<std::int64_t>(y - m.rect.top) * mapped.pitch + (part.left - m.rect.left) * 4,
                  rowBytes);
    }
  }
}

std::vector<capture::SurfaceView> Capture::Modern::sourceViews() const {
  std::vector<capture::SurfaceView> views;
  for (const MonitorSource& m : monitors) {
    const std::size_t bytes = static_cast<std::size_t>(m.rect.width()) * static_cast<std::size_t>(m.rect.height()) * 4;
    if (m.pixels.size() != bytes) noInitialFrame();
    views.push_back(capture::SurfaceView{m.rect, m.pixels.data(), static_cast<std::int64_t>(m.rect.width()) * 4});
  }
  return views;
}

void visitWithPatch(const std::vector<capture::SurfaceView>& surfaces, const CursorPatch* patch,
                    const std::vector<capture::PixelRect>& rects, const ComposedFrame::Visitor& visitor) {
  const bool active = patch != nullptr && patch->drawn && patch->surface;
  const capture::PixelRect p = active ? patch->rect : capture::PixelRect{};
  for (const capture::PixelRect& r : rects) {
    for (const capture::SurfaceView& s : surfaces) {
      const capture::PixelRect i = capture::intersect(r, s.rect);
      if (i.empty()) continue;
      const auto emit = [&](const capture::PixelRect& piece) {
        if (piece.empty()) return;
        visitor(s.pixels + static_cast<std::int64_t>(piece.top - s.rect.top) * s.pitch + (piece.left - s.rect.left) * 4,
                s.pitch, piece);
      };
      if (!active || capture::intersect(i, p).empty()) {
        emit(i);
        continue;
      }
      const std::int32_t top = std::max(i.top, p.top);
      const std::int32_t bottom = std::min(i.bottom, p.bottom);
      emit(capture::PixelRect{i.left, i.top, i.right, top});
      emit(capture::PixelRect{i.left, bottom, i.right, i.bottom});
      emit(capture::PixelRect{i.left, top, std::max(i.left, p.left), bottom});
      emit(capture::PixelRect{std::min(i.right, p.right), top, i.right, bottom});
    }
    if (active) {
      const capture::PixelRect j = capture::intersect(r, p);
      if (!j.empty()) {
        const std::int64_t pitch = static_cast<std::int64_t>(patch->surface->width) * 4;
        visitor(patch->surface->bits + static_cast<std::int64_t>(j.top - p.top) * pitch + (j.left - p.left) * 4, pitch, j);
      }
    }
  }
}

}  // namespace host
