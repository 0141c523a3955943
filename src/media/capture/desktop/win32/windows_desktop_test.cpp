// The Windows desktop binding against the real system (under Wine in CI): GDI captures what a
// window shows, Windows.Graphics.Capture is refused where the system has none and the capture
// falls back to GDI, and the cursor's bitmaps are read.
#include <windows.h>

#include <gtest/gtest.h>

#include "foundation/platform/program_runner_testing.h"
#include "media/capture/cursor/cursor_shape.h"
#include "media/capture/desktop/capture.h"
#include "media/selection/monitor_list.h"

namespace host {
namespace {

// Wine reads the screen only through an X display (the test script gives it one).
bool screenReadable() {
  if (!runningUnderWine()) return true;
  wchar_t display[64];
  return GetEnvironmentVariableW(L"DISPLAY", display, 64) > 0;
}

std::uint8_t lumaOf(int r, int g, int b) { return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }

// A borderless top-most window filled with one colour while it lives.
class ColouredWindow {
 public:
  ColouredWindow(int x, int y, int w, int h, COLORREF colour) : brush_(CreateSolidBrush(colour)) {
    WNDCLASSW cls{};
    cls.lpfnWndProc = DefWindowProcW;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.hbrBackground = brush_;
    cls.lpszClassName = L"ZorvaneCaptureTestWindow";
    RegisterClassW(&cls);
    window_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, cls.lpszClassName, L"", WS_POPUP | WS_VISIBLE, x, y, w, h,
                              nullptr, nullptr, cls.hInstance, nullptr);
    if (window_ != nullptr) {
      UpdateWindow(window_);
      RedrawWindow(window_, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_UPDATENOW);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      GdiFlush();
    }
  }
  ~ColouredWindow() {
    if (window_ != nullptr) DestroyWindow(window_);
    UnregisterClassW(L"ZorvaneCaptureTestWindow", GetModuleHandleW(nullptr));
    DeleteObject(brush_);
  }
  bool shown() const { return window_ != nullptr; }

 private:
  HBRUSH brush_;
  HWND window_ = nullptr;
};

TEST(WindowsDesktop, GdiCapturesWhatTheScreenShows) {
  if (!screenReadable()) GTEST_SKIP() << "Wine without an X display cannot read the screen";
  const std::shared_ptr<DesktopPlatform> desktop = platformDesktop();
  const auto [screenWidth, screenHeight] = desktop->screenSize();
  ASSERT_GE(screenWidth, 256);
  ASSERT_GE(screenHeight, 256);
  ColouredWindow window(100, 100, 64, 64, RGB(200, 30, 40));
  ASSERT_TRUE(window.shown());
  // The area around the window, captured at its own size: no scaling between screen and frame.
  Capture capture(128, 128, capture::PixelRect{64, 64, 192, 192}, nullptr, desktop);
  if (runningUnderWine()) {
    // Wine has no Windows.Graphics.Capture: the capture says why and runs on GDI.
    EXPECT_EQ(capture.backendName(), "gdi");
    EXPECT_EQ(capture.fallbackReason(), "wgc_hresult_0x80040154");
  }
  capture.cursorEnabled = false;
  const std::vector<std::uint8_t>& frame = capture.captureFrame();
  EXPECT_TRUE(capture.newContent());
  // The window's inside (screen 110..150) lands at frame 46..86.
  EXPECT_EQ(frame[60 * 128 + 60], lumaOf(200, 30, 40));
  EXPECT_EQ(frame[47 * 128 + 47], lumaOf(200, 30, 40));
  EXPECT_EQ(frame[84 * 128 + 84], lumaOf(200, 30, 40));
}

TEST(WindowsDesktop, WindowsGraphicsCaptureUnavailableFallsBackToGdi) {
  if (!runningUnderWine()) GTEST_SKIP() << "this system may have Windows.Graphics.Capture";
  EXPECT_FALSE(isWindowsGraphicsCaptureSupported());
  // The modern backend itself refuses to start, and the capture takes GDI with the reason.
  const std::shared_ptr<DesktopPlatform> desktop = platformDesktop();
  std::string refusal;
  try {
    desktop->openModern(nullptr);
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  // The capture session class is not registered (REGDB_E_CLASSNOTREG).
  EXPECT_EQ(refusal, "wgc_hresult_0x80040154");
  const auto [w, h] = desktop->screenSize();
  Capture capture(static_cast<std::uint32_t>(w & ~1), static_cast<std::uint32_t>(h & ~1),
                  capture::PixelRect{0, 0, w & ~1, h & ~1}, nullptr, desktop);
  EXPECT_EQ(capture.backendName(), "gdi");
  EXPECT_EQ(capture.fallbackReason(), refusal);
  EXPECT_EQ(capture.frameEvent(), nullptr);
  EXPECT_EQ(capture.sharedDevice(), nullptr);
  EXPECT_EQ(capture.enableGpuOutput(nullptr, true, true), 2u);
  if (screenReadable()) {
    EXPECT_NO_THROW(capture.captureFrame());
  }
  // The warm-up swallows what fails.
  EXPECT_NO_THROW(warmUpWindowsGraphicsCapture(nullptr));
}

TEST(WindowsDesktop, CursorBitmapsAndDrawing) {
  const std::shared_ptr<DesktopPlatform> desktop = platformDesktop();
  const auto arrow = reinterpret_cast<CursorHandle>(LoadCursorW(nullptr, IDC_ARROW));
  ASSERT_NE(arrow, 0u);
  const auto hot = desktop->iconHotSpot(arrow);
  ASSERT_TRUE(hot.has_value());
  const auto shape = cursorShapeFromHandle(*desktop, arrow);
  ASSERT_TRUE(shape.has_value());
  EXPECT_TRUE(shape->isValid());
  EXPECT_EQ(shape->hotspotX, hot->first);
  EXPECT_EQ(shape->hotspotY, hot->second);
  const auto [cw, ch] = desktop->cursorSize();
  EXPECT_GT(cw, 0);
  EXPECT_GT(ch, 0);

  // Drawn into a surface of grey: some pixels change, those far from it do not.
  std::unique_ptr<DrawSurface> surface = desktop->createSurface(64, 64);
  ASSERT_NE(surface, nullptr);
  std::fill(surface->bits, surface->bits + 64 * 64 * 4, 0x80);
  ASSERT_TRUE(desktop->drawIcon(*surface, 0, 0, arrow, 32, 32));
  desktop->flush();
  int changed = 0;
  for (int i = 0; i < 32 * 64; ++i) changed += surface->bits[i * 4] != 0x80 ? 1 : 0;
  EXPECT_GT(changed, 0);
  EXPECT_EQ(surface->bits[(63 * 64 + 63) * 4], 0x80);

  const cursor::Observation observation = desktop->cursorInfo();
  EXPECT_TRUE(observation.valid);
  EXPECT_FALSE(desktop->iconHotSpot(0).has_value());
  EXPECT_EQ(desktop->openIcon(0), nullptr);
}

// A monochrome cursor 33 pixels wide made with CreateIconIndirect, every mask bit set: its rows
// read 8 bytes each, with the bits past pixel 33 and the padding bytes cleared.
TEST(WindowsDesktop, CursorMaskRowsOfA33PixelCursorAreClearedPastTheWidth) {
  constexpr int kWidth = 33;
  constexpr int kRows = 2 * 33;  // AND rows over XOR rows
  const std::vector<std::uint8_t> bits(6 * kRows, 0xFF);  // CreateBitmap rows are word aligned
  HBITMAP mask = CreateBitmap(kWidth, kRows, 1, 1, bits.data());
  ASSERT_NE(mask, nullptr);
  ICONINFO info{};
  info.fIcon = FALSE;
  info.xHotspot = 1;
  info.yHotspot = 2;
  info.hbmMask = mask;
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(mask);
  ASSERT_NE(icon, nullptr);
  const std::shared_ptr<DesktopPlatform> desktop = platformDesktop();
  std::unique_ptr<IconPicture> picture = desktop->openIcon(reinterpret_cast<CursorHandle>(icon));
  ASSERT_NE(picture, nullptr);
  const auto rows = picture->readRows(false, kWidth, kRows);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 8u * kRows);
  for (int r = 0; r < kRows; ++r) {
    SCOPED_TRACE(r);
    const std::uint8_t* row = rows->data() + 8 * r;
    EXPECT_EQ(row[0], 0xFF);
    EXPECT_EQ(row[4], 0x80);
    EXPECT_EQ(row[5] | row[6] | row[7], 0);
  }
  const auto shape = cursorShapeFromHandle(*desktop, reinterpret_cast<CursorHandle>(icon));
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->kind, 2);
  EXPECT_EQ(shape->width, kWidth);
  EXPECT_EQ(shape->height, 33);
  EXPECT_EQ(shape->hotspotX, 1);
  picture.reset();
  DestroyIcon(icon);
}

TEST(WindowsDesktop, MonitorListNamesEveryMonitorWithItsDevice) {
  const std::vector<CaptureMonitor> monitors = listCaptureMonitors();
  ASSERT_FALSE(monitors.empty());
  bool primary = false;
  for (const CaptureMonitor& m : monitors) {
    EXPECT_EQ(m.name.rfind(u"\\\\.\\DISPLAY", 0), 0u);
    EXPECT_NE(m.identity, u"|");
    EXPECT_FALSE(m.rect.empty());
    primary = primary || m.primary;
  }
  EXPECT_TRUE(primary);
  const auto mode = platformMonitorEnumerationAccess().displayModeRect(monitors[0].name);
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, monitors[0].rect);
}

}  // namespace
}  // namespace host
