// The Windows.Graphics.Capture backend of Capture: one capture session per monitor of the
// capture area on one Direct3D 11 device, the latest frame of each kept for the composition
// (BGRA, direct NV12 or GPU only), the cursor patches and the GPU converter. Everything here runs
// on the capture's thread; the frame handlers only set the backend's event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/capture/desktop/capture.h"
#include "media/capture/desktop/capture_platform.h"
#include "media/capture/desktop/monitor_scaler.h"
#include "media/capture/gpu/gpu_converter.h"

namespace host {

// A drawing surface with the rectangle it was last drawn for.
struct CursorPatch {
  std::unique_ptr<DrawSurface> surface;
  capture::PixelRect rect;
  bool drawn = false;

  // false unless 1 <= width, height <= 4096; grows (never shrinks) to at least 64 x 64.
  bool ensureSurface(std::int32_t width, std::int32_t height, DesktopPlatform& platform);
  void alignBrushOrigin(std::int32_t left, std::int32_t top);
};

class Capture::Modern {
 public:
  struct MonitorSource {
    capture::PixelRect monitorRect;  // virtual-screen pixels
    capture::PixelRect rect;         // relative to the capture area
    std::unique_ptr<MonitorStream> stream;
    std::vector<std::uint8_t> pixels;  // the last frame, packed BGRA rows (BGRA composition)
    bool hasFrame = false;
    bool fresh = false;
    bool converted = false;
    std::unique_ptr<MonitorScaler> scaler;
  };

  // Builds the sessions or throws: "Selected display rectangle cuts a monitor", "Capture
  // monitor pixel geometry mismatch", "Selected displays are not contiguous" and what the
  // platform's start-up throws (std::runtime_error or WindowsRuntimeError).
  Modern(DesktopPlatform& platform, const capture::PixelRect& area, std::shared_ptr<GraphicsDevice> device);
  ~Modern();

  // One composition of the latest monitor frames: into the BGRA surface (nv12 empty), straight
  // into nv12 (direct mode), or only into the GPU converter (gpuOnly). True when a monitor
  // delivered a new frame, or the NV12 output was rebuilt from the GPU.
  bool compose(std::uint8_t* surface, std::size_t surfaceBytes, std::int32_t width, std::int32_t height,
               const capture::PixelRect& area, std::span<std::uint8_t> nv12, double& conversionMs,
               double* readbackMs, bool gpuOnly);
  // Clean monitor pixels of rect converted back into the NV12 output (direct mode).
  void restoreNv12(const capture::PixelRect& rect, std::span<std::uint8_t> nv12, std::int32_t width,
                   std::int32_t height);
  // Clean monitor pixels of rect copied into target, whose top-left pixel is (originX, originY).
  void readPixels(const capture::PixelRect& rect, std::uint8_t* target, std::int32_t originX, std::int32_t originY,
                  std::int64_t pitch);
  // One view per monitor over its last BGRA frame; throws "No initial virtual display frame".
  std::vector<capture::SurfaceView> sourceViews() const;

  DesktopPlatform& platform;
  std::unique_ptr<ModernBackend> backend;
  std::shared_ptr<GraphicsDevice> device;
  std::vector<MonitorSource> monitors;
  bool warp = false;
  std::optional<std::uint64_t> adapterLuid;
  CursorPatch directPatch;
  std::unique_ptr<gpucapture::Converter> gpuConverter;
  gpucapture::OverlayScratch overlaySurfaces;
  bool gpuOutputStale = false;
  bool gpuConverterFailed = false;
  CursorHandle unrepresentableCursor = 0;
  CursorPatch sourcePatch;
  BgraRowPairConverter rowConverter;
  // The capture's conversion bands for whole monitors (null: the caller's thread alone).
  ParallelBands* bands = nullptr;

 private:
  bool poll(std::span<std::uint8_t> nv12, std::int32_t width, std::int32_t height, double& conversionMs,
            double* readbackMs, bool gpuOnly);
  void refreshFromGpu(std::span<std::uint8_t> nv12, std::int32_t width, std::int32_t height, double& conversionMs,
                      double* readbackMs);
};

// Visits surfaces with a cursor patch laid over them (the patch's pixels stand for its rectangle
// when it is drawn): pieces that cover every requested rectangle exactly once.
void visitWithPatch(const std::vector<capture::SurfaceView>& surfaces, const CursorPatch* patch,
                    const std::vector<capture::PixelRect>& rects, const ComposedFrame::Visitor& visitor);

}  // namespace host
