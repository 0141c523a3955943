// The Windows desktop: the screen DC and DIB sections, StretchBlt from the screen, the cursor
// (GetCursorInfo, GetIconInfo, DrawIconEx, GetDIBits) and Windows.Graphics.Capture.
#include <windows.h>

#include <cstring>
#include <memory>

#include "media/capture/desktop/capture.h"
#include "media/capture/desktop/win32/d3d_device_win32.h"
#include "media/capture/input_desktop.h"

namespace host {
namespace {

// A memory DC holding a 32-bit top-down DIB section.
class GdiSurface : public DrawSurface {
 public:
  GdiSurface(HDC screen, std::int32_t w, std::int32_t h) {
    dc_ = CreateCompatibleDC(screen);
    if (dc_ == nullptr) return;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* pixels = nullptr;
    bitmap_ = CreateDIBSection(screen != nullptr ? screen : dc_, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
    if (bitmap_ == nullptr || pixels == nullptr) return;
    previous_ = SelectObject(dc_, bitmap_);
    SetStretchBltMode(dc_, HALFTONE);
    SetBrushOrgEx(dc_, 0, 0, nullptr);
    bits = static_cast<std::uint8_t*>(pixels);
    width = w;
    height = h;
  }
  ~GdiSurface() override {
    if (dc_ != nullptr && previous_ != nullptr) SelectObject(dc_, previous_);
    if (bitmap_ != nullptr) DeleteObject(bitmap_);
    if (dc_ != nullptr) DeleteDC(dc_);
  }
  GdiSurface(const GdiSurface&) = delete;
  GdiSurface& operator=(const GdiSurface&) = delete;

  void setBrushOrigin(std::int32_t x, std::int32_t y) override { SetBrushOrgEx(dc_, x, y, nullptr); }
  HDC dc() const { return dc_; }

 private:
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
};

std::optional<BitmapFacts> bitmapFacts(HBITMAP bitmap) {
  if (bitmap == nullptr) return std::nullopt;
  BITMAP info{};
  if (GetObjectW(bitmap, sizeof(info), &info) != static_cast<int>(sizeof(info))) return std::nullopt;
  return BitmapFacts{info.bmWidth, info.bmHeight, info.bmPlanes, info.bmBitsPixel};
}

// The rows of a cursor bitmap, top row first: 1 bit per pixel (black and white palette, rows
// padded to 32 bits, bits past the width cleared) or 32 bits; nothing unless every row is read.
std::optional<std::vector<std::uint8_t>> readCursorBitmapRows(HDC dc, HBITMAP bitmap, std::int32_t width,
                                                              std::int32_t rows, bool monochrome) {
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD palette[2];
  } info{};
  info.header.biSize = sizeof(BITMAPINFOHEADER);
  info.header.biWidth = width;
  info.header.biHeight = -rows;
  info.header.biPlanes = 1;
  info.header.biBitCount = monochrome ? 1 : 32;
  info.header.biCompression = BI_RGB;
  if (monochrome) {
    info.header.biClrUsed = 2;
    info.palette[1] = RGBQUAD{255, 255, 255, 0};
  }
  const std::size_t stride = monochrome ? cursor::maskStride(static_cast<std::uint32_t>(width)) : static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> out(stride * static_cast<std::size_t>(rows), 0);
  if (GetDIBits(dc, bitmap, 0, static_cast<UINT>(rows), out.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS) !=
      rows) {
    return std::nullopt;
  }
  if (monochrome) cursor::clearMaskPadding(out, static_cast<std::uint32_t>(width));
  return out;
}

// A copy of a cursor's icon and its bitmaps, read through a memory DC; all released at the end.
class GdiIcon : public IconPicture {
 public:
  explicit GdiIcon(HCURSOR cursor) {
    copy_ = CopyIcon(cursor);
    if (copy_ == nullptr) return;
    ICONINFO info{};
    if (!GetIconInfo(copy_, &info)) return;
    maskBitmap_ = info.hbmMask;
    colorBitmap_ = info.hbmColor;
    hotspotX = info.xHotspot;
    hotspotY = info.yHotspot;
    mask = bitmapFacts(maskBitmap_);
    hasColor = colorBitmap_ != nullptr;
    color = bitmapFacts(colorBitmap_);
    dc_ = CreateCompatibleDC(nullptr);
    valid_ = true;
  }
  ~GdiIcon() override {
    if (dc_ != nullptr) DeleteDC(dc_);
    if (maskBitmap_ != nullptr) DeleteObject(maskBitmap_);
    if (colorBitmap_ != nullptr) DeleteObject(colorBitmap_);
    if (copy_ != nullptr) DestroyIcon(copy_);
  }
  GdiIcon(const GdiIcon&) = delete;
  GdiIcon& operator=(const GdiIcon&) = delete;

  bool valid() const { return valid_ && dc_ != nullptr; }
  std::optional<std::vector<std::uint8_t>> readRows(bool colorBitmap, std::int32_t width, std::int32_t rows) override {
    HBITMAP bitmap = colorBitmap ? colorBitmap_ : maskBitmap_;
    if (bitmap == nullptr || dc_ == nullptr) return std::nullopt;
    return readCursorBitmapRows(dc_, bitmap, width, rows, !colorBitmap);
  }

 private:
  HICON copy_ = nullptr;
  HBITMAP maskBitmap_ = nullptr;
  HBITMAP colorBitmap_ = nullptr;
  HDC dc_ = nullptr;
  bool valid_ = false;
};

class WindowsDesktop : public DesktopPlatform {
 public:
  WindowsDesktop() : screen_(GetDC(nullptr)) {}
  ~WindowsDesktop() override {
    if (screen_ != nullptr) ReleaseDC(nullptr, screen_);
  }
  WindowsDesktop(const WindowsDesktop&) = delete;
  WindowsDesktop& operator=(const WindowsDesktop&) = delete;

  bool inputDesktopCurrent() override { return isInputDesktopCurrent(); }
  FrameMemoryAccess frameMemory() override { return windowsFrameMemoryAccess(); }
  std::pair<std::int32_t, std::int32_t> screenSize() override {
    return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }
  std::pair<std::int32_t, std::int32_t> cursorSize() override {
    return {GetSystemMetrics(SM_CXCURSOR), GetSystemMetrics(SM_CYCURSOR)};
  }

  std::unique_ptr<DrawSurface> createSurface(std::int32_t width, std::int32_t height) override {
    if (screen_ == nullptr || width <= 0 || height <= 0) return nullptr;
    auto surface = std::make_unique<GdiSurface>(screen_, width, height);
    if (surface->bits == nullptr) return nullptr;
    return surface;
  }

  bool stretchFromScreen(DrawSurface& target, const capture::PixelRect& source) override {
    auto& surface = static_cast<GdiSurface&>(target);
    return StretchBlt(surface.dc(), 0, 0, surface.width, surface.height, screen_, source.left, source.top,
                      source.width(), source.height(), SRCCOPY | CAPTUREBLT) != FALSE;
  }

  void flush() override { GdiFlush(); }

  cursor::Observation cursorInfo() override {
    CURSORINFO info{};
    info.cbSize = sizeof(info);
    if (!GetCursorInfo(&info)) return cursor::Observation{};
    return cursor::Observation{true, info.flags, reinterpret_cast<CursorHandle>(info.hCursor), info.ptScreenPos.x,
                               info.ptScreenPos.y};
  }

  std::optional<std::pair<std::int32_t, std::int32_t>> iconHotSpot(CursorHandle cursor) override {
    ICONINFO info{};
    if (cursor == 0 || !GetIconInfo(reinterpret_cast<HICON>(cursor), &info)) return std::nullopt;
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    return std::pair<std::int32_t, std::int32_t>{static_cast<std::int32_t>(info.xHotspot),
                                                 static_cast<std::int32_t>(info.yHotspot)};
  }

  std::unique_ptr<IconPicture> openIcon(CursorHandle cursor) override {
    if (cursor == 0) return nullptr;
    auto icon = std::make_unique<GdiIcon>(reinterpret_cast<HCURSOR>(cursor));
    if (!icon->valid()) return nullptr;
    return icon;
  }

  bool drawIcon(DrawSurface& target, std::int32_t x, std::int32_t y, CursorHandle cursor, std::int32_t width,
                std::int32_t height) override {
    auto& surface = static_cast<GdiSurface&>(target);
    return DrawIconEx(surface.dc(), x, y, reinterpret_cast<HICON>(cursor), width, height, 0, nullptr, DI_NORMAL) != FALSE;
  }

  std::unique_ptr<ModernBackend> openModern(std::shared_ptr<GraphicsDevice> device) override {
    return openWindowsGraphicsCapture(std::move(device));
  }

 private:
  HDC screen_;
};

static_assert(sizeof(CURSORINFO) == 24, "GetCursorInfo takes a 24-byte structure");

}  // namespace

std::shared_ptr<DesktopPlatform> platformDesktop() { return std::make_shared<WindowsDesktop>(); }

}  // namespace host
