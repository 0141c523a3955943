#include "media/capture/desktop/linux/simulated_desktop.h"
#include "foundation/platform/build_dirs_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "foundation/platform/linux_root_testing.h"
#include "media/capture/cursor/cursor_shape.h"
#include "media/capture/desktop/capture.h"
#include "media/capture/gpu/emulated_converter_device.h"
#include "media/selection/monitor_list.h"

namespace host {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t lumaOf(int r, int g, int b) { return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }

SimulatedMonitor monitor(const char* name, std::int32_t left, std::int32_t width, std::int32_t height,
                         SimulatedPictureKind kind, std::uint32_t rgb = 0) {
  SimulatedMonitor m;
  m.name = name;
  m.left = left;
  m.width = width;
  m.height = height;
  m.picture.kind = kind;
  m.picture.rgb = rgb;
  return m;
}

const std::uint8_t* pixel(const Bytes& bgra, std::int32_t width, std::int32_t x, std::int32_t y) {
  return &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
}

TEST(SimulatedPicture, MovingPatternFollowsTheFrameClock) {
  const SimulatedMonitor m = monitor("\\\\.\\DISPLAY1", 0, 128, 128, SimulatedPictureKind::Pattern);
  Bytes frame(128 * 128 * 4);
  struct Case {
    std::uint64_t nowUs;
    std::int32_t x, y;
    std::uint8_t b, g, r;
  };
  // At 60 Hz frame 1 begins at 16667 us. Frame 2: blue (x + 8), green (y + 4), red from
  // ((x + 16) / 64 + y / 64): 30 when even, 230 when odd.
  const Case cases[] = {
      {0, 10, 0, 10, 0, 30},         {0, 64, 0, 64, 0, 230},        {16666, 64, 0, 64, 0, 230},
      {16667, 64, 0, 68, 2, 230},    {33334, 70, 65, 78, 69, 30},   {33334, 40, 65, 48, 69, 230},
      {33334, 127, 127, 135, 131, 230},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nowUs) + " " + std::to_string(c.x) + "," + std::to_string(c.y));
    renderSimulatedPicture(m, c.nowUs, frame.data(), 128 * 4);
    const std::uint8_t* p = pixel(frame, 128, c.x, c.y);
    EXPECT_EQ(p[0], c.b);
    EXPECT_EQ(p[1], c.g);
    EXPECT_EQ(p[2], c.r);
    EXPECT_EQ(p[3], 255);
  }
  // With a colour of its own the odd squares are that colour; the even ones keep the pattern.
  SimulatedMonitor blue = m;
  blue.picture.squares = true;
  blue.picture.rgb = 0x2020E0;
  renderSimulatedPicture(blue, 33334, frame.data(), 128 * 4);
  EXPECT_EQ(Bytes(pixel(frame, 128, 40, 65), pixel(frame, 128, 40, 65) + 4), (Bytes{0xE0, 0x20, 0x20, 255}));
  EXPECT_EQ(Bytes(pixel(frame, 128, 70, 65), pixel(frame, 128, 70, 65) + 4), (Bytes{78, 69, 30, 255}));
}

// The readback texture holds the frame last copied into it, whatever the monitor draws since,
// until the next copy; a GPU converter's texture is copied, never taken.
TEST(SimulatedPicture, ReadbackHoldsTheCopiedFrameUntilTheNextCopy) {
  const SimulatedMonitor m = monitor("\\\\.\\DISPLAY1", 0, 64, 32, SimulatedPictureKind::Pattern);
  std::uint64_t clock = 0;
  SimulatedDisplays displays;
  displays.monitors = {m};
  auto desktop = makeSimulatedDesktop([displays] { return displays; }, [&clock] { return clock; });
  std::unique_ptr<ModernBackend> backend = desktop->openModern(nullptr);
  const std::vector<DesktopMonitor> monitors = backend->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  std::unique_ptr<MonitorStream> stream = backend->createItem(monitors[0]);
  const auto picture = [&](std::uint64_t at) {
    Bytes bgra(64 * 32 * 4);
    renderSimulatedPicture(m, at, bgra.data(), 64 * 4);
    return bgra;
  };
  const auto rows = [](const MappedRows& mapped) {
    Bytes bgra;
    for (int y = 0; y < 32; ++y) bgra.insert(bgra.end(), mapped.data + y * mapped.pitch, mapped.data + y * mapped.pitch + 64 * 4);
    return bgra;
  };
  EXPECT_THROW(stream->map(), std::runtime_error) << "nothing was read back yet";
  ASSERT_TRUE(stream->takeNewestFrame());
  EXPECT_EQ(rows(stream->copyFrameAndMap()), picture(0));
  stream->unmap();
  stream->closeFrame();
  // The next frame is drawn; the readback still shows the first.
  clock = 16667;
  ASSERT_TRUE(stream->takeNewestFrame());
  EXPECT_EQ(rows(stream->map()), picture(0));
  stream->unmap();
  // A texture of somebody else's is copied: it stays as it was.
  gpucapture::EmulatedTexture other{64, 32, Bytes(64 * 32 * 4, 0x5A)};
  EXPECT_EQ(rows(stream->copyTextureAndMap(&other)), other.bytes);
  stream->unmap();
  EXPECT_EQ(other.bytes, Bytes(64 * 32 * 4, 0x5A));
  EXPECT_EQ(rows(stream->copyFrameAndMap()), picture(16667));
  stream->unmap();
  stream->closeFrame();
  clock = 33334;
  ASSERT_TRUE(stream->takeNewestFrame());
  EXPECT_EQ(rows(stream->copyFrameAndMap()), picture(33334));
  stream->unmap();
}

TEST_F(LinuxRootTest, SimulatedPngPictureIsPlacedAtTheTopLeft) {
  // A 3 x 2 RGBA picture written by Python's own zlib and struct (not by the reader's library).
  std::filesystem::create_directories(root.path() / "machine" / "pictures");
  const std::string png = (root.path() / "machine" / "pictures" / "p.png").string();
  const std::string script =
      "import struct, zlib, sys\n"
      "rows = [bytes([0, 10,20,30,255, 40,50,60,255, 70,80,90,128]), bytes([0, 1,2,3,255, 4,5,6,255, 7,8,9,255])]\n"
      "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
      "data = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 3, 2, 8, 6, 0, 0, 0))\n"
      "data += chunk(b'IDAT', zlib.compress(b''.join(rows))) + chunk(b'IEND', b'')\n"
      "open(sys.argv[1], 'wb').write(data)\n";
  const std::string scriptPath = (root.path() / "png.py").string();
  std::ofstream(scriptPath) << script;
  ASSERT_EQ(std::system(("python3 '" + scriptPath + "' '" + png + "'").c_str()), 0);

  SimulatedMonitor m = monitor("\\\\.\\DISPLAY1", 0, 4, 3, SimulatedPictureKind::Png);
  m.picture.path = "pictures/p.png";
  Bytes frame(4 * 3 * 4, 0xEE);
  renderSimulatedPicture(m, 0, frame.data(), 16);
  EXPECT_EQ(Bytes(pixel(frame, 4, 0, 0), pixel(frame, 4, 0, 0) + 4), (Bytes{30, 20, 10, 255}));
  EXPECT_EQ(Bytes(pixel(frame, 4, 1, 1), pixel(frame, 4, 1, 1) + 4), (Bytes{6, 5, 4, 255}));
  // Beyond the picture: black.
  EXPECT_EQ(Bytes(pixel(frame, 4, 3, 0), pixel(frame, 4, 3, 0) + 4), (Bytes{0, 0, 0, 255}));
  EXPECT_EQ(Bytes(pixel(frame, 4, 0, 2), pixel(frame, 4, 0, 2) + 4), (Bytes{0, 0, 0, 255}));
  m.picture.path = "pictures/missing.png";
  EXPECT_THROW(renderSimulatedPicture(m, 0, frame.data(), 16), std::runtime_error);
}

// Writes `path` as a `width` x `height` RGB PNG of one colour with Python's zlib and struct; with
// `headerOnly` the image data is a stub, so only the header tells the size.
void writePng(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, std::uint32_t rgb,
              bool headerOnly = false) {
  const std::filesystem::path script = path.parent_path() / "write_png.py";
  std::ofstream(script) << "import struct, zlib, sys\n"
                           "path, w, h, rgb, stub = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == '1'\n"
                           "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
                           "row = b'\\0' + bytes([rgb >> 16 & 255, rgb >> 8 & 255, rgb & 255]) * w\n"
                           "idat = zlib.compress(b'') if stub else zlib.compress(row * h)\n"
                           "data = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))\n"
                           "open(path, 'wb').write(data + chunk(b'IDAT', idat) + chunk(b'IEND', b''))\n";
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + path.string() + "' " +
                              std::to_string(width) + " " + std::to_string(height) + " " + std::to_string(rgb) +
                              (headerOnly ? " 1" : " 0");
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A picture whose header claims more than the reader takes is refused before its pixels are
// allocated, with its own error.
TEST_F(LinuxRootTest, SimulatedPngLargerThanTheBoundIsRefusedByItsHeader) {
  const std::filesystem::path pictures = root.path() / "machine" / "pictures";
  std::filesystem::create_directories(pictures);
  struct Case {
    const char* name;
    std::uint32_t width, height;
  };
  const Case cases[] = {{"one row over", 8192, 8193}, {"a wide strip", 65536, 1025}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writePng(pictures / "big.png", c.width, c.height, 0x102030, true);
    SimulatedMonitor m = monitor("\\\\.\\DISPLAY1", 0, 4, 4, SimulatedPictureKind::Png);
    m.picture.path = "pictures/big.png";
    Bytes frame(4 * 4 * 4);
    try {
      renderSimulatedPicture(m, 0, frame.data(), 16);
      ADD_FAILURE() << "the picture was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "The simulated picture has more than 8192 x 8192 pixels");
    }
  }
}

// One thread draws from a picture while another replaces its file by a different picture and
// draws the new one: the first keeps what it began with (under the address sanitizer a picture
// freed under it is an error). Long rows keep the drawer inside a row most of the time.
TEST_F(LinuxRootTest, SimulatedPngReplacedWhileAnotherThreadDrawsIt) {
  const std::filesystem::path pictures = root.path() / "machine" / "pictures";
  std::filesystem::create_directories(pictures);
  constexpr std::int32_t kWidth = 16384, kHeight = 16;
  writePng(pictures / "red.png", kWidth, kHeight, 0xC00000);
  writePng(pictures / "blue.png", kWidth - 384, kHeight, 0x0000C0);
  std::filesystem::copy_file(pictures / "red.png", pictures / "p.png");
  SimulatedMonitor m = monitor("\\\\.\\DISPLAY1", 0, kWidth, kHeight, SimulatedPictureKind::Png);
  m.picture.path = "pictures/p.png";

  std::atomic<bool> done{false};
  std::atomic<int> drawn{0};
  std::thread drawer([&] {
    Bytes frame(static_cast<std::size_t>(kWidth) * kHeight * 4);
    while (!done) {
      renderSimulatedPicture(m, 0, frame.data(), kWidth * 4);
      const std::uint8_t* p = pixel(frame, kWidth, 100, kHeight - 1);
      const bool red = p[2] == 0xC0 && p[0] == 0, blue = p[0] == 0xC0 && p[2] == 0;
      EXPECT_TRUE(red || blue) << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
      ++drawn;
    }
  });
  Bytes frame(static_cast<std::size_t>(kWidth) * kHeight * 4);
  for (int i = 0; i < 40; ++i) {
    // Each replacement waits until the drawer has drawn again, so the two keep overlapping.
    const int before = drawn.load();
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         drawn.load() == before && std::chrono::steady_clock::now() < until;)
      std::this_thread::yield();
    std::filesystem::copy_file(pictures / (i % 2 ? "red.png" : "blue.png"), pictures / "p.tmp",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(pictures / "p.tmp", pictures / "p.png");
    renderSimulatedPicture(m, 0, frame.data(), kWidth * 4);
    EXPECT_EQ(pixel(frame, kWidth, 100, 0)[0], i % 2 ? 0 : 0xC0) << "the replacement is drawn";
  }
  done = true;
  drawer.join();
}

TEST(SimulatedCursor, DrawnAsTheSystemDrawsEachKind) {
  struct Case {
    const char* name;
    SimulatedCursorShape shape;
    Bytes expected;  // the two pixels over a background of (100, 150, 200)
  };
  SimulatedCursorShape mono;
  mono.kind = SimulatedCursorKind::Mono;
  mono.width = 2;
  mono.height = 1;
  // AND row: pixel 0 keeps, pixel 1 clears; XOR row: pixel 0 flips, pixel 1 sets white.
  mono.mask = {0x80, 0, 0, 0, 0xC0, 0, 0, 0};
  SimulatedCursorShape color;
  color.kind = SimulatedCursorKind::Color;
  color.width = 2;
  color.height = 1;
  color.mask = {0, 0, 0, 0};
  color.color = {0, 0, 255, 255, 0, 0, 0, 0};  // opaque red, then fully transparent
  SimulatedCursorShape masked = color;
  masked.kind = SimulatedCursorKind::MaskedColor;
  masked.mask = {0x80, 0, 0, 0};
  masked.color = {0x80, 0x80, 0x80, 0, 1, 2, 3, 0};
  const Case cases[] = {
      {"mono", mono, {155, 105, 55, 255, 255, 255, 255, 255}},
      {"colour with alpha", color, {0, 0, 255, 255, 100, 150, 200, 255}},
      {"masked colour", masked, {100 ^ 0x80, 150 ^ 0x80, 200 ^ 0x80, 255, 1, 2, 3, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes surface = {100, 150, 200, 255, 100, 150, 200, 255};
    drawSimulatedCursor(c.shape, surface.data(), 2, 1, 0, 0, 2, 1);
    EXPECT_EQ(surface, c.expected);
  }
  // Stretched to twice its size and clipped at the left edge.
  Bytes wide(4 * 4, 0);
  drawSimulatedCursor(color, wide.data(), 4, 1, -1, 0, 4, 1);
  EXPECT_EQ(wide, (Bytes{0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

class SimulatedDesktopCapture : public LinuxRootTest {
 protected:
  void SetUp() override {
    SimulatedSession console;
    console.id = 1;
    console.state = SessionState::Active;
    console.userName = "alice";
    console.console = true;
    writeSimulatedSessions({console});
    displays.monitors = {monitor("\\\\.\\DISPLAY1", 0, 1920, 1080, SimulatedPictureKind::Solid, 0xC80000),
                         monitor("\\\\.\\DISPLAY2", 1920, 1920, 1080, SimulatedPictureKind::Solid, 0x0000C8)};
    displays.monitors[0].primary = true;
    SimulatedCursor cursor;
    cursor.x = 100;
    cursor.y = 200;
    cursor.handle = 77;
    SimulatedCursorShape shape;
    shape.kind = SimulatedCursorKind::Mono;
    shape.width = shape.height = 32;
    shape.hotX = 1;
    shape.hotY = 2;
    shape.mask.assign(2 * 32 * 4, 0);  // AND 0, XOR 0: black
    cursor.shape = shape;
    displays.cursor = cursor;
    writeSimulatedDisplays(displays);
  }
  SimulatedDisplays displays;
};

TEST_F(SimulatedDesktopCapture, ComposesTheFileAndNoticesAResize) {
  Capture capture(1920, 540, capture::PixelRect{0, 0, 3840, 1080}, nullptr);
  EXPECT_EQ(capture.backendName(), "wgc-d3d11");
  EXPECT_EQ(capture.fallbackReason(), "");
  Bytes frame = capture.captureFrame();
  EXPECT_EQ(frame[0], lumaOf(200, 0, 0));
  EXPECT_EQ(frame[1919], lumaOf(0, 0, 200));
  // The cursor (hot spot 1, 2) lands at (99 / 2, 198 / 2): black.
  EXPECT_EQ(frame[100 * 1920 + 50], lumaOf(0, 0, 0));

  // The right monitor is removed: it delivers nothing more, the picture stays whole.
  SimulatedDisplays gone = displays;
  gone.monitors.pop_back();
  writeSimulatedDisplays(gone);
  frame = capture.captureFrame();
  EXPECT_EQ(frame[1919], lumaOf(0, 0, 200));
  EXPECT_EQ(frame[0], lumaOf(200, 0, 0));

  // Back with another size: the next frame reports the geometry change.
  SimulatedDisplays resized = displays;
  resized.monitors[1].width = 1280;
  writeSimulatedDisplays(resized);
  EXPECT_THROW(capture.captureFrame(), CaptureGeometryChanged);
}

TEST_F(SimulatedDesktopCapture, AnAreaThatCutsAMonitorIsCapturedThroughGdi) {
  Capture capture(960, 540, capture::PixelRect{0, 0, 960, 540}, nullptr);
  EXPECT_EQ(capture.backendName(), "gdi");
  EXPECT_EQ(capture.fallbackReason(), "Selected display rectangle cuts a monitor");
  const Bytes& frame = capture.captureFrame();
  EXPECT_EQ(frame[0], lumaOf(200, 0, 0));
  EXPECT_EQ(frame[198 * 960 + 99], lumaOf(0, 0, 0));  // the cursor
  // Across both monitors, stretched: each half keeps its colour.
  Capture wide(64, 16, capture::PixelRect{1888, 0, 1952, 16}, nullptr);
  EXPECT_EQ(wide.backendName(), "gdi");
  const Bytes& both = wide.captureFrame();
  EXPECT_EQ(both[0], lumaOf(200, 0, 0));
  EXPECT_EQ(both[63], lumaOf(0, 0, 200));
}

// The pictures are drawn where the active display paths place their monitors: after an applied
// topology moves the right monitor to the left of the primary one, each keeps its own picture at
// its new place, and nothing is left at the old one.
TEST_F(SimulatedDesktopCapture, AMonitorMovedByAnAppliedTopologyShowsItsPictureAtTheNewPlace) {
  SimulatedCcd moved = simulatedCcd(displays);
  ASSERT_EQ(moved.paths.size(), 2u);
  moved.modes[moved.paths[1].sourceInfo.modeInfoIdx].sourceMode.position = {-1920, 0};
  ASSERT_EQ(simulatedSetDisplayConfig(displays, moved, 0x80A0), 0);
  writeSimulatedDisplays(displays);

  Capture both(1920, 540, capture::PixelRect{-1920, 0, 1920, 1080}, nullptr);
  const Bytes frame = both.captureFrame();
  EXPECT_EQ(frame[0], lumaOf(0, 0, 200));
  EXPECT_EQ(frame[1919], lumaOf(200, 0, 0));
  Capture old(64, 64, capture::PixelRect{1920, 0, 1984, 64}, nullptr);
  EXPECT_EQ(old.captureFrame()[0], lumaOf(0, 0, 0));
}

TEST_F(SimulatedDesktopCapture, CursorShapeAndPrimaryScreenFromTheFile) {
  const std::shared_ptr<DesktopPlatform> desktop = platformDesktop();
  EXPECT_EQ(desktop->screenSize(), (std::pair<std::int32_t, std::int32_t>{1920, 1080}));
  const cursor::Observation observation = desktop->cursorInfo();
  EXPECT_EQ(observation, (cursor::Observation{true, cursor::kShowing, 77, 100, 200}));
  const auto shape = cursorShapeFromHandle(*desktop, 77);
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->kind, 2);
  EXPECT_EQ(shape->hotspotX, 1);
  EXPECT_EQ(shape->hotspotY, 2);
  EXPECT_EQ(shape->mask, displays.cursor->shape->mask);
  EXPECT_EQ(desktop->openIcon(78), nullptr);
  EXPECT_FALSE(cursorShapeFromHandle(*desktop, 78).has_value());
  EXPECT_FALSE(desktop->iconHotSpot(78).has_value());

  // No displays file: every capture path fails with a clear error, nothing is made up.
  std::filesystem::remove(simulatedDisplaysPath());
  const std::shared_ptr<DesktopPlatform> empty = platformDesktop();
  EXPECT_FALSE(empty->cursorInfo().valid);
  Capture capture(64, 64, capture::PixelRect{0, 0, 64, 64}, nullptr);
  EXPECT_EQ(capture.fallbackReason(), "Cannot read the simulated displays");
  try {
    capture.captureFrame();
    ADD_FAILURE() << "captured";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Desktop capture failed; check the interactive desktop");
  }
}

TEST_F(LinuxRootTest, TheMachineToolsDefaultDesktopReadsBack) {
  // The default desktop as the Python tool writes it: the host's reader, capture and monitor
  // list take it as written.
  const std::string tool = "python3 '" + std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_displays.py' '" +
                           root.path().string() + "' >/dev/null";
  ASSERT_EQ(std::system(tool.c_str()), 0);
  const SimulatedDisplays displays = readSimulatedDisplays();
  // The default world keeps its monitors in the paths and targets tables; the desktop is their
  // GDI view.
  const std::vector<SimulatedMonitor> shown = simulatedGdiMonitors(displays);
  ASSERT_EQ(shown.size(), 1u);
  const SimulatedMonitor& m = shown[0];
  EXPECT_EQ(m.name, "\\\\.\\DISPLAY1");
  EXPECT_EQ(m.width, 1920);
  EXPECT_EQ(m.height, 1080);
  EXPECT_TRUE(m.primary);
  EXPECT_EQ(m.picture.kind, SimulatedPictureKind::Pattern);
  ASSERT_TRUE(displays.cursor.has_value());
  EXPECT_EQ(displays.cursor->x, 960);
  const std::shared_ptr<DesktopPlatform> desktop = platformDesktop();
  std::unique_ptr<IconPicture> icon = desktop->openIcon(65539);
  ASSERT_NE(icon, nullptr);
  const auto shape = shapeFromIcon(*icon);
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->kind, 1);
  EXPECT_EQ(shape->width, 32);
  // The arrow's tip is its hot spot: opaque black outline there.
  EXPECT_EQ(shape->color[3], 255);

  const std::vector<CaptureMonitor> monitors = listCaptureMonitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].name, u"\\\\.\\DISPLAY1");
  EXPECT_EQ(monitors[0].identity, u"SIMULATED\\DISPLAY_ADAPTER|\\Registry\\Machine\\System\\CurrentControlSet\\"
                                  u"Control\\Video\\{5a1b0000-0000-4000-8000-000000000001}\\0000");
  EXPECT_EQ(monitors[0].rect, (capture::PixelRect{0, 0, 1920, 1080}));
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_EQ(captureRectangleQuery(monitors[0].name, monitors[0].identity, platformMonitorEnumerationAccess())(),
            (capture::PixelRect{0, 0, 1920, 1080}));
}

}  // namespace
}  // namespace host
