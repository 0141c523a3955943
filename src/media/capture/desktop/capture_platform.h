// What the desktop capture needs of the platform, kept close to the Windows calls so that the
// capture's logic (placement, composition, change detection, fallbacks) is portable: GDI drawing
// surfaces and the screen, the cursor, and the Windows.Graphics.Capture sessions on a Direct3D 11
// device. The Windows binding is the real thing; the Linux binding is the simulated desktop of
// machine/displays.json. Tests give the capture their own fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "media/capture/cursor/cursor_records.h"
#include "media/capture/cursor/cursor_shape.h"
#include "media/frame/pixel_rect.h"
#include "media/frame/frame_memory.h"
#include "media/encode/nv12_convert.h"

namespace host {

namespace gpucapture {
class ConverterDevice;
}

// A failed Windows Runtime call, carrying its HRESULT (the projection's error).
class WindowsRuntimeError : public std::runtime_error {
 public:
  explicit WindowsRuntimeError(std::int32_t hresult);
  std::int32_t hresult() const { return hresult_; }

 private:
  std::int32_t hresult_;
};

// A monitor's frame arrived with another size than its rectangle: the capture must be rebuilt.
class CaptureGeometryChanged : public std::runtime_error {
 public:
  CaptureGeometryChanged() : std::runtime_error("Virtual display geometry changed; reconnect") {}
};

// A 32-bit top-down BGRA surface that the platform's drawing calls can target (on Windows a DIB
// section selected into a memory DC with HALFTONE stretching). Pitch is width x 4 bytes.
class DrawSurface {
 public:
  virtual ~DrawSurface() = default;
  std::uint8_t* bits = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // SetBrushOrgEx, so that dithered brushes line up with the whole frame.
  virtual void setBrushOrigin(std::int32_t x, std::int32_t y) = 0;
};

// A Direct3D 11 device (the simulated machine's device on Linux).
class GraphicsDevice {
 public:
  virtual ~GraphicsDevice() = default;
  // The ID3D11Device pointer, as encoders compare and take it.
  virtual void* native() const = 0;
  // GetDeviceRemovedReason reports a removed device.
  virtual bool lost() const = 0;
  // The WARP software rasterizer.
  virtual bool warp() const = 0;
  // The adapter's LUID (high part in the upper 32 bits); nothing for WARP, a zero LUID or a
  // failed query.
  virtual std::optional<std::uint64_t> adapterLuid() const = 0;
  // IDXGIDevice::SetGPUThreadPriority(7).
  virtual bool raiseGpuThreadPriority() = 0;
  // The resources of one GPU NV12 converter on this device. Throws gpucapture::GpuFailure.
  virtual std::unique_ptr<gpucapture::ConverterDevice> createConverterDevice() = 0;
};

// One monitor as EnumDisplayMonitors reports it.
struct DesktopMonitor {
  std::uintptr_t handle = 0;
  capture::PixelRect rect;
};

// Rows of a mapped readback texture.
struct MappedRows {
  const std::uint8_t* data = nullptr;
  std::int64_t pitch = 0;
};

// One monitor's capture item, frame pool and session, and its readback texture. Used by the
// capture's thread only; the frame-arrived handler only signals the backend's frame event.
class MonitorStream {
 public:
  virtual ~MonitorStream() = default;
  // The capture item's size.
  virtual std::int32_t itemWidth() const = 0;
  virtual std::int32_t itemHeight() const = 0;
  // Frame pool (2 buffers, B8G8R8A8, the item's size), frame-arrived handler, session with the
  // cursor left out and a 1 ms minimum update interval where the system offers it, started.
  virtual void start() = 0;
  // TryGetNextFrame up to 3 times, each frame replacing and closing the one before; true when a
  // frame is now held.
  virtual bool takeNewestFrame() = 0;
  // The held frame's content size and texture ("Capture frame texture").
  virtual std::pair<std::int32_t, std::int32_t> frameContentSize() = 0;
  virtual void* frameTexture() = 0;
  // Closes the held frame (also done by destruction).
  virtual void closeFrame() = 0;
  // Copies the held frame (or the given texture) into the readback texture, made on first use
  // from the source's description ("Capture readback texture"), and maps it for reading
  // ("Capture frame readback").
  virtual MappedRows copyFrameAndMap() = 0;
  virtual MappedRows copyTextureAndMap(void* texture) = 0;
  // Maps the readback texture as it is; throws "No initial virtual display frame" when there
  // is none yet.
  virtual MappedRows map() = 0;
  virtual void unmap() = 0;
  // The readback texture, null before the first readback.
  virtual void* readbackTexture() = 0;
};

// The Windows Runtime and device side of one Windows.Graphics.Capture capture.
class ModernBackend {
 public:
  virtual ~ModernBackend() = default;
  virtual std::shared_ptr<GraphicsDevice> device() = 0;
  // EnumDisplayMonitors over the whole virtual screen, in the order the system reports them.
  virtual std::vector<DesktopMonitor> monitors() = 0;
  // The capture item of a monitor ("Capture selected monitor" with the HRESULT).
  virtual std::unique_ptr<MonitorStream> createItem(const DesktopMonitor& monitor) = 0;
  // The auto-reset event the frame handlers set (null where the platform has none).
  virtual void* frameEvent() = 0;
  virtual void resetFrameEvent() = 0;
  virtual void waitFrameEvent(std::uint32_t milliseconds) = 0;
  // Flushes the device's immediate context.
  virtual void flush() = 0;
};

class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;

  virtual bool inputDesktopCurrent() = 0;
  virtual FrameMemoryAccess frameMemory() = 0;
  // SM_CXSCREEN x SM_CYSCREEN: the primary monitor. Throws when the platform cannot tell.
  virtual std::pair<std::int32_t, std::int32_t> screenSize() = 0;
  // SM_CXCURSOR x SM_CYCURSOR.
  virtual std::pair<std::int32_t, std::int32_t> cursorSize() = 0;
  // The row-pair NV12 converter (the processor's best, unless a benchmark asks for another).
  virtual BgraRowPairConverter rowConverter() { return selectedBgraRowPairConverter(); }

  // GDI. A surface compatible with the screen DC (GetDC of the whole screen); null when the
  // screen DC, the memory DC, the bitmap or its bits cannot be had.
  virtual std::unique_ptr<DrawSurface> createSurface(std::int32_t width, std::int32_t height) = 0;
  // StretchBlt of a virtual-screen rectangle into the whole surface, SRCCOPY | CAPTUREBLT.
  virtual bool stretchFromScreen(DrawSurface& target, const capture::PixelRect& source) = 0;
  // GdiFlush.
  virtual void flush() = 0;

  // GetCursorInfo; an invalid observation when it fails.
  virtual cursor::Observation cursorInfo() = 0;
  // GetIconInfo's hot spot (its bitmaps deleted at once); nothing when it fails.
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> iconHotSpot(CursorHandle cursor) = 0;
  // A copy of the cursor's icon for reading its bitmaps; null when it cannot be had.
  virtual std::unique_ptr<IconPicture> openIcon(CursorHandle cursor) = 0;
  // DrawIconEx (DI_NORMAL, frame 0, no brush) at (x, y) stretched to width x height.
  virtual bool drawIcon(DrawSurface& target, std::int32_t x, std::int32_t y, CursorHandle cursor,
                        std::int32_t width, std::int32_t height) = 0;

  // Windows.Graphics.Capture on the given device (or a new hardware device, WARP as the last
  // resort): Windows Runtime start-up, support check, device, Windows Runtime device, the
  // capture item factory. Throws std::runtime_error ("Windows Graphics Capture unavailable",
  // "Capture WinRT startup (0x...)", ...) or WindowsRuntimeError.
  virtual std::unique_ptr<ModernBackend> openModern(std::shared_ptr<GraphicsDevice> device) = 0;
};

// The build's desktop: GDI, Direct3D 11 and Windows.Graphics.Capture on Windows; the simulated
// desktop of $ROOT/machine/displays.json on Linux. A new one per capture.
std::shared_ptr<DesktopPlatform> platformDesktop();

}  // namespace host
