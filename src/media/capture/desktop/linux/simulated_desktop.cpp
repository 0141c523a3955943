#include "media/capture/desktop/linux/simulated_desktop.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "media/capture/desktop/capture.h"
#include "media/capture/desktop/monitor_scaler.h"
#include "media/capture/gpu/emulated_converter_device.h"
#include "media/capture/input_desktop.h"

namespace host {
namespace {

using gpucapture::EmulatedTexture;

// What identifies one version of a file: changes of any part mean the file was replaced.
struct FileStamp {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  std::int64_t size = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

std::optional<FileStamp> stampOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_size, info.st_ino};
}

std::filesystem::path picturePath(const std::string& path) {
  const std::filesystem::path p(path);
  return p.is_absolute() ? p : linuxMachineDir() / p;
}

struct DecodedPng {
  FileStamp stamp;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> bgra;
};

// Far more than any real monitor shows; the file's own monitor bound (65536 a side) would let a
// picture take 16 GiB.
constexpr std::uint64_t kMaxPicturePixels = 8192ull * 8192ull;

// Decoded pictures, shared by every simulated desktop of the process. Each caller holds its own
// reference: a file replaced while a frame is drawn from it leaves that frame's picture alive.
std::shared_ptr<const DecodedPng> decodePng(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const DecodedPng>> cache;
  const std::filesystem::path file = picturePath(path);
  const auto failed = [] { throw std::runtime_error("Cannot read the simulated picture"); };
  const std::optional<FileStamp> stamp = stampOf(file);
  if (!stamp) failed();
  std::lock_guard lock(mutex);
  auto it = cache.find(file.string());
  if (it != cache.end() && it->second->stamp == *stamp) return it->second;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) failed();
  image.format = PNG_FORMAT_BGRA;
  // Refused from the header alone, before anything of its size is allocated.
  if (image.width == 0 || image.height == 0 ||
      static_cast<std::uint64_t>(image.width) * image.height > kMaxPicturePixels) {
    png_image_free(&image);
    throw std::runtime_error("The simulated picture has more than 8192 x 8192 pixels");
  }
  auto decoded = std::make_shared<DecodedPng>();
  decoded->stamp = *stamp;
  decoded->width = static_cast<std::int32_t>(image.width);
  decoded->height = static_cast<std::int32_t>(image.height);
  decoded->bgra.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, decoded->bgra.data(), 0, nullptr)) {
    png_image_free(&image);
    failed();
  }
  cache[file.string()] = decoded;
  return decoded;
}

std::uint64_t patternFrame(const SimulatedMonitor& monitor, std::uint64_t nowUs) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(nowUs) * monitor.refreshHz / 1000000);
}

// The key of one monitor frame: a new key is a new frame.
using FrameKey = std::tuple<std::int32_t, std::int32_t, int, std::uint32_t, std::uint64_t, std::string, FileStamp>;

FrameKey frameKey(const SimulatedMonitor& monitor, std::uint64_t nowUs) {
  std::uint64_t frame = 0;
  FileStamp stamp;
  if (monitor.picture.kind == SimulatedPictureKind::Pattern) frame = patternFrame(monitor, nowUs);
  if (monitor.picture.kind == SimulatedPictureKind::Png) stamp = stampOf(picturePath(monitor.picture.path)).value_or(FileStamp{});
  return FrameKey{monitor.width, monitor.height, static_cast<int>(monitor.picture.kind), monitor.picture.rgb, frame,
                  monitor.picture.path, stamp};
}

const SimulatedMonitor* findMonitor(const SimulatedDisplays& displays, const std::string& name) {
  for (const SimulatedMonitor& m : displays.monitors) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

class VectorSurface : public DrawSurface {
 public:
  VectorSurface(std::int32_t w, std::int32_t h) : storage_(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) {
    bits = storage_.data();
    width = w;
    height = h;
  }
  void setBrushOrigin(std::int32_t, std::int32_t) override {}

 private:
  std::vector<std::uint8_t> storage_;
};

class SimulatedDevice : public GraphicsDevice {
 public:
  void* native() const override { return const_cast<SimulatedDevice*>(this); }
  bool lost() const override { return false; }
  bool warp() const override { return false; }
  // The simulated machine has no adapter: its identity is unknown.
  std::optional<std::uint64_t> adapterLuid() const override { return std::nullopt; }
  bool raiseGpuThreadPriority() override { return false; }
  std::unique_ptr<gpucapture::ConverterDevice> createConverterDevice() override {
    return std::make_unique<gpucapture::EmulatedConverterDevice>();
  }
};

// The state every part of one simulated desktop reads.
struct Screen {
  SimulatedDisplaysSource source;
  SimulatedFrameClock clock;
  SimulatedDisplays last;  // the last desktop read successfully
  bool haveLast = false;

  // The current desktop as GDI shows it (each monitor where the active display paths place it);
  // the last good one when the file is momentarily unreadable.
  std::optional<SimulatedDisplays> current() {
    try {
      SimulatedDisplays read = source();
      read.monitors = simulatedGdiMonitors(read);
      last = std::move(read);
      haveLast = true;
    } catch (const std::exception&) {
      if (!haveLast) return std::nullopt;
    }
    return last;
  }
};

class SimulatedStream : public MonitorStream {
 public:
  SimulatedStream(std::shared_ptr<Screen> screen, std::string name, std::int32_t width, std::int32_t height)
      : screen_(std::move(screen)), name_(std::move(name)), itemWidth_(width), itemHeight_(height) {}

  std::int32_t itemWidth() const override { return itemWidth_; }
  std::int32_t itemHeight() const override { return itemHeight_; }
  void start() override {}

  bool takeNewestFrame() override {
    const std::optional<SimulatedDisplays> displays = screen_->current();
    if (!displays) return false;
    // A monitor that left the desktop delivers nothing more, as a closed capture item.
    const SimulatedMonitor* monitor = findMonitor(*displays, name_);
    if (monitor == nullptr) return false;
    const std::uint64_t now = screen_->clock();
    const FrameKey key = frameKey(*monitor, now);
    if (lastKey_ && *lastKey_ == key) return false;
    frame_.width = monitor->width;
    frame_.height = monitor->height;
    frame_.bytes.resize(static_cast<std::size_t>(monitor->width) * static_cast<std::size_t>(monitor->height) * 4);
    try {
      renderSimulatedPicture(*monitor, now, frame_.bytes.data(), static_cast<std::int64_t>(monitor->width) * 4);
    } catch (const std::exception&) {
      return false;  // a picture that cannot be read yet brings no frame
    }
    lastKey_ = key;
    held_ = true;
    return true;
  }

  std::pair<std::int32_t, std::int32_t> frameContentSize() override { return {frame_.width, frame_.height}; }
  void* frameTexture() override { return &frame_; }
  void closeFrame() override { held_ = false; }

  // CopyResource runs on the GPU and the map hands the CPU the staging rows: the CPU copies
  // nothing. The frame is closed after this (it is not read again), so its texture becomes the
  // readback texture and the next frame is drawn into the old one.
  MappedRows copyFrameAndMap() override {
    std::swap(staging_, frame_);
    haveStaging_ = true;
    return map();
  }
  MappedRows copyTextureAndMap(void* texture) override { return copyAndMap(*static_cast<EmulatedTexture*>(texture)); }
  MappedRows map() override {
    if (!haveStaging_) throw std::runtime_error("No initial virtual display frame");
    return MappedRows{staging_.bytes.data(), static_cast<std::int64_t>(staging_.width) * 4};
  }
  void unmap() override {}
  void* readbackTexture() override { return haveStaging_ ? &staging_ : nullptr; }

 private:
  MappedRows copyAndMap(const EmulatedTexture& from) {
    staging_ = from;
    haveStaging_ = true;
    return map();
  }

  std::shared_ptr<Screen> screen_;
  std::string name_;
  std::int32_t itemWidth_;
  std::int32_t itemHeight_;
  EmulatedTexture frame_;
  bool held_ = false;
  EmulatedTexture staging_;
  bool haveStaging_ = false;
  std::optional<FrameKey> lastKey_;
};

class SimulatedBackend : public ModernBackend {
 public:
  SimulatedBackend(std::shared_ptr<Screen> screen, std::shared_ptr<GraphicsDevice> device)
      : screen_(std::move(screen)), device_(std::move(device)) {}

  std::shared_ptr<GraphicsDevice> device() override { return device_; }

  std::vector<DesktopMonitor> monitors() override {
    std::vector<DesktopMonitor> list;
    names_.clear();
    const std::optional<SimulatedDisplays> displays = screen_->current();
    if (!displays) return list;
    for (const SimulatedMonitor& m : displays->monitors) {
      names_.push_back(m.name);
      list.push_back(DesktopMonitor{names_.size(), capture::PixelRect{m.left, m.top, m.left + m.width, m.top + m.height}});
    }
    return list;
  }

  std::unique_ptr<MonitorStream> createItem(const DesktopMonitor& monitor) override {
    if (monitor.handle == 0 || monitor.handle > names_.size()) {
      throw std::runtime_error("Capture selected monitor (0x80070057)");
    }
    return std::make_unique<SimulatedStream>(screen_, names_[monitor.handle - 1], monitor.rect.width(),
                                             monitor.rect.height());
  }

  void* frameEvent() override { return nullptr; }
  void resetFrameEvent() override {}
  // Simulated frames come when they are asked for; the wait only lets time (and the file) move.
  void waitFrameEvent(std::uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  void flush() override {}

 private:
  std::shared_ptr<Screen> screen_;
  std::shared_ptr<GraphicsDevice> device_;
  std::vector<std::string> names_;
};

class SimulatedIcon : public IconPicture {
 public:
  explicit SimulatedIcon(SimulatedCursorShape shape) : shape_(std::move(shape)) {
    hotspotX = shape_.hotX;
    hotspotY = shape_.hotY;
    const bool mono = shape_.kind == SimulatedCursorKind::Mono;
    mask = BitmapFacts{shape_.width, mono ? 2 * shape_.height : shape_.height, 1, 1};
    hasColor = !mono;
    if (!mono) color = BitmapFacts{shape_.width, shape_.height, 1, 32};
  }

  std::optional<std::vector<std::uint8_t>> readRows(bool colorBitmap, std::int32_t width, std::int32_t rows) override {
    const std::vector<std::uint8_t>& all = colorBitmap ? shape_.color : shape_.mask;
    const std::size_t stride = colorBitmap ? static_cast<std::size_t>(width) * 4 : cursor::maskStride(static_cast<std::uint32_t>(width));
    if (width != shape_.width || rows < 0 || static_cast<std::size_t>(rows) * stride > all.size()) return std::nullopt;
    return std::vector<std::uint8_t>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(rows) * stride));
  }

 private:
  SimulatedCursorShape shape_;
};

class SimulatedDesktop : public DesktopPlatform {
 public:
  SimulatedDesktop(std::shared_ptr<Screen> screen, BgraRowPairConverter converter)
      : screen_(std::move(screen)), converter_(converter) {}

  bool inputDesktopCurrent() override { return isInputDesktopCurrent(); }
  FrameMemoryAccess frameMemory() override { return linuxFrameMemoryAccess(); }

  std::pair<std::int32_t, std::int32_t> screenSize() override {
    const std::optional<SimulatedDisplays> displays = screen_->current();
    if (!displays) throw std::runtime_error("Cannot read the simulated displays");
    for (const SimulatedMonitor& m : displays->monitors) {
      if (m.primary) return {m.width, m.height};
    }
    return {0, 0};  // no primary monitor: no screen
  }

  std::pair<std::int32_t, std::int32_t> cursorSize() override { return {kSimulatedCursorSize, kSimulatedCursorSize}; }
  BgraRowPairConverter rowConverter() override {
    return converter_ != nullptr ? converter_ : selectedBgraRowPairConverter();
  }

  std::unique_ptr<DrawSurface> createSurface(std::int32_t width, std::int32_t height) override {
    if (width <= 0 || height <= 0) return nullptr;
    return std::make_unique<VectorSurface>(width, height);
  }

  bool stretchFromScreen(DrawSurface& target, const capture::PixelRect& source) override {
    const std::optional<SimulatedDisplays> displays = screen_->current();
    if (!displays || source.empty()) return false;
    try {
      const std::uint64_t now = screen_->clock();
      const std::int64_t areaPitch = static_cast<std::int64_t>(source.width()) * 4;
      std::vector<std::uint8_t> area(static_cast<std::size_t>(areaPitch) * static_cast<std::size_t>(source.height()), 0);
      std::vector<std::uint8_t> picture;
      for (const SimulatedMonitor& m : displays->monitors) {
        const capture::PixelRect rect{m.left, m.top, m.left + m.width, m.top + m.height};
        const capture::PixelRect part = capture::intersect(rect, source);
        if (part.empty()) continue;
        picture.resize(static_cast<std::size_t>(m.width) * static_cast<std::size_t>(m.height) * 4);
        renderSimulatedPicture(m, now, picture.data(), static_cast<std::int64_t>(m.width) * 4);
        for (std::int32_t y = part.top; y < part.bottom; ++y) {
          std::memcpy(area.data() + (y - source.top) * areaPitch + static_cast<std::int64_t>(part.left - source.left) * 4,
                      picture.data() + (static_cast<std::size_t>(y - m.top) * static_cast<std::size_t>(m.width) +
                                        static_cast<std::size_t>(part.left - m.left)) * 4,
                      static_cast<std::size_t>(part.width()) * 4);
        }
      }
      if (source.width() == target.width && source.height() == target.height) {
        std::memcpy(target.bits, area.data(), area.size());
      } else {
        // Its weight tables are built once per pair of sizes, as the real capture keeps its scaler.
        std::lock_guard lock(scalerLock_);
        if (!scaler_ || !scaler_->builtFor(source.width(), source.height(), target.width, target.height))
          scaler_.emplace(source.width(), source.height(), target.width, target.height);
        scaler_->scale(area.data(), areaPitch, target.bits, static_cast<std::int64_t>(target.width) * 4);
      }
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  void flush() override {}

  cursor::Observation cursorInfo() override {
    const std::optional<SimulatedDisplays> displays = screen_->current();
    if (!displays) return cursor::Observation{};
    cursor::Observation observation;
    observation.valid = true;
    if (!displays->cursor) return observation;
    const SimulatedCursor& c = *displays->cursor;
    observation.flags = (c.visible ? cursor::kShowing : 0u) | (c.suppressed ? cursor::kSuppressed : 0u);
    observation.cursor = c.handle;
    observation.x = c.x;
    observation.y = c.y;
    return observation;
  }

  std::optional<std::pair<std::int32_t, std::int32_t>> iconHotSpot(CursorHandle handle) override {
    const auto shape = shapeOf(handle);
    if (!shape) return std::nullopt;
    return std::pair<std::int32_t, std::int32_t>{shape->hotX, shape->hotY};
  }

  std::unique_ptr<IconPicture> openIcon(CursorHandle handle) override {
    auto shape = shapeOf(handle);
    if (!shape) return nullptr;
    return std::make_unique<SimulatedIcon>(std::move(*shape));
  }

  bool drawIcon(DrawSurface& target, std::int32_t x, std::int32_t y, CursorHandle handle, std::int32_t width,
                std::int32_t height) override {
    const auto shape = shapeOf(handle);
    if (!shape || width <= 0 || height <= 0) return false;
    drawSimulatedCursor(*shape, target.bits, target.width, target.height, x, y, width, height);
    return true;
  }

  std::unique_ptr<ModernBackend> openModern(std::shared_ptr<GraphicsDevice> device) override {
    if (!screen_->current()) throw std::runtime_error("Cannot read the simulated displays");
    if (!device || device->lost()) device = std::make_shared<SimulatedDevice>();
    return std::make_unique<SimulatedBackend>(screen_, std::move(device));
  }

 private:
  std::optional<SimulatedCursorShape> shapeOf(CursorHandle handle) {
    const std::optional<SimulatedDisplays> displays = screen_->current();
    if (handle == 0 || !displays || !displays->cursor || displays->cursor->handle != handle) return std::nullopt;
    return displays->cursor->shape;
  }

  std::shared_ptr<Screen> screen_;
  BgraRowPairConverter converter_;
  std::mutex scalerLock_;
  std::optional<MonitorScaler> scaler_;
};

bool maskBit(const std::vector<std::uint8_t>& mask, std::size_t stride, std::int32_t row, std::int32_t column) {
  return (mask[static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(column / 8)] >> (7 - column % 8) & 1) != 0;
}

}  // namespace

SimulatedDisplaysSource simulatedDisplaysFile() {
  struct Cache {
    std::mutex mutex;
    std::optional<FileStamp> stamp;
    SimulatedDisplays displays;
  };
  auto cache = std::make_shared<Cache>();
  return [cache]() -> SimulatedDisplays {
    std::lock_guard lock(cache->mutex);
    const std::optional<FileStamp> stamp = stampOf(simulatedDisplaysPath());
    if (stamp && cache->stamp && *stamp == *cache->stamp) return cache->displays;
    cache->displays = readSimulatedDisplays();
    cache->stamp = stamp;
    return cache->displays;
  };
}

SimulatedFrameClock steadyFrameClock() {
  return [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  };
}

std::shared_ptr<DesktopPlatform> makeSimulatedDesktop(SimulatedDisplaysSource source, SimulatedFrameClock clock,
                                                      BgraRowPairConverter rowConverter) {
  auto screen = std::make_shared<Screen>();
  screen->source = std::move(source);
  screen->clock = std::move(clock);
  return std::make_shared<SimulatedDesktop>(std::move(screen), rowConverter);
}

std::shared_ptr<DesktopPlatform> platformDesktop() {
  return makeSimulatedDesktop(simulatedDisplaysFile(), steadyFrameClock());
}

void renderSimulatedPicture(const SimulatedMonitor& monitor, std::uint64_t nowUs, std::uint8_t* target,
                            std::int64_t pitch) {
  const std::size_t rowBytes = static_cast<std::size_t>(monitor.width) * 4;
  switch (monitor.picture.kind) {
    case SimulatedPictureKind::Solid: {
      const std::uint8_t pixel[4] = {static_cast<std::uint8_t>(monitor.picture.rgb), static_cast<std::uint8_t>(monitor.picture.rgb >> 8),
                                     static_cast<std::uint8_t>(monitor.picture.rgb >> 16), 255};
      // One row laid out, then copied whole: a copy per pixel is a call per pixel in the
      // sanitizer build.
      thread_local std::vector<std::uint8_t> line;
      line.resize(rowBytes);
      for (std::size_t x = 0; x < rowBytes; x += 4) std::memcpy(line.data() + x, pixel, 4);
      for (std::int32_t y = 0; y < monitor.height; ++y) std::memcpy(target + y * pitch, line.data(), rowBytes);
      return;
    }
    case SimulatedPictureKind::Png: {
      const std::shared_ptr<const DecodedPng> held = decodePng(monitor.picture.path);
      const DecodedPng& png = *held;
      for (std::int32_t y = 0; y < monitor.height; ++y) {
        std::uint8_t* row = target + y * pitch;
        std::memset(row, 0, rowBytes);
        for (std::int32_t x = 0; x < monitor.width; ++x) row[x * 4 + 3] = 255;
        if (y >= png.height) continue;
        const std::int32_t w = std::min(png.width, monitor.width);
        const std::uint8_t* from = png.bgra.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(png.width) * 4;
        for (std::int32_t x = 0; x < w; ++x) {
          row[x * 4 + 0] = from[x * 4 + 0];
          row[x * 4 + 1] = from[x * 4 + 1];
          row[x * 4 + 2] = from[x * 4 + 2];
        }
      }
      return;
    }
    case SimulatedPictureKind::Pattern: {
      // Rows of one 64-row band differ only in green: each band parity's row is laid out once
      // as pixel words without green plus where green goes, and every row is one pass of
      // word operations (the per-pixel divisions cost more than the frame's encode on Linux).
      static_assert(std::endian::native == std::endian::little, "pixel words are B, G, R, A in memory");
      const std::uint64_t n = patternFrame(monitor, nowUs);
      const SimulatedPicture& p = monitor.picture;
      const std::uint32_t square = static_cast<std::uint32_t>(p.rgb & 0xFFFFFF) | 0xFF000000u;
      const auto width = static_cast<std::size_t>(monitor.width);
      thread_local std::vector<std::uint32_t> words, greens, line;
      words.resize(2 * width);
      greens.resize(2 * width);
      line.resize(width);
      for (std::size_t parity = 0; parity < 2; ++parity) {
        for (std::size_t x = 0; x < width; ++x) {
          const bool odd = (((x + 8 * n) / 64 + parity) % 2) != 0;
          const bool squareHere = odd && p.squares;
          words[parity * width + x] =
              squareHere ? square
                         : static_cast<std::uint32_t>((x + 4 * n) % 256) | (odd ? 230u : 30u) << 16 | 0xFF000000u;
          greens[parity * width + x] = squareHere ? 0 : 0xFF00u;
        }
      }
      for (std::int32_t y = 0; y < monitor.height; ++y) {
        std::uint8_t* row = target + y * pitch;
        const std::uint32_t green = static_cast<std::uint32_t>((static_cast<std::uint64_t>(y) + 2 * n) % 256) << 8;
        const std::size_t parity = (static_cast<std::size_t>(y) / 64) % 2;
        const std::uint32_t* base = words.data() + parity * width;
        const std::uint32_t* where = greens.data() + parity * width;
        // Laid out in words and copied as one row: a copy per pixel is a call per pixel in the
        // sanitizer build, where this drew more than the frame's encode took.
        std::uint32_t* out = line.data();
        for (std::size_t x = 0; x < width; ++x) out[x] = base[x] | (green & where[x]);
        std::memcpy(row, out, rowBytes);
      }
      return;
    }
  }
}

void drawSimulatedCursor(const SimulatedCursorShape& shape, std::uint8_t* target, std::int32_t targetWidth,
                         std::int32_t targetHeight, std::int32_t x, std::int32_t y, std::int32_t width,
                         std::int32_t height) {
  const std::size_t stride = cursor::maskStride(shape.width);
  for (std::int32_t dy = 0; dy < height; ++dy) {
    const std::int64_t ty = static_cast<std::int64_t>(y) + dy;
    if (ty < 0 || ty >= targetHeight) continue;
    const auto sy = static_cast<std::int32_t>(static_cast<std::int64_t>(dy) * shape.height / height);
    for (std::int32_t dx = 0; dx < width; ++dx) {
      const std::int64_t tx = static_cast<std::int64_t>(x) + dx;
      if (tx < 0 || tx >= targetWidth) continue;
      const auto sx = static_cast<std::int32_t>(static_cast<std::int64_t>(dx) * shape.width / width);
      std::uint8_t* pixel = target + (ty * targetWidth + tx) * 4;
      switch (shape.kind) {
        case SimulatedCursorKind::Mono: {
          const std::uint8_t keep = maskBit(shape.mask, stride, sy, sx) ? 0xFF : 0;
          const std::uint8_t flip = maskBit(shape.mask, stride, shape.height + sy, sx) ? 0xFF : 0;
          for (int c = 0; c < 3; ++c) pixel[c] = static_cast<std::uint8_t>((pixel[c] & keep) ^ flip);
          break;
        }
        case SimulatedCursorKind::MaskedColor: {
          const std::uint8_t keep = maskBit(shape.mask, stride, sy, sx) ? 0xFF : 0;
          const std::uint8_t* color = &shape.color[(static_cast<std::size_t>(sy) * shape.width + static_cast<std::size_t>(sx)) * 4];
          for (int c = 0; c < 3; ++c) pixel[c] = static_cast<std::uint8_t>((pixel[c] & keep) ^ color[c]);
          break;
        }
        case SimulatedCursorKind::Color: {
          const std::uint8_t* color = &shape.color[(static_cast<std::size_t>(sy) * shape.width + static_cast<std::size_t>(sx)) * 4];
          const std::int32_t alpha = color[3];
          for (int c = 0; c < 3; ++c) pixel[c] = static_cast<std::uint8_t>((color[c] * alpha + pixel[c] * (255 - alpha) + 127) / 255);
          break;
        }
      }
    }
  }
}

}  // namespace host
