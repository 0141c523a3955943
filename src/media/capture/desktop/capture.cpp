#include "media/capture/desktop/capture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "media/capture/desktop/capture_modern.h"
#include "media/capture/desktop/nv12_block.h"
#include "media/capture/tracks/parallel_work.h"
#include "foundation/platform/hresult_check.h"
#include "media/frame/frame_memory.h"
#include "media/encode/frame_nv12.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e6;
}

[[noreturn]] void lockedDesktop() { throw std::runtime_error("Interactive desktop is locked, secure or unavailable"); }
[[noreturn]] void invalidSource() { throw std::runtime_error("Invalid capture source rectangle"); }
[[noreturn]] void unavailable() { throw std::runtime_error("Desktop capture is unavailable"); }

std::runtime_error windowsCaptureFailed(const WindowsRuntimeError& e) {
  return std::runtime_error(hresultFailureText("Windows capture failed", e.hresult()));
}

}  // namespace

namespace {

std::string windowsRuntimeText(std::int32_t hresult) {
  char hex[9];
  std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(hresult));
  return std::string("wgc_hresult_0x") + hex;
}

}  // namespace

WindowsRuntimeError::WindowsRuntimeError(std::int32_t hresult)
    : std::runtime_error(windowsRuntimeText(hresult)), hresult_(hresult) {}

Capture::Capture(std::uint32_t width, std::uint32_t height, const capture::PixelRect& source,
                 std::shared_ptr<GraphicsDevice> device, std::shared_ptr<DesktopPlatform> platform)
    : platform_(std::move(platform)) {
  if (!platform_) unavailable();
  width_ = static_cast<std::int32_t>(width);
  height_ = static_cast<std::int32_t>(height);
  const std::int64_t sourceWidth = static_cast<std::int64_t>(source.right) - source.left;
  const std::int64_t sourceHeight = static_cast<std::int64_t>(source.bottom) - source.top;
  if (sourceWidth < 16 || sourceWidth > 0x7FFFFFFF || sourceHeight < 16 || sourceHeight > 0x7FFFFFFF) invalidSource();
  sourceWidth_ = static_cast<std::int32_t>(sourceWidth);
  sourceHeight_ = static_cast<std::int32_t>(sourceHeight);
  sourceLeft_ = source.left;
  sourceTop_ = source.top;
  const FrameMemoryAccess memory = platform_->frameMemory();
  if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) throw std::runtime_error("frame_layout_unsupported");
  requireFrameMemory(memory, width_, height_, 4, 3, true);
  nv12_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 3 / 2, 0);
  if (!platform_->inputDesktopCurrent()) lockedDesktop();
  if (sourceWidth > 0x1FFFFFFF || sourceWidth * sourceHeight > 0x1FFFFFFFFFFFFFFFll) invalidSource();
  requireFrameMemory(memory, sourceWidth_, sourceHeight_, 4, 0, false);

  surface_ = platform_->createSurface(width_, height_);
  if (!surface_ || surface_->bits == nullptr) unavailable();
  rowConverter_ = platform_->rowConverter();

  try {
    modern_ = std::make_unique<Modern>(*platform_, source, std::move(device));
  } catch (const WindowsRuntimeError& e) {
    fallbackReason_ = e.what();
  } catch (const std::exception& e) {
    fallbackReason_ = e.what();
    if (fallbackReason_.empty()) fallbackReason_ = "Windows Graphics Capture unavailable";
  }

  if (modern_ && width_ == sourceWidth_ && height_ == sourceHeight_) {
    bool evenMonitors = true;
    for (const Modern::MonitorSource& m : modern_->monitors) {
      evenMonitors = evenMonitors && !m.rect.empty() && ((m.rect.left | m.rect.top | m.rect.right | m.rect.bottom) & 1) == 0;
    }
    const auto [cursorWidth, cursorHeight] = platform_->cursorSize();
    directMode_ = evenMonitors && modern_->directPatch.ensureSurface(std::max(cursorWidth + 2, 64),
                                                                    std::max(cursorHeight + 2, 64), *platform_);
  }
}

Capture::~Capture() {
  modern_.reset();
  surface_.reset();
}

bool Capture::cursorToDraw() const { return cursorEnabled && cursor_.valid && (cursor_.flags & cursor::kShowing) != 0; }

std::optional<std::uint32_t> Capture::takeGpuStatus() {
  std::optional<std::uint32_t> status = gpuStatus_;
  gpuStatus_.reset();
  return status;
}

std::optional<double> Capture::readbackMs() const {
  if (!readbackMeasured_) return std::nullopt;
  return readbackMs_;
}

void Capture::releaseConverterIfRetired() {
  if (modern_ && modern_->gpuConverterFailed && !modern_->gpuOutputStale) {
    modern_->gpuConverter.reset();
    modern_->gpuConverterFailed = false;
  }
}

const std::vector<std::uint8_t>& Capture::captureFrame() {
  const Clock::time_point start = Clock::now();
  if (!platform_->inputDesktopCurrent()) lockedDesktop();
  readbackMeasured_ = false;
  gpuFrame_ = false;
  gpuFrameChanged_ = false;
  const std::uint64_t previousCpuPicture = cpuPicture_;
  cpuPicture_ = 0;
  untouchedSince_ = 0;

  if (useGpuOutput && directMode_ && modern_ && modern_->gpuConverter && !modern_->gpuConverterFailed) {
    // The previous frame's cursor, known not to blend on the GPU, stays on the CPU path.
    const bool knownBad = cursor_.cursor != 0 && cursor_.cursor == modern_->unrepresentableCursor && cursorToDraw();
    if (!knownBad && captureGpuFrame(start)) return nv12_;
  }

  const bool scaled = modern_ && !directMode_ && (width_ != sourceWidth_ || height_ != sourceHeight_);
  if (scaled && savedValid_) {
    // The composition starts from a cursor-free picture.
    platform_->flush();
    savedValid_ = false;
    const std::size_t rowBytes = static_cast<std::size_t>(savedRect_.width()) * 4;
    for (std::int32_t y = savedRect_.top; y < savedRect_.bottom; ++y) {
      std::memcpy(surface_->bits + (static_cast<std::int64_t>(y) * width_ + savedRect_.left) * 4,
                  savedPixels_.data() + static_cast<std::size_t>(y - savedRect_.top) * rowBytes, rowBytes);
    }
  }

  // An encoder that took the last direct picture (EncoderPicture::lend) left an older buffer in
  // its place, which patching in place would not bring up to date.
  const bool directSwapped = directMode_ && handedBuffer_ != nullptr && nv12_.data() != handedBuffer_;
  double composeConversionMs = 0;
  if (modern_) {
    const capture::PixelRect area = sourceRect();
    double readback = 0;
    try {
      newContent_ = modern_->compose(surface_->bits, static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4,
                                     width_, height_, area, directMode_ ? std::span<std::uint8_t>(nv12_) : std::span<std::uint8_t>(),
                                     composeConversionMs, measureReadback ? &readback : nullptr, false);
    } catch (const WindowsRuntimeError& e) {
      throw windowsCaptureFailed(e);
    }
    if (measureReadback) {
      readbackMs_ = readback;
      readbackMeasured_ = true;
    }
  } else {
    if (!platform_->stretchFromScreen(*surface_, sourceRect())) {
      throw std::runtime_error("Desktop capture failed; check the interactive desktop");
    }
    newContent_ = true;
  }
  releaseConverterIfRetired();

  cursor_ = platform_->cursorInfo();
  if (directMode_) {
    bool whole = true;
    for (const Modern::MonitorSource& m : modern_->monitors) {
      if (m.converted) continue;
      whole = false;
      if (directSwapped) {
        const Clock::time_point restoreStart = Clock::now();
        modern_->restoreNv12(m.rect, nv12_, width_, height_);
        composeConversionMs += millisecondsBetween(restoreStart, Clock::now());
      }
    }
    // Every part of this buffer is clean monitor pixels now: no cursor to take back.
    if (directSwapped) modern_->directPatch.drawn = false;
    drawCursorDirect();
    cursorComposited_ = true;
    // A picture rebuilt whole this frame may be lent: the next frame rebuilds whole anyway when
    // its monitors move. Otherwise lending would cost a rebuild where a patch would do.
    if (whole) cpuPicture_ = nextEncoderPictureSequence();
    handedBuffer_ = nv12_.data();
    conversionMs_ = composeConversionMs;
    captureMs_ = std::max(0.0, millisecondsBetween(start, Clock::now()) - conversionMs_);
    return nv12_;
  }

  CursorDraw draw;
  bool stepOk = true;
  if (scaled) {
    drawCursorScaled(draw, stepOk);
  } else {
    drawCursorUnscaled(draw, stepOk);
  }

  const std::uint64_t pictureBytes = static_cast<std::uint64_t>(width_) * static_cast<std::uint64_t>(height_) * 4;
  if (pictureBytes == 0 || pictureBytes > 0x3FFFFFFFCull || surface_->bits == nullptr) {
    throw std::invalid_argument("Invalid pixel conversion cache frame");
  }
  bool convert = true;
  if (modern_ && !newContent_ && stepOk && lastCursorStepOk_ && draw == lastCursorDraw_) {
    if (unchangedCacheValid_ && std::memcmp(unchangedCache_.data(), surface_->bits, pictureBytes) == 0) {
      convert = nv12_.data() != handedBuffer_;
    } else {
      unchangedCache_.assign(surface_->bits, surface_->bits + pictureBytes);
      unchangedCacheValid_ = true;
    }
  } else {
    unchangedCacheValid_ = false;
  }
  const Clock::time_point conversionStart = Clock::now();
  if (convert && bands_) {
    convertBlockToNv12(nv12_, width_, height_, surface_->bits, static_cast<std::int64_t>(width_) * 4,
                       capture::PixelRect{0, 0, width_, height_}, rowConverter_, bands_.get());
  } else if (convert) {
    const std::size_t pixels = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    convertFrameToNv12(surface_->bits, static_cast<std::int64_t>(width_) * 4, width_, height_, nv12_.data(),
                       nv12_.data() + pixels, width_, rowConverter_);
  }
  const Clock::time_point conversionEnd = Clock::now();
  lastCursorDraw_ = draw;
  lastCursorStepOk_ = stepOk;
  cpuPicture_ = nextEncoderPictureSequence();
  if (!convert) untouchedSince_ = previousCpuPicture;
  handedBuffer_ = nv12_.data();
  cursorComposited_ = true;
  captureMs_ = millisecondsBetween(start, conversionStart);
  conversionMs_ = millisecondsBetween(conversionStart, conversionEnd);
  return nv12_;
}

capture::PixelRect Capture::sourceRect() const {
  return capture::PixelRect{sourceLeft_, sourceTop_, sourceLeft_ + sourceWidth_, sourceTop_ + sourceHeight_};
}

std::optional<Capture::Placement> Capture::placeSampledCursor(bool& iconRead) {
  if (!cursorToDraw()) return std::nullopt;
  const auto hot = platform_->iconHotSpot(cursor_.cursor);
  if (!hot) {
    iconRead = false;
    return std::nullopt;
  }
  const auto [systemWidth, systemHeight] = platform_->cursorSize();
  return Placement{placeCursor(cursor_.cursor, cursor_.x, cursor_.y, hot->first, hot->second, width_, height_,
                               sourceRect(), systemWidth, systemHeight),
                   hot->first, hot->second};
}

void Capture::drawCursorUnscaled(CursorDraw& draw, bool& stepOk) {
  previousCursorRect_ = cursorRect_;
  cursorRect_ = TrackedRect{};
  const std::optional<Placement> placement = placeSampledCursor(stepOk);
  if (!placement) return;
  const CursorDraw& placed = placement->draw;
  if (placed.valid) draw = placed;
  if (const auto rect = clipCursorRect(placed.x, placed.y, placed.width, placed.height, width_, height_)) {
    cursorRect_ = TrackedRect{*rect, true};
  }
  if (!platform_->drawIcon(*surface_, placed.x, placed.y, cursor_.cursor, placed.width, placed.height)) stepOk = false;
  platform_->flush();
}

void Capture::drawCursorScaled(CursorDraw& draw, bool& stepOk) {
  previousCursorRect_ = cursorRect_;
  cursorRect_ = TrackedRect{};
  modern_->sourcePatch.drawn = false;
  const std::optional<Placement> placement = placeSampledCursor(stepOk);
  if (!placement) return;
  const CursorDraw& placed = placement->draw;
  if (placed.valid) draw = placed;

  const capture::PixelRect under = capture::intersect(
      capture::PixelRect{placed.x, placed.y, placed.x + placed.width, placed.y + placed.height},
      capture::PixelRect{0, 0, width_, height_});
  if (!under.empty()) {
    const std::size_t rowBytes = static_cast<std::size_t>(under.width()) * 4;
    savedPixels_.resize(rowBytes * static_cast<std::size_t>(under.height()));
    for (std::int32_t y = under.top; y < under.bottom; ++y) {
      std::memcpy(savedPixels_.data() + static_cast<std::size_t>(y - under.top) * rowBytes,
                  surface_->bits + (static_cast<std::int64_t>(y) * width_ + under.left) * 4, rowBytes);
    }
    savedRect_ = under;
    savedValid_ = true;
  }
  if (!platform_->drawIcon(*surface_, placed.x, placed.y, cursor_.cursor, placed.width, placed.height)) stepOk = false;
  platform_->flush();

  // The cursor at source resolution, for the readers of the composed frame.
  const auto [systemWidth, systemHeight] = platform_->cursorSize();
  const std::int32_t unscaledX = cursor_.x - sourceLeft_ - placement->hotX;
  const std::int32_t unscaledY = cursor_.y - sourceTop_ - placement->hotY;
  const auto rect = clipCursorRect(unscaledX, unscaledY, systemWidth, systemHeight, sourceWidth_, sourceHeight_);
  if (rect) {
    CursorPatch& patch = modern_->sourcePatch;
    if (!patch.ensureSurface(rect->width(), rect->height(), *platform_)) unavailable();
    platform_->flush();
    const std::int64_t pitch = static_cast<std::int64_t>(patch.surface->width) * 4;
    for (const capture::SurfaceView& view : modern_->sourceViews()) {
      const capture::PixelRect part = capture::intersect(view.rect, *rect);
      if (part.empty()) continue;
      for (std::int32_t y = part.top; y < part.bottom; ++y) {
        std::memcpy(patch.surface->bits + (y - rect->top) * pitch + (part.left - rect->left) * 4,
                    view.pixels + (y - view.rect.top) * view.pitch + (part.left - view.rect.left) * 4,
                    static_cast<std::size_t>(part.width()) * 4);
      }
    }
    patch.alignBrushOrigin(rect->left, rect->top);
    platform_->drawIcon(*patch.surface, unscaledX - rect->left, unscaledY - rect->top, cursor_.cursor, systemWidth,
                        systemHeight);
    platform_->flush();
    patch.rect = *rect;
    patch.drawn = true;
    cursorRect_ = TrackedRect{*rect, true};
  }
}

void Capture::drawCursorDirect() {
  CursorPatch& patch = modern_->directPatch;
  previousCursorRect_ = TrackedRect{patch.rect, patch.drawn};
  cursorRect_ = TrackedRect{};
  CursorDraw draw;
  bool iconRead = true;
  if (const std::optional<Placement> placement = placeSampledCursor(iconRead); placement && placement->draw.valid) {
    draw = placement->draw;
  }
  std::optional<capture::PixelRect> rect;
  if (draw.valid) rect = clipCursorRect(draw.x, draw.y, draw.width, draw.height, width_, height_);
  if (patch.drawn && (!rect || *rect != patch.rect)) modern_->restoreNv12(patch.rect, nv12_, width_, height_);
  patch.drawn = false;
  if (!rect) return;
  if (!patch.ensureSurface(rect->width(), rect->height(), *platform_)) unavailable();
  platform_->flush();
  const std::int64_t pitch = static_cast<std::int64_t>(patch.surface->width) * 4;
  modern_->readPixels(*rect, patch.surface->bits, rect->left, rect->top, pitch);
  patch.alignBrushOrigin(rect->left, rect->top);
  platform_->drawIcon(*patch.surface, draw.x - rect->left, draw.y - rect->top, draw.cursor, draw.width, draw.height);
  platform_->flush();
  convertBlockToNv12(nv12_, width_, height_, patch.surface->bits, pitch, *rect, rowConverter_);
  patch.rect = *rect;
  patch.drawn = true;
  cursorRect_ = TrackedRect{*rect, true};
}

bool Capture::captureGpuFrame(Clock::time_point start) {
  Modern& modern = *modern_;
  try {
    const capture::PixelRect area = sourceRect();
    double ignored = 0;
    try {
      newContent_ = modern.compose(surface_->bits, static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4,
                                   width_, height_, area, nv12_, ignored, nullptr, true);
    } catch (const WindowsRuntimeError& e) {
      throw windowsCaptureFailed(e);
    }
    const bool cpuWasCurrent = !modern.gpuOutputStale;
    modern.gpuOutputStale = true;
    cursor_ = platform_->cursorInfo();
    const Clock::time_point overlayStart = Clock::now();
    const gpucapture::CursorOverlay* overlay = nullptr;
    bool iconRead = true;
    if (const std::optional<Placement> placement = placeSampledCursor(iconRead)) {
      overlay = gpucapture::prepareCursorOverlay(modern.overlaySurfaces, placement->draw, width_, height_, *platform_);
    }
    const bool changed = gpucapture::convert(*modern.gpuConverter, overlay);
    gpuFrameChanged_ = changed || cpuWasCurrent;
    gpuFrame_ = true;
    cursorComposited_ = false;
    const Clock::time_point end = Clock::now();
    captureMs_ = millisecondsBetween(start, overlayStart);
    conversionMs_ = millisecondsBetween(overlayStart, end);
    return true;
  } catch (const gpucapture::CursorUnrepresentable&) {
    modern.unrepresentableCursor = cursor_.cursor;
    return false;
  } catch (const gpucapture::GpuFailure& e) {
    gpuStatus_ = 6u | (static_cast<std::uint32_t>(e.code) << 8);
    modern.gpuConverterFailed = true;
    return false;
  } catch (const std::bad_alloc&) {
    gpuStatus_ = 0xE0006u;
    modern.gpuConverterFailed = true;
    return false;
  }
}

std::optional<std::uint32_t> Capture::enableGpuOutput(void* encoderDevice, bool gpuEncoder, bool gpuInput) {
  if (modern_ && modern_->gpuConverter) return 1u;
  if (!gpuEncoder) return std::nullopt;
  if (!gpuInput) return 9u;
  if (hardwareDevice() == nullptr) return 2u;
  if (!directMode_) return 3u;
  if (encoderDevice != modern_->device->native()) return 4u;
  try {
    std::vector<capture::PixelRect> rects;
    for (const Modern::MonitorSource& m : modern_->monitors) rects.push_back(m.rect);
    std::unique_ptr<gpucapture::Converter> converter = gpucapture::create(modern_->device.get(), width_, height_, rects);
    for (std::size_t i = 0; i < modern_->monitors.size(); ++i) {
      if (void* texture = modern_->monitors[i].stream->readbackTexture()) gpucapture::copyMonitorFrame(*converter, i, texture);
    }
    modern_->gpuConverter = std::move(converter);
    modern_->gpuConverterFailed = false;
    modern_->gpuOutputStale = false;
    return 1u;
  } catch (const gpucapture::GpuFailure& e) {
    return 5u | (static_cast<std::uint32_t>(e.code) << 8);
  } catch (const std::bad_alloc&) {
    return 0xE0005u;
  }
}

EncoderPicture Capture::encoderPicture() {
  EncoderPicture picture;
  if (gpuFrame_ && modern_ && modern_->gpuConverter) {
    picture.texture = gpucapture::outputTexture(*modern_->gpuConverter);
    picture.readBack = [this]() -> const std::uint8_t* {
      gpucapture::readback(*modern_->gpuConverter, nv12_);
      return nv12_.data();
    };
    return picture;
  }
  picture.bytes = nv12_.data();
  picture.sequence = cpuPicture_;
  picture.changedSince = untouchedSince_;
  if (cpuPicture_ != 0) picture.lend = &nv12_;
  return picture;
}

void* Capture::gpuPictureTexture() {
  if (!gpuFrame_ || !modern_ || !modern_->gpuConverter) return nullptr;
  return gpucapture::outputTexture(*modern_->gpuConverter);
}

void* Capture::frameEvent() const { return modern_ ? modern_->backend->frameEvent() : nullptr; }

void* Capture::hardwareDevice() const {
  if (!modern_ || modern_->warp) return nullptr;
  return modern_->device->native();
}

std::shared_ptr<GraphicsDevice> Capture::sharedDevice() const {
  if (!modern_ || modern_->warp) return nullptr;
  return modern_->device;
}

std::optional<std::uint64_t> Capture::adapterLuid() const {
  if (!modern_) return std::nullopt;
  return modern_->adapterLuid;
}

std::string Capture::backendName() const {
  if (!modern_) return "gdi";
  return modern_->warp ? "wgc-warp" : "wgc-d3d11";
}

std::int32_t Capture::frameWidth() const {
  return modern_ && !directMode_ && (width_ != sourceWidth_ || height_ != sourceHeight_) ? sourceWidth_ : width_;
}

std::int32_t Capture::frameHeight() const {
  return modern_ && !directMode_ && (width_ != sourceWidth_ || height_ != sourceHeight_) ? sourceHeight_ : height_;
}

std::optional<std::vector<capture::PixelRect>> Capture::cursorOnlyDirtyRects() const {
  if (!cursorComposited_ || !modern_ || newContent_) return std::nullopt;
  std::vector<capture::PixelRect> rects;
  if (previousCursorRect_.valid) rects.push_back(previousCursorRect_.rect);
  if (cursorRect_.valid && (!previousCursorRect_.valid || cursorRect_.rect != previousCursorRect_.rect)) {
    rects.push_back(cursorRect_.rect);
  }
  return rects;
}

void Capture::useConversionThreads(unsigned threads) {
  const bool banded = nv12ConversionBands(width_, height_, threads) > 1;
  if (banded && (!bands_ || bands_->bands() != threads)) {
    if (modern_) modern_->bands = nullptr;
    bands_ = std::make_unique<ParallelBands>(threads);
  } else if (!banded) {
    if (modern_) modern_->bands = nullptr;
    bands_.reset();
  }
  if (modern_) modern_->bands = bands_.get();
}

bool Capture::raiseGpuThreadPriority() {
  if (!modern_ || modern_->warp) return false;
  return modern_->device->raiseGpuThreadPriority();
}

void Capture::visitComposedFrame(const std::vector<capture::PixelRect>& rects, const ComposedFrame::Visitor& visitor) {
  if (!cursorComposited_ || !visitor) throw std::runtime_error("No composed capture frame");
  const std::int32_t fw = frameWidth();
  const std::int32_t fh = frameHeight();
  for (const capture::PixelRect& r : rects) {
    if (r.left >= r.right || r.top >= r.bottom || r.left < 0 || r.top < 0 || r.right > fw || r.bottom > fh) {
      throw std::runtime_error("Invalid composed capture rectangle");
    }
  }
  if (directMode_) {
    std::vector<capture::SurfaceView> views;
    std::vector<MonitorStream*> mapped;
    struct Unmap {
      std::vector<MonitorStream*>& streams;
      ~Unmap() {
        for (MonitorStream* s : streams) s->unmap();
      }
    } unmapAll{mapped};
    for (Modern::MonitorSource& m : modern_->monitors) {
      const MappedRows rows = m.stream->map();
      mapped.push_back(m.stream.get());
      views.push_back(capture::SurfaceView{m.rect, rows.data, rows.pitch});
    }
    visitWithPatch(views, &modern_->directPatch, rects, visitor);
    return;
  }
  const bool scaled = modern_ && (width_ != sourceWidth_ || height_ != sourceHeight_);
  if (!scaled) {
    platform_->flush();
    const std::int64_t pitch = static_cast<std::int64_t>(width_) * 4;
    for (const capture::PixelRect& r : rects) visitor(surface_->bits + r.top * pitch + r.left * 4, pitch, r);
    return;
  }
  visitWithPatch(modern_->sourceViews(), &modern_->sourcePatch, rects, visitor);
}

std::optional<std::uint64_t> deviceAdapterLuid(const GraphicsDevice* device) {
  if (device == nullptr) return std::nullopt;
  return device->adapterLuid();
}

bool isDeviceLost(const GraphicsDevice* device) { return device == nullptr || device->lost(); }

std::optional<cursor::Shape> cursorShapeFromHandle(DesktopPlatform& platform, CursorHandle cursor) {
  if (cursor == 0) return std::nullopt;
  const std::unique_ptr<IconPicture> icon = platform.openIcon(cursor);
  if (!icon) return std::nullopt;
  return shapeFromIcon(*icon);
}

}  // namespace host
