// A scripted desktop for the capture's tests: monitors whose frames the test queues, a screen
// that GDI stretches from, a cursor with pictures drawn by a per-pixel rule, and counters of
// every call, with failures on demand. Portable, so the same tests run in both builds.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "media/capture/desktop/capture_platform.h"
#include "media/capture/gpu/emulated_converter_device.h"

namespace host::testing {

// A BGRA frame of one colour, or given bytes.
gpucapture::EmulatedTexture solidFrame(std::int32_t width, std::int32_t height, std::uint8_t b, std::uint8_t g,
                                       std::uint8_t r);

struct FakeMonitor {
  FakeMonitor() = default;
  explicit FakeMonitor(capture::PixelRect r) : rect(r) {}
  capture::PixelRect rect;
  std::int32_t itemWidth = -1;  // the capture item's size; -1: the rectangle's
  std::int32_t itemHeight = -1;
  std::deque<gpucapture::EmulatedTexture> frames;  // delivered by the next polls, up to three at a time
  // Counters.
  int takes = 0;
  int copies = 0;
  int maps = 0;
  int unmaps = 0;
  int closes = 0;
  bool started = false;
};

class FakeGraphicsDevice : public GraphicsDevice {
 public:
  bool isLost = false;
  bool isWarp = false;
  std::optional<std::uint64_t> luid;
  bool nv12Renderable = true;
  gpucapture::EmulatedConverterDevice* lastConverter = nullptr;  // owned by the converter

  void* native() const override { return const_cast<FakeGraphicsDevice*>(this); }
  bool lost() const override { return isLost; }
  bool warp() const override { return isWarp; }
  std::optional<std::uint64_t> adapterLuid() const override { return luid; }
  bool raiseGpuThreadPriority() override { return true; }
  std::unique_ptr<gpucapture::ConverterDevice> createConverterDevice() override;
};

// A cursor picture: hot spot and what it does to one background pixel (B, G, R).
struct FakeCursor {
  std::int32_t hotX = 0;
  std::int32_t hotY = 0;
  std::function<void(std::uint8_t* pixel)> paint;
  std::optional<cursor::Shape> shape;  // what openIcon reads
};

class FakeDesktop : public DesktopPlatform {
 public:
  FakeDesktop();

  // Scripted state.
  bool inputDesktop = true;
  std::optional<AvailableMemory> memory = AvailableMemory{1ull << 40, 1ull << 40};
  std::pair<std::int32_t, std::int32_t> screen{1920, 1080};
  std::pair<std::int32_t, std::int32_t> systemCursor{32, 32};
  BgraRowPairConverter converter = nullptr;
  std::vector<FakeMonitor> monitors;
  // openModern: throws this HRESULT as a Windows Runtime error, or this text, before anything.
  std::optional<std::int32_t> modernHresult;
  std::optional<std::string> modernFailure;
  std::shared_ptr<FakeGraphicsDevice> device = std::make_shared<FakeGraphicsDevice>();
  bool stretchFails = false;
  std::uint8_t screenLevel = 0x40;  // the colour GDI sees everywhere
  int surfaceFailuresLeft = 0;      // createSurface answers null this many times
  cursor::Observation cursor;
  std::map<CursorHandle, FakeCursor> cursors;

  // Counters.
  int stretches = 0;
  int waits = 0;
  int surfacesMade = 0;
  struct IconDraw {
    std::int32_t x, y, width, height;
    CursorHandle cursor;
  };
  std::vector<IconDraw> iconDraws;
  std::shared_ptr<GraphicsDevice> givenDevice;

  bool inputDesktopCurrent() override { return inputDesktop; }
  FrameMemoryAccess frameMemory() override;
  std::pair<std::int32_t, std::int32_t> screenSize() override { return screen; }
  std::pair<std::int32_t, std::int32_t> cursorSize() override { return systemCursor; }
  BgraRowPairConverter rowConverter() override;
  std::unique_ptr<DrawSurface> createSurface(std::int32_t width, std::int32_t height) override;
  bool stretchFromScreen(DrawSurface& target, const capture::PixelRect& source) override;
  void flush() override {}
  cursor::Observation cursorInfo() override { return cursor; }
  std::optional<std::pair<std::int32_t, std::int32_t>> iconHotSpot(CursorHandle handle) override;
  std::unique_ptr<IconPicture> openIcon(CursorHandle handle) override;
  bool drawIcon(DrawSurface& target, std::int32_t x, std::int32_t y, CursorHandle handle, std::int32_t width,
                std::int32_t height) override;
  std::unique_ptr<ModernBackend> openModern(std::shared_ptr<GraphicsDevice> device) override;
};

// Counts the rows a converter was asked to convert (the portable converter underneath).
extern int convertedRowPairs;
void countingRowConverter(const std::uint8_t* source0, const std::uint8_t* source1, std::uint8_t* luma0,
                          std::uint8_t* luma1, std::uint8_t* chroma, int width);

}  // namespace host::testing
