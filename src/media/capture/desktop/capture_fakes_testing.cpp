/*
 * Plays the part of a Windows desktop in memory: frames come from queues, the screen is one grey
 * level, cursors are painted by a per-pixel rule, and counters record what the capture asked for.
 * FakeDesktop holds the script and hands out surfaces, icons and a capture backend; the backend
 * creates one stream per monitor. Streams and backend keep references into the desktop, so it must
 * outlive them, and its monitor list must not grow or shrink while a stream exists. A frame
 * travels from a monitor's queue to the stream's held slot and, once copied, to a staging slot
 * that mapping reads.
 */
#include "media/capture/desktop/capture_fakes_testing.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace host::testing {
namespace {

class FakeSurface : public DrawSurface {
 public:
  FakeSurface(std::int32_t w, std::int32_t h) : storage_(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) {
    // The storage is never resized, so this pointer stays good for the surface's lifetime; rows
    // are packed at width * 4 bytes.
    bits = storage_.data();
    width = w;
    height = h;
  }
  void setBrushOrigin(std::int32_t x, std::int32_t y) override {
    brushX = x;
    brushY = y;
  }
  std::int32_t brushX = 0;
  std::int32_t brushY = 0;

 private:
  std::vector<std::uint8_t> storage_;
};

class FakeStream : public MonitorStream {
 public:
  explicit FakeStream(FakeMonitor& monitor) : m_(monitor) {}
  std::int32_t itemWidth() const override { return m_.itemWidth >= 0 ? m_.itemWidth : m_.rect.width(); }
  std::int32_t itemHeight() const override { return m_.itemHeight >= 0 ? m_.itemHeight : m_.rect.height(); }
  void start() override { m_.started = true; }
  // An empty queue returns false and leaves the held frame alone. Otherwise up to three frames are
  // taken and the last is kept: with five queued and none held, the first call keeps the third and
  // counts two closes, the second keeps the fifth.
  bool takeNewestFrame() override {
    ++m_.takes;
    if (m_.frames.empty()) return false;
    for (int k = 0; k < 3 && !m_.frames.empty(); ++k) {
      closeFrame();
      held_ = std::move(m_.frames.front());
      m_.frames.pop_front();
    }
    return true;
  }
  // Needs a held frame, as do frameTexture and copyFrameAndMap: call them only after
  // takeNewestFrame returned true and before closeFrame.
  std::pair<std::int32_t, std::int32_t> frameContentSize() override { return {held_->width, held_->height}; }
  void* frameTexture() override { return &*held_; }
  void closeFrame() override {
    // Counts only real releases, so closing twice adds one.
    if (held_) ++m_.closes;
    held_.reset();
  }
  MappedRows copyFrameAndMap() override {
    ++m_.copies;
    // A full copy, so the mapped rows outlive closeFrame and last until the next copy replaces
    // them.
    staging_ = *held_;
    return map();
  }
  MappedRows copyTextureAndMap(void* texture) override {
    ++m_.copies;
    staging_ = *static_cast<gpucapture::EmulatedTexture*>(texture);
    return map();
  }
  MappedRows map() override {
    if (!staging_) throw std::runtime_error("No initial virtual display frame");
    ++m_.maps;
    return MappedRows{staging_->bytes.data(), static_cast<std::int64_t>(staging_->width) * 4};
  }
  void unmap() override { ++m_.unmaps; }
  void* readbackTexture() override { return staging_ ? &*staging_ : nullptr; }

 private:
  FakeMonitor& m_;
  std::optional<gpucapture::EmulatedTexture> held_;
  std::optional<gpucapture::EmulatedTexture> staging_;
};

class FakeBackend : public ModernBackend {
 public:
  FakeBackend(FakeDesktop& desktop, std::shared_ptr<GraphicsDevice> device) : desktop_(desktop), device_(std::move(device)) {}
  std::shared_ptr<GraphicsDevice> device() override { return device_; }
  std::vector<DesktopMonitor> monitors() override {
    std::vector<DesktopMonitor> list;
    // Handles start at 1; createItem subtracts 1 to find the monitor again, and at() throws for
    // one outside the list.
    for (std::size_t i = 0; i < desktop_.monitors.size(); ++i) list.push_back(DesktopMonitor{i + 1, desktop_.monitors[i].rect});
    return list;
  }
  std::unique_ptr<MonitorStream> createItem(const DesktopMonitor& monitor) override {
    return std::make_unique<FakeStream>(desktop_.monitors.at(monitor.handle - 1));
  }
  // Just a non-null token, not an event that can be waited on; waitFrameEvent counts the call and
  // returns at once.
  void* frameEvent() override { return &desktop_; }
  void resetFrameEvent() override {}
  void waitFrameEvent(std::uint32_t) override { ++desktop_.waits; }
  void flush() override {}

 private:
  FakeDesktop& desktop_;
  std::shared_ptr<GraphicsDevice> device_;
};

class FakeIcon : public IconPicture {
 public:
  explicit FakeIcon(cursor::Shape shape) : shape_(std::move(shape)) {
    // Reads shape_, since the parameter has been moved from. Kind 2 has no colour bitmap and a
    // mask of double height: a 32 x 32 shape reports 32 x 64.
    mask = BitmapFacts{shape_.width, shape_.kind == 2 ? 2 * shape_.height : shape_.height, 1, 1};
    hasColor = shape_.kind == 1;
    if (hasColor) color = BitmapFacts{shape_.width, shape_.height, 1, 32};
    hotspotX = shape_.hotspotX;
    hotspotY = shape_.hotspotY;
  }
  std::optional<std::vector<std::uint8_t>> readRows(bool colorBitmap, std::int32_t, std::int32_t) override {
    return colorBitmap ? shape_.color : shape_.mask;
  }

 private:
  cursor::Shape shape_;
};

}  // namespace

int convertedRowPairs = 0;

void countingRowConverter(const std::uint8_t* source0, const std::uint8_t* source1, std::uint8_t* luma0,
                          std::uint8_t* luma1, std::uint8_t* chroma, int width) {
  // One call covers two rows, so converting 1080 rows adds 540. Nothing here resets the count.
  ++convertedRowPairs;
  convertBgraRowPair(source0, source1, luma0, luma1, chroma, width);
}

gpucapture::EmulatedTexture solidFrame(std::int32_t width, std::int32_t height, std::uint8_t b, std::uint8_t g,
                                       std::uint8_t r) {
  gpucapture::EmulatedTexture frame{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (std::size_t i = 0; i < frame.bytes.size(); i += 4) {
    frame.bytes[i] = b;
    frame.bytes[i + 1] = g;
    frame.bytes[i + 2] = r;
    frame.bytes[i + 3] = 255;
  }
  return frame;
}

std::unique_ptr<gpucapture::ConverterDevice> FakeGraphicsDevice::createConverterDevice() {
  auto converter = std::make_unique<gpucapture::EmulatedConverterDevice>();
  // Copied at creation: changing the device's flag later does not affect this converter.
  converter->nv12Renderable = nv12Renderable;
  // Valid only while the caller keeps the returned converter; the next call overwrites it.
  lastConverter = converter.get();
  return converter;
}

FakeDesktop::FakeDesktop() { cursor.valid = true; }

FrameMemoryAccess FakeDesktop::frameMemory() {
  FrameMemoryAccess access;
  // Reads the field at each query, so a test can change the memory between calls.
  access.memoryStatus = [this] { return memory; };
  return access;
}

BgraRowPairConverter FakeDesktop::rowConverter() {
  return converter != nullptr ? converter : selectedBgraRowPairConverter();
}

std::unique_ptr<DrawSurface> FakeDesktop::createSurface(std::int32_t width, std::int32_t height) {
  if (surfaceFailuresLeft > 0) {
    // Failed attempts use up the countdown and are not counted in surfacesMade.
    --surfaceFailuresLeft;
    return nullptr;
  }
  ++surfacesMade;
  return std::make_unique<FakeSurface>(width, height);
}

bool FakeDesktop::stretchFromScreen(DrawSurface& target, const capture::PixelRect&) {
  // Counted before the failure check, so failed stretches show too; they leave the target's pixels
  // untouched.
  ++stretches;
  if (stretchFails) return false;
  for (std::int32_t i = 0; i < target.width * target.height; ++i) {
    std::uint8_t* p = target.bits + static_cast<std::size_t>(i) * 4;
    p[0] = p[1] = p[2] = screenLevel;
    p[3] = 255;
  }
  return true;
}

std::optional<std::pair<std::int32_t, std::int32_t>> FakeDesktop::iconHotSpot(CursorHandle handle) {
  const auto it = cursors.find(handle);
  if (it == cursors.end()) return std::nullopt;
  return std::pair<std::int32_t, std::int32_t>{it->second.hotX, it->second.hotY};
}

std::unique_ptr<IconPicture> FakeDesktop::openIcon(CursorHandle handle) {
  const auto it = cursors.find(handle);
  // A cursor without a shape can still be drawn but not read, which lets a test separate the two.
  if (it == cursors.end() || !it->second.shape) return nullptr;
  return std::make_unique<FakeIcon>(*it->second.shape);
}

bool FakeDesktop::drawIcon(DrawSurface& target, std::int32_t x, std::int32_t y, CursorHandle handle, std::int32_t width,
                           std::int32_t height) {
  const auto it = cursors.find(handle);
  if (it == cursors.end()) return false;
  // Records the requested rectangle before clipping; an unknown handle leaves no record.
  iconDraws.push_back(IconDraw{x, y, width, height, handle});
  // Clips to the surface: a 32-wide icon at x = -8 paints columns 0 to 23.
  for (std::int32_t py = std::max(y, 0); py < std::min(y + height, target.height); ++py) {
    for (std::int32_t px = std::max(x, 0); px < std::min(x + width, target.width); ++px) {
      it->second.paint(target.bits + (static_cast<std::size_t>(py) * target.width + static_cast<std::size_t>(px)) * 4);
    }
  }
  return true;
}

std::unique_ptr<ModernBackend> FakeDesktop::openModern(std::shared_ptr<GraphicsDevice> given) {
  // Stored before either scripted failure is thrown, so a test can check it even when opening
  // fails.
  givenDevice = given;
  if (modernHresult) throw WindowsRuntimeError(*modernHresult);
  if (modernFailure) throw std::runtime_error(*modernFailure);
  // A lost or missing device is replaced by the desktop's own.
  std::shared_ptr<GraphicsDevice> chosen = given && !given->lost() ? given : std::shared_ptr<GraphicsDevice>(device);
  return std::make_unique<FakeBackend>(*this, std::move(chosen));
}

}  // namespace host::testing
