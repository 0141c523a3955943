// The GPU NV12 converter: keeps each captured monitor's latest frame in a texture and renders the
// whole capture area as one NV12 texture with two pixel-shader passes (luma, then chroma), the
// cursor blended in from two renders of it (over black and over white). It redraws only the
// monitors that received a new frame and the cursor's rectangle. The per-pixel values are those
// of the CPU converter, byte for byte (gpu_shader_formula.h); a cursor that cannot be blended
// that way is refused before it reaches the GPU.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/capture/cursor/cursor_placement.h"
#include "media/frame/pixel_rect.h"
#include "media/encode/gpu/gpu_encoder.h"

namespace host {

class DesktopPlatform;
class DrawSurface;
class GraphicsDevice;

namespace gpucapture {

// code: the stage that failed (1 shader compiler library, 2 shaders, 3 NV12 not renderable,
// 4 frame geometry and NV12 texture, 5 NV12 views, 6 constants and rasterizer, 7 monitor
// textures, 8 overlay, 9 monitor without a frame, 10 readback); hresult: the failed call's.
class GpuFailure : public std::runtime_error {
 public:
  GpuFailure(std::int32_t code, std::int32_t hresult, const std::string& text)
      : std::runtime_error(text), code(code), hresult(hresult) {}
  std::int32_t code;
  std::int32_t hresult;
};

class CursorUnrepresentable : public std::runtime_error {
 public:
  CursorUnrepresentable() : std::runtime_error("cursor_not_affine") {}
};

inline constexpr std::int32_t kEInvalidArg = static_cast<std::int32_t>(0x80070057);
inline constexpr std::int32_t kENotImpl = static_cast<std::int32_t>(0x80004001);
inline constexpr std::int32_t kEUnexpected = static_cast<std::int32_t>(0x8000FFFF);
inline constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005);

// The cursor prepared for blending: an even-aligned rectangle in output pixels and the cursor
// rendered there over opaque black and over opaque white (packed BGRA rows, top to bottom).
struct CursorOverlay {
  capture::PixelRect rect;
  std::vector<std::uint8_t> black;
  std::vector<std::uint8_t> white;
  friend bool operator==(const CursorOverlay&, const CursorOverlay&) = default;
};

// The Direct3D 11 resources of one converter. Creation calls throw GpuFailure with their stage.
class ConverterDevice {
 public:
  virtual ~ConverterDevice() = default;
  // CheckFormatSupport of NV12 includes TEXTURE2D and RENDER_TARGET.
  virtual bool nv12RenderTargets() = 0;
  // Compiled shaders (codes 1, 2), the NV12 output texture (4), its luma and chroma views (5),
  // the constant buffer and the rasterizer state (6).
  virtual void createPipeline(std::int32_t width, std::int32_t height) = 0;
  // A B8G8R8A8 texture and view for monitor index (code 7).
  virtual void createMonitorTexture(std::size_t index, std::int32_t width, std::int32_t height) = 0;
  // The two overlay textures, grown (never shrunk) to at least 64 x 64 (code 8).
  virtual void ensureOverlayTextures(std::int32_t width, std::int32_t height) = 0;
  // CopySubresourceRegion of the frame's (0, 0, width, height) into the monitor's texture.
  virtual void copyMonitorFrame(std::size_t index, void* frameTexture, std::int32_t width, std::int32_t height) = 0;
  virtual void* monitorTexture(std::size_t index) = 0;
  virtual void uploadOverlay(const CursorOverlay& overlay) = 0;
  // Binds the pipeline state once per conversion.
  virtual void bind() = 0;
  // The luma and the chroma pass over region (output pixels, even edges) from monitor index,
  // whose top-left corner is origin, with the overlay blended in or none.
  virtual void draw(std::size_t index, std::int32_t originX, std::int32_t originY, const capture::PixelRect& region,
                    const CursorOverlay* overlay) = 0;
  // Unbinds the shader resources and render targets and flushes the context.
  virtual void unbindAndFlush() = 0;
  // The NV12 output into nv12 as a packed frame (code 10).
  virtual void readback(std::span<std::uint8_t> nv12) = 0;
  virtual void* outputTexture() = 0;
};

class Converter {
 public:
  Converter(std::unique_ptr<ConverterDevice> device, std::int32_t width, std::int32_t height,
            std::vector<capture::PixelRect> monitors);

  std::unique_ptr<ConverterDevice> device;
  std::int32_t width;
  std::int32_t height;
  struct Monitor {
    capture::PixelRect rect;
    bool hasFrame = false;
    bool dirty = false;
  };
  std::vector<Monitor> monitors;
  std::optional<CursorOverlay> shownOverlay;
};

// Throws GpuFailure: code 4 (E_INVALIDARG) "Invalid GPU capture frame" for a missing device, a
// size that is not positive and even, or not 1..16 rectangles; "Invalid GPU capture surface"
// for a rectangle that is empty, has an odd edge or leaves the frame; code 3 (E_NOTIMPL) "NV12
// render targets unavailable"; and what the device's creation calls throw.
std::unique_ptr<Converter> create(GraphicsDevice* device, std::int32_t width, std::int32_t height,
                                  const std::vector<capture::PixelRect>& monitors);
// The same on a given converter device (tests, the Linux emulation).
std::unique_ptr<Converter> create(std::unique_ptr<ConverterDevice> device, std::int32_t width, std::int32_t height,
                                  const std::vector<capture::PixelRect>& monitors);

// Throws std::logic_error "Invalid GPU capture surface frame" for an index out of range or a
// null texture.
void copyMonitorFrame(Converter& converter, std::size_t index, void* frameTexture);
bool hasMonitorFrame(const Converter& converter, std::size_t index);
void* monitorTexture(Converter& converter, std::size_t index);

// Renders what changed: every monitor with a new frame, and the cursor's old and new
// rectangles. True when the output changed. Throws GpuFailure 9 (E_UNEXPECTED) "GPU capture
// surface has no frame" and 8 (E_INVALIDARG) "Invalid GPU cursor overlay".
bool convert(Converter& converter, const CursorOverlay* overlay);
void* outputTexture(Converter& converter);
// Throws std::logic_error "GPU capture readback buffer too small".
void readback(Converter& converter, std::span<std::uint8_t> nv12);

// The scratch of the overlay preparation: four surfaces for the backgrounds 0, 255, 85 and 170,
// the overlay returned last and the last cursor that passed the representability test.
struct OverlayScratch {
  std::unique_ptr<DrawSurface> surfaces[4];
  CursorOverlay overlay;
  CursorHandle goodCursor = 0;
  std::int32_t goodWidth = 0;
  std::int32_t goodHeight = 0;
  bool goodValid = false;
  ~OverlayScratch();
};

// The cursor drawing rendered for blending, or null when it lies outside the frame. Throws
// CursorUnrepresentable when it is larger than 4096 pixels either way, a surface cannot be made,
// or the cursor does not blend as an affine function of the background.
const CursorOverlay* prepareCursorOverlay(OverlayScratch& scratch, const CursorDraw& draw, std::int32_t outputWidth,
                                          std::int32_t outputHeight, DesktopPlatform& platform);

// Whether, for every pixel and each of blue, green and red, the renders over 85 and 170 are
// what blending black and white predicts, within tolerance.
bool representable(const std::uint8_t* black, const std::uint8_t* white, const std::uint8_t* over85,
                   const std::uint8_t* over170, std::int64_t pitch, std::int32_t width, std::int32_t height,
                   std::int32_t tolerance);

// Confirms that a Direct3D 11 device can be made on a hardware adapter of NVIDIA, AMD or Intel
// whose description matches; its LUID, or nothing.
std::optional<std::uint64_t> probeGpuAdapter(const gpu::Adapter& adapter);

}  // namespace gpucapture
}  // namespace host
