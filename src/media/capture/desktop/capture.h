// The desktop picture of one capture area (a rectangle of the virtual screen covering one or
// more whole monitors) at a fixed even output size, once per call, with the mouse cursor drawn
// in, as NV12 bytes or, when the encoder takes one, an NV12 texture. Windows.Graphics.Capture
// is used whenever it starts (`Capture::Modern`); GDI otherwise. Used by one thread at a time
// (the stream loop, a track or a self-test), and destroyed on that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/capture/cursor/cursor_placement.h"
#include "media/capture/desktop/capture_platform.h"
#include "media/frame/pixel_rect.h"
#include "media/encode/encoder.h"

namespace host {

class ParallelBands;

// Reading a captured frame without knowing how it was produced.
class ComposedFrame {
 public:
  using Visitor = std::function<void(const std::uint8_t* pixels, std::int64_t pitch, const capture::PixelRect&)>;
  virtual ~ComposedFrame() = default;
  // The only places that may have changed since the previous frame; nothing: anything may have.
  virtual std::optional<std::vector<capture::PixelRect>> changedRects() = 0;
  // Calls the visitor for pieces that together cover every requested rectangle exactly once.
  virtual void visit(const std::vector<capture::PixelRect>& rects, const Visitor& visitor) = 0;
};

class Capture {
 public:
  class Modern;

  // A rectangle the capture tracks: its edges and whether it holds one.
  struct TrackedRect {
    capture::PixelRect rect;
    bool valid = false;
  };

  // width, height: the output size (even). source: the capture area in virtual-screen pixels.
  // device: the Direct3D 11 device to capture on (may be empty). Throws std::runtime_error:
  // "Invalid capture source rectangle", "frame_layout_unsupported", "frame_memory_unavailable",
  // "frame_memory_insufficient", "Interactive desktop is locked, secure or unavailable",
  // "Desktop capture is unavailable". A Windows.Graphics.Capture start that fails is no error:
  // the capture runs on GDI and fallbackReason() says why.
  Capture(std::uint32_t width, std::uint32_t height, const capture::PixelRect& source,
          std::shared_ptr<GraphicsDevice> device, std::shared_ptr<DesktopPlatform> platform = platformDesktop());
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The frame's NV12 bytes (width x height x 3 / 2), or, when gpuFrame() is set afterwards, a
  // stale buffer: the picture is then the GPU texture. Throws "Interactive desktop is locked,
  // secure or unavailable", "Desktop capture failed; check the interactive desktop", "Windows
  // capture failed (0x...)", CaptureGeometryChanged and the composition's errors.
  const std::vector<std::uint8_t>& captureFrame();

  // The GPU texture (with a reader that yields its bytes) after a GPU frame, else the bytes.
  EncoderPicture encoderPicture();
  void* gpuPictureTexture();
  // The event the frame handlers set; null on GDI or where the platform has none.
  void* frameEvent() const;
  // The capture's device when it is a hardware device; null on GDI and WARP.
  void* hardwareDevice() const;
  std::shared_ptr<GraphicsDevice> sharedDevice() const;
  std::optional<std::uint64_t> adapterLuid() const;
  // "gdi", "wgc-warp" or "wgc-d3d11".
  std::string backendName() const;
  // The composed frame's size: the area's on the scaled Windows.Graphics.Capture path, else the
  // output size.
  std::int32_t frameWidth() const;
  std::int32_t frameHeight() const;
  // After a Windows.Graphics.Capture frame without new content: the rectangles that changed
  // only because of the cursor.
  std::optional<std::vector<capture::PixelRect>> cursorOnlyDirtyRects() const;
  // Turns GPU output on for an encoder on encoderDevice: 1 on; 9 the GPU backend takes no GPU
  // input; 2 no hardware device; 3 not in direct mode; 4 another device; 5 | code << 8 a
  // converter failure; 0xE0005 no memory; nothing for a software encoder.
  std::optional<std::uint32_t> enableGpuOutput(void* encoderDevice, bool gpuEncoder, bool gpuInput);
  bool raiseGpuThreadPriority();
  // Converts pictures of 2560 x 1440 pixels and more (1920 x 1080 and more from four threads) in
  // row bands on this many threads (the caller's and threads - 1 helpers): the conversion stands
  // before every encode, on cores the encoder leaves idle until then. 0 or 1, or a smaller
  // picture: the caller's thread alone.
  void useConversionThreads(unsigned threads);
  // The composed frame's pixels (cursor included) over the requested rectangles. Throws "No
  // composed capture frame", "Invalid composed capture rectangle" and readback errors.
  void visitComposedFrame(const std::vector<capture::PixelRect>& rects, const ComposedFrame::Visitor& visitor);

  // Set by the caller before each frame.
  bool useGpuOutput = false;
  bool cursorEnabled = true;
  bool measureReadback = false;

  bool gpuFrame() const { return gpuFrame_; }
  bool gpuFrameChanged() const { return gpuFrameChanged_; }
  // A GPU conversion failure during the last frame (low byte 6), read and cleared by the caller.
  std::optional<std::uint32_t> takeGpuStatus();
  bool newContent() const { return newContent_; }
  bool cursorComposited() const { return cursorComposited_; }
  const cursor::Observation& cursorObservation() const { return cursor_; }
  const TrackedRect& previousCursorRect() const { return previousCursorRect_; }
  const TrackedRect& cursorRect() const { return cursorRect_; }
  bool directMode() const { return directMode_; }
  double captureMs() const { return captureMs_; }
  double conversionMs() const { return conversionMs_; }
  std::optional<double> readbackMs() const;
  const std::string& fallbackReason() const { return fallbackReason_; }
  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }

 private:
  // The sampled cursor placed into the output with its hot spot; nothing when it is not to be
  // drawn, or (iconRead cleared) when its icon cannot be read.
  struct Placement {
    CursorDraw draw;
    std::int32_t hotX = 0;
    std::int32_t hotY = 0;
  };
  std::optional<Placement> placeSampledCursor(bool& iconRead);
  capture::PixelRect sourceRect() const;
  bool captureGpuFrame(std::chrono::steady_clock::time_point start);
  void drawCursorUnscaled(CursorDraw& draw, bool& stepOk);
  void drawCursorScaled(CursorDraw& draw, bool& stepOk);
  void drawCursorDirect();
  bool cursorToDraw() const;
  void releaseConverterIfRetired();

  std::shared_ptr<DesktopPlatform> platform_;
  bool gpuFrame_ = false;
  bool gpuFrameChanged_ = false;
  std::optional<std::uint32_t> gpuStatus_;
  capture::PixelRect savedRect_;
  bool savedValid_ = false;
  std::vector<std::uint8_t> savedPixels_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t sourceWidth_ = 0;
  std::int32_t sourceHeight_ = 0;
  std::int32_t sourceLeft_ = 0;
  std::int32_t sourceTop_ = 0;
  bool newContent_ = false;
  bool cursorComposited_ = false;
  cursor::Observation cursor_;
  TrackedRect previousCursorRect_;
  TrackedRect cursorRect_;
  bool directMode_ = false;
  double captureMs_ = 0;
  double conversionMs_ = 0;
  double readbackMs_ = 0;
  bool readbackMeasured_ = false;
  std::string fallbackReason_;
  std::unique_ptr<Modern> modern_;
  std::unique_ptr<DrawSurface> surface_;  // the output DIB; pixels are its bits
  std::vector<std::uint8_t> nv12_;
  std::vector<std::uint8_t> unchangedCache_;
  bool unchangedCacheValid_ = false;
  CursorDraw lastCursorDraw_;
  bool lastCursorStepOk_ = false;
  // The name of the CPU picture nv12_ holds (0 after any other kind of frame or a failure), and
  // that of the previous one when this frame left nv12_ untouched.
  std::uint64_t cpuPicture_ = 0;
  std::uint64_t untouchedSince_ = 0;
  // nv12_'s buffer when the last CPU picture was handed out: an encoder may have taken it since
  // (EncoderPicture::lend), leaving another buffer whose content is not that picture.
  const std::uint8_t* handedBuffer_ = nullptr;
  BgraRowPairConverter rowConverter_ = nullptr;
  std::unique_ptr<ParallelBands> bands_;
};

// A Capture read as a ComposedFrame.
class CapturedComposedFrame : public ComposedFrame {
 public:
  explicit CapturedComposedFrame(Capture& capture) : capture_(capture) {}
  std::optional<std::vector<capture::PixelRect>> changedRects() override { return capture_.cursorOnlyDirtyRects(); }
  void visit(const std::vector<capture::PixelRect>& rects, const Visitor& visitor) override {
    capture_.visitComposedFrame(rects, visitor);
  }

 private:
  Capture& capture_;
};

// The picture of a cursor (a copy of its icon, read through its bitmaps) for the cursor channel;
// nothing when it cannot be read or represented (larger than 256 pixels, an odd monochrome mask,
// unreadable bitmaps).
std::optional<cursor::Shape> cursorShapeFromHandle(DesktopPlatform& platform, CursorHandle cursor);

// The device helpers the agent is built with. createCaptureDevice: a hardware Direct3D 11 device
// with BGRA support on the default adapter, empty on failure.
std::shared_ptr<GraphicsDevice> createCaptureDevice();
std::optional<std::uint64_t> deviceAdapterLuid(const GraphicsDevice* device);
// Adapter 0 of the DXGI factory.
std::optional<std::uint64_t> defaultAdapterLuid();
bool isDeviceLost(const GraphicsDevice* device);
// Whether this Windows offers Windows.Graphics.Capture; a yes is remembered for the process.
bool isWindowsGraphicsCaptureSupported();
// Readies the Windows Runtime capture factories (and a Windows Runtime device for device) before
// a stream; swallows every error.
void warmUpWindowsGraphicsCapture(GraphicsDevice* device);

}  // namespace host
