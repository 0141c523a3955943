#include "media/capture/desktop/capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "media/capture/desktop/capture_fakes_testing.h"
#include "media/capture/desktop/capture_modern.h"
#include "media/encode/frame_nv12.h"

namespace host {
namespace {

using testing::FakeDesktop;
using testing::FakeMonitor;
using testing::solidFrame;
using Bytes = std::vector<std::uint8_t>;

std::uint8_t lumaOf(int r, int g, int b) { return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }

std::shared_ptr<FakeDesktop> desktopWith(std::vector<capture::PixelRect> rects) {
  auto desktop = std::make_shared<FakeDesktop>();
  for (const capture::PixelRect& r : rects) desktop->monitors.push_back(FakeMonitor{r});
  return desktop;
}

Bytes cpuNv12(const Bytes& bgra, std::int32_t w, std::int32_t h) {
  Bytes nv12(static_cast<std::size_t>(w) * h * 3 / 2);
  convertFrameToNv12(bgra.data(), w * 4, w, h, nv12.data(), nv12.data() + static_cast<std::size_t>(w) * h, w,
                     &convertBgraRowPair);
  return nv12;
}

// Paints an opaque cursor of one colour.
testing::FakeCursor opaqueCursor(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  testing::FakeCursor c;
  c.paint = [b, g, r](std::uint8_t* p) {
    p[0] = b;
    p[1] = g;
    p[2] = r;
  };
  return c;
}

std::string captureFailureOf(const std::function<void()>& make) {
  try {
    make();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Capture, ConstructionRefusals) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    capture::PixelRect source;
    std::function<void(FakeDesktop&)> script;
    const char* error;
  };
  const Case cases[] = {
      {"15 pixels wide", 64, 64, {0, 0, 15, 64}, nullptr, "Invalid capture source rectangle"},
      {"15 pixels high", 64, 64, {0, 0, 64, 15}, nullptr, "Invalid capture source rectangle"},
      {"odd output", 1921, 1080, {0, 0, 1920, 1080}, nullptr, "frame_layout_unsupported"},
      {"output above 0xAAAAAAAA pixels", 0xAAAC, 0x10000, {0, 0, 1920, 1080}, nullptr, "frame_layout_unsupported"},
      {"memory status unreadable", 64, 64, {0, 0, 64, 64}, [](FakeDesktop& d) { d.memory.reset(); },
       "frame_memory_unavailable"},
      {"too little memory", 1920, 1080, {0, 0, 1920, 1080},
       [](FakeDesktop& d) { d.memory = AvailableMemory{1u << 20, 1ull << 40}; }, "frame_memory_insufficient"},
      {"locked desktop", 64, 64, {0, 0, 64, 64}, [](FakeDesktop& d) { d.inputDesktop = false; },
       "Interactive desktop is locked, secure or unavailable"},
      {"no drawing surface", 64, 64, {0, 0, 64, 64}, [](FakeDesktop& d) { d.surfaceFailuresLeft = 1; },
       "Desktop capture is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto desktop = desktopWith({});
    if (c.script) c.script(*desktop);
    EXPECT_EQ(captureFailureOf([&] { Capture(c.w, c.h, c.source, nullptr, desktop); }), c.error);
  }
  // 16 is enough, and an even output of exactly 0xAAAAAAAA pixels passes the layout test (the
  // memory test then decides).
  auto desktop = desktopWith({});
  EXPECT_NO_THROW(Capture(64, 64, capture::PixelRect{0, 0, 16, 16}, nullptr, desktop));
  desktop->memory = AvailableMemory{1u << 20, 1u << 20};
  EXPECT_EQ(captureFailureOf([&] { Capture(0xAAAA, 0x10000, capture::PixelRect{0, 0, 64, 64}, nullptr, desktop); }),
            "frame_memory_insufficient");
}

TEST(Capture, WindowsGraphicsCaptureFailureFallsBackToGdi) {
  struct Case {
    const char* name;
    std::function<void(FakeDesktop&)> script;
    capture::PixelRect area;
    const char* reason;
  };
  const Case cases[] = {
      {"access denied", [](FakeDesktop& d) { d.modernHresult = static_cast<std::int32_t>(0x80070005); },
       {0, 0, 1920, 1080}, "wgc_hresult_0x80070005"},
      {"unsupported", [](FakeDesktop& d) { d.modernFailure = "Windows Graphics Capture unavailable"; }, {0, 0, 1920, 1080},
       "Windows Graphics Capture unavailable"},
      {"a gap between the monitors", [](FakeDesktop& d) {
         d.monitors = {FakeMonitor{{0, 0, 1920, 1080}}, FakeMonitor{{1921, 0, 3841, 1080}}};
       }, {0, 0, 3841, 1080}, "Selected displays are not contiguous"},
      {"an area that meets no monitor", nullptr, {5000, 0, 6920, 1080}, "Selected displays are not contiguous"},
      {"an area that cuts a monitor", nullptr, {0, 0, 2880, 1080}, "Selected display rectangle cuts a monitor"},
      {"an item of another size", [](FakeDesktop& d) { d.monitors[0].itemWidth = 1280; }, {0, 0, 1920, 1080},
       "Capture monitor pixel geometry mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto desktop = desktopWith({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}});
    if (c.script) c.script(*desktop);
    Capture capture(1280, 720, c.area, nullptr, desktop);
    EXPECT_EQ(capture.backendName(), "gdi");
    EXPECT_EQ(capture.fallbackReason(), c.reason);
    EXPECT_EQ(capture.frameEvent(), nullptr);
    EXPECT_EQ(capture.hardwareDevice(), nullptr);
    const Bytes& nv12 = capture.captureFrame();
    EXPECT_EQ(desktop->stretches, 1);
    EXPECT_TRUE(capture.newContent());
    EXPECT_EQ(nv12[0], lumaOf(0x40, 0x40, 0x40));
    EXPECT_EQ(capture.enableGpuOutput(desktop->device.get(), true, true), 2u);
  }
  auto failing = desktopWith({});
  failing->stretchFails = true;
  Capture gdi(64, 64, capture::PixelRect{0, 0, 64, 64}, nullptr, failing);
  EXPECT_EQ(captureFailureOf([&] { gdi.captureFrame(); }), "Desktop capture failed; check the interactive desktop");
}

TEST(Capture, TwoMonitorsScaledIntoHalfSizeRedrawOnlyTheChangedHalf) {
  auto desktop = desktopWith({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}});
  desktop->monitors[0].frames.push_back(solidFrame(1920, 1080, 0, 0, 200));
  desktop->monitors[1].frames.push_back(solidFrame(1920, 1080, 200, 0, 0));
  Capture capture(1920, 540, capture::PixelRect{0, 0, 3840, 1080}, nullptr, desktop);
  ASSERT_EQ(capture.backendName(), "wgc-d3d11");
  EXPECT_FALSE(capture.directMode());
  EXPECT_EQ(capture.frameWidth(), 3840);
  EXPECT_EQ(capture.frameHeight(), 1080);
  EXPECT_TRUE(desktop->monitors[0].started && desktop->monitors[1].started);
  const auto at = [](const Bytes& nv12, int x, int y) { return nv12[static_cast<std::size_t>(y) * 1920 + x]; };
  Bytes frame = capture.captureFrame();
  EXPECT_TRUE(capture.newContent());
  EXPECT_EQ(at(frame, 0, 0), lumaOf(200, 0, 0));
  EXPECT_EQ(at(frame, 959, 539), lumaOf(200, 0, 0));
  EXPECT_EQ(at(frame, 960, 0), lumaOf(0, 0, 200));
  EXPECT_EQ(at(frame, 1919, 539), lumaOf(0, 0, 200));

  desktop->monitors[0].frames.push_back(solidFrame(1920, 1080, 0, 200, 0));
  frame = capture.captureFrame();
  EXPECT_EQ(at(frame, 0, 0), lumaOf(0, 200, 0));
  EXPECT_EQ(at(frame, 959, 300), lumaOf(0, 200, 0));
  EXPECT_EQ(at(frame, 960, 0), lumaOf(0, 0, 200));
  // Only the left monitor was read back again; each readback was unmapped and each frame closed.
  EXPECT_EQ(desktop->monitors[0].copies, 2);
  EXPECT_EQ(desktop->monitors[1].copies, 1);
  EXPECT_EQ(desktop->monitors[0].maps, desktop->monitors[0].unmaps);
  EXPECT_EQ(desktop->monitors[0].closes, 2);
}

TEST(Capture, AnOutputLargerThanTheSourceIsScaledUp) {
  auto desktop = desktopWith({{0, 0, 32, 32}});
  desktop->monitors[0].frames.push_back(solidFrame(32, 32, 10, 100, 200));
  Capture capture(64, 64, capture::PixelRect{0, 0, 32, 32}, nullptr, desktop);
  EXPECT_EQ(capture.backendName(), "wgc-d3d11");
  EXPECT_FALSE(capture.directMode());
  const Bytes& frame = capture.captureFrame();
  EXPECT_EQ(frame[0], lumaOf(200, 100, 10));
  EXPECT_EQ(frame[64 * 64 - 1], lumaOf(200, 100, 10));
}

TEST(Capture, GeometryChangeAndMissingFirstFrames) {
  auto desktop = desktopWith({{0, 0, 1920, 1080}});
  desktop->monitors[0].frames.push_back(solidFrame(1920, 1080, 1, 2, 3));
  Capture capture(1280, 720, capture::PixelRect{0, 0, 1920, 1080}, nullptr, desktop);
  capture.captureFrame();
  desktop->monitors[0].frames.push_back(solidFrame(1280, 1024, 1, 2, 3));
  try {
    capture.captureFrame();
    ADD_FAILURE() << "no geometry change";
  } catch (const CaptureGeometryChanged& e) {
    EXPECT_STREQ(e.what(), "Virtual display geometry changed; reconnect");
  }
  EXPECT_EQ(desktop->monitors[0].closes, 2);  // the frame in hand was let go

  auto silent = desktopWith({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}});
  silent->monitors[0].frames.push_back(solidFrame(1920, 1080, 1, 2, 3));
  Capture waiting(1280, 360, capture::PixelRect{0, 0, 3840, 1080}, nullptr, silent);
  EXPECT_EQ(captureFailureOf([&] { waiting.captureFrame(); }), "No initial virtual display frame");
  EXPECT_EQ(silent->waits, 10);
  EXPECT_EQ(silent->monitors[1].takes, 11);
}

TEST(Capture, LockedDesktopRefusesEveryFrameUntilItIsBack) {
  auto desktop = desktopWith({});
  Capture capture(64, 64, capture::PixelRect{0, 0, 64, 64}, nullptr, desktop);
  desktop->inputDesktop = false;
  EXPECT_EQ(captureFailureOf([&] { capture.captureFrame(); }), "Interactive desktop is locked, secure or unavailable");
  EXPECT_EQ(captureFailureOf([&] { capture.captureFrame(); }), "Interactive desktop is locked, secure or unavailable");
  desktop->inputDesktop = true;
  EXPECT_NO_THROW(capture.captureFrame());
}

TEST(Capture, GdiCursorIsDrawnAndItsRectangleIsEvenAndClipped) {
  auto desktop = desktopWith({});
  desktop->cursors[7] = opaqueCursor(255, 255, 255);
  desktop->cursor = cursor::Observation{true, cursor::kShowing, 7, -5, 10};
  Capture capture(64, 64, capture::PixelRect{0, 0, 64, 64}, nullptr, desktop);
  const Bytes nv12 = capture.captureFrame();
  ASSERT_TRUE(capture.cursorRect().valid);
  EXPECT_EQ(capture.cursorRect().rect, (capture::PixelRect{0, 10, 28, 42}));
  EXPECT_EQ(nv12[10 * 64 + 0], lumaOf(255, 255, 255));
  EXPECT_EQ(nv12[10 * 64 + 26], lumaOf(255, 255, 255));
  EXPECT_EQ(nv12[10 * 64 + 27], lumaOf(0x40, 0x40, 0x40));
  EXPECT_TRUE(capture.cursorComposited());
  // Hidden or disabled: nothing drawn, no rectangle; the last one becomes the previous one.
  capture.cursorEnabled = false;
  const Bytes plain = capture.captureFrame();
  EXPECT_EQ(plain[10 * 64 + 0], lumaOf(0x40, 0x40, 0x40));
  EXPECT_FALSE(capture.cursorRect().valid);
  EXPECT_TRUE(capture.previousCursorRect().valid);
}

TEST(Capture, UnchangedFramesSkipConversionUntilTheCursorMoves) {
  // Two monitors split at an odd column: the output equals the area, but not in direct mode.
  auto desktop = desktopWith({{0, 0, 961, 64}, {961, 0, 1920, 64}});
  desktop->converter = &testing::countingRowConverter;
  desktop->monitors[0].frames.push_back(solidFrame(961, 64, 10, 20, 30));
  desktop->monitors[1].frames.push_back(solidFrame(959, 64, 10, 20, 30));
  desktop->cursors[3] = opaqueCursor(0, 0, 0);
  desktop->cursor = cursor::Observation{true, cursor::kShowing, 3, 100, 10};
  Capture capture(1920, 64, capture::PixelRect{0, 0, 1920, 64}, nullptr, desktop);
  ASSERT_EQ(capture.backendName(), "wgc-d3d11");
  ASSERT_FALSE(capture.directMode());
  const auto framesConverted = [&] {
    testing::convertedRowPairs = 0;
    capture.captureFrame();
    return testing::convertedRowPairs > 0;
  };
  EXPECT_TRUE(framesConverted());   // new content
  EXPECT_EQ(capture.encoderPicture().changedSince, 0u);
  EXPECT_TRUE(framesConverted());   // nothing new: converted once more to fill the cache
  const EncoderPicture filled = capture.encoderPicture();
  EXPECT_NE(filled.sequence, 0u);
  EXPECT_EQ(filled.changedSince, 0u) << "a converted picture claims nothing";
  EXPECT_FALSE(framesConverted());  // nothing new, identical pixels: skipped
  // The encoder may take the untouched picture as the same one.
  const EncoderPicture skipped = capture.encoderPicture();
  EXPECT_EQ(skipped.changedSince, filled.sequence);
  EXPECT_TRUE(skipped.changedAreas.empty());
  EXPECT_GT(skipped.sequence, filled.sequence);
  EXPECT_EQ(capture.cursorOnlyDirtyRects(), std::optional<std::vector<capture::PixelRect>>(
                                                std::vector<capture::PixelRect>{{100, 10, 132, 42}}));
  // An encoder that took the buffer leaves another in its place: the next unchanged frame is
  // converted again, and claims nothing.
  ASSERT_NE(skipped.lend, nullptr);
  ASSERT_EQ(skipped.lend->data(), skipped.bytes) << "the picture's own buffer is lent";
  const Bytes shown(skipped.bytes, skipped.bytes + skipped.lend->size());
  Bytes taken(skipped.lend->size(), 0xEE);
  skipped.lend->swap(taken);
  EXPECT_TRUE(framesConverted());
  const EncoderPicture again = capture.encoderPicture();
  EXPECT_EQ(again.changedSince, 0u);
  EXPECT_TRUE(Bytes(again.bytes, again.bytes + shown.size()) == shown);
  EXPECT_FALSE(framesConverted()) << "the converted buffer is kept again";
  desktop->cursor.x = 101;
  EXPECT_TRUE(framesConverted());
  EXPECT_EQ(capture.encoderPicture().changedSince, 0u);
  const auto dirty = capture.cursorOnlyDirtyRects();
  ASSERT_TRUE(dirty.has_value());
  EXPECT_EQ(*dirty, (std::vector<capture::PixelRect>{{100, 10, 132, 42}, {100, 10, 134, 42}}));
  desktop->monitors[1].frames.push_back(solidFrame(959, 64, 1, 2, 3));
  EXPECT_TRUE(framesConverted());
  EXPECT_FALSE(capture.cursorOnlyDirtyRects().has_value());
}

TEST(Capture, DirectModeConvertsMonitorsAndPatchesTheCursor) {
  auto desktop = desktopWith({{0, 0, 64, 32}, {64, 0, 128, 32}});
  Bytes left(64 * 32 * 4), right(64 * 32 * 4);
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] = static_cast<std::uint8_t>(i * 7);
    right[i] = static_cast<std::uint8_t>(i * 13 + 5);
  }
  desktop->monitors[0].frames.push_back(gpucapture::EmulatedTexture{64, 32, left});
  desktop->monitors[1].frames.push_back(gpucapture::EmulatedTexture{64, 32, right});
  desktop->cursors[5] = opaqueCursor(250, 250, 250);
  desktop->systemCursor = {8, 8};
  desktop->cursor = cursor::Observation{true, cursor::kShowing, 5, 60, 3};
  Capture capture(128, 32, capture::PixelRect{0, 0, 128, 32}, nullptr, desktop);
  ASSERT_TRUE(capture.directMode());
  EXPECT_EQ(capture.frameWidth(), 128);

  // The expected picture, composed here: both monitors side by side with the cursor on top.
  const auto expected = [&](std::int32_t cx, std::int32_t cy) {
    Bytes whole(128 * 32 * 4);
    for (int y = 0; y < 32; ++y) {
      std::memcpy(&whole[static_cast<std::size_t>(y) * 512], &left[static_cast<std::size_t>(y) * 256], 256);
      std::memcpy(&whole[static_cast<std::size_t>(y) * 512 + 256], &right[static_cast<std::size_t>(y) * 256], 256);
    }
    for (int y = std::max(cy, 0); y < std::min(cy + 8, 32); ++y) {
      for (int x = std::max(cx, 0); x < std::min(cx + 8, 128); ++x) {
        std::uint8_t* p = &whole[(static_cast<std::size_t>(y) * 128 + x) * 4];
        p[0] = p[1] = p[2] = 250;
      }
    }
    return cpuNv12(whole, 128, 32);
  };
  EXPECT_EQ(capture.captureFrame(), expected(60, 3));
  EXPECT_EQ(capture.cursorRect().rect, (capture::PixelRect{60, 2, 68, 12}));
  // Every monitor was converted whole, so the picture may be lent. An encoder that took it left
  // an older buffer in its place, which the next frame rebuilds before patching the cursor.
  const EncoderPicture lent = capture.encoderPicture();
  EXPECT_NE(lent.sequence, 0u);
  ASSERT_NE(lent.lend, nullptr);
  ASSERT_EQ(lent.lend->data(), lent.bytes);
  Bytes taken(lent.lend->size(), 0xEE);
  lent.lend->swap(taken);
  // Moving across the seam restores the old place from the clean monitor pixels.
  desktop->cursor.x = 30;
  desktop->cursor.y = 20;
  EXPECT_EQ(capture.captureFrame(), expected(30, 20));
  EXPECT_FALSE(capture.newContent());
  EXPECT_EQ(capture.encoderPicture().sequence, 0u) << "direct mode patches its bytes in place";
  desktop->cursor.flags = 0;
  EXPECT_EQ(capture.captureFrame(), expected(-100, -100));
  EXPECT_FALSE(capture.cursorRect().valid);
  for (const FakeMonitor& m : desktop->monitors) EXPECT_EQ(m.maps, m.unmaps);
}

// The threads a row converter ran on (the portable converter underneath).
std::mutex converterThreadsMutex;
std::set<std::thread::id> converterThreads;
void threadNotingConverter(const std::uint8_t* source0, const std::uint8_t* source1, std::uint8_t* luma0,
                           std::uint8_t* luma1, std::uint8_t* chroma, int width) {
  {
    std::lock_guard lock(converterThreadsMutex);
    converterThreads.insert(std::this_thread::get_id());
  }
  convertBgraRowPair(source0, source1, luma0, luma1, chroma, width);
}

TEST(Capture, LargePicturesConvertInBandsToTheBytesOfOneThread) {
  struct Case {
    const char* name;
    std::int32_t width, height;
    std::vector<capture::PixelRect> monitors;
    unsigned threads;
    bool direct;
    std::size_t threadsUsed;
  };
  const Case cases[] = {
      {"direct, two monitors", 2560, 1440, {{0, 0, 1280, 1440}, {1280, 0, 2560, 1440}}, 4, true, 4},
      {"composed (odd seam)", 2560, 1440, {{0, 0, 1279, 1440}, {1279, 0, 2560, 1440}}, 3, false, 3},
      {"1920 x 1080 on four threads", 1920, 1080, {{0, 0, 1920, 1080}}, 4, true, 4},
      {"1920 x 1080 on three threads", 1920, 1080, {{0, 0, 1920, 1080}}, 3, true, 1},
      {"below 1920 x 1080", 1280, 720, {{0, 0, 1280, 720}}, 8, true, 1},
      {"one thread", 2560, 1440, {{0, 0, 2560, 1440}}, 1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto desktop = desktopWith(c.monitors);
    desktop->converter = &threadNotingConverter;
    // Two frames per monitor, each of its own bytes: the picture composed here is the truth.
    std::vector<Bytes> wholes(2, Bytes(static_cast<std::size_t>(c.width) * c.height * 4));
    std::vector<std::vector<gpucapture::EmulatedTexture>> frames(2);
    for (std::size_t f = 0; f < 2; ++f) {
      for (std::size_t i = 0; i < c.monitors.size(); ++i) {
        const capture::PixelRect& r = c.monitors[i];
        Bytes bytes(static_cast<std::size_t>(r.width()) * r.height() * 4);
        for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<std::uint8_t>(b * (7 + 6 * i) + 31 * f + (b >> 12));
        for (std::int32_t y = 0; y < r.height(); ++y) {
          std::memcpy(&wholes[f][(static_cast<std::size_t>(y + r.top) * c.width + r.left) * 4],
                      &bytes[static_cast<std::size_t>(y) * r.width() * 4], static_cast<std::size_t>(r.width()) * 4);
        }
        frames[f].push_back(gpucapture::EmulatedTexture{r.width(), r.height(), bytes});
      }
    }
    Capture capture(static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.height),
                    capture::PixelRect{0, 0, c.width, c.height}, nullptr, desktop);
    ASSERT_EQ(capture.directMode(), c.direct);
    capture.useConversionThreads(c.threads);
    for (std::size_t f = 0; f < 2; ++f) {
      SCOPED_TRACE(f);
      for (std::size_t i = 0; i < c.monitors.size(); ++i) desktop->monitors[i].frames.push_back(frames[f][i]);
      converterThreads.clear();
      const Bytes frame = capture.captureFrame();
      EXPECT_TRUE(frame == cpuNv12(wholes[f], c.width, c.height));
      EXPECT_EQ(converterThreads.size(), c.threadsUsed);
      EXPECT_EQ(converterThreads.count(std::this_thread::get_id()), 1u) << "the caller converts a band itself";
    }
  }
}

TEST(Capture, DeviceAccessorsAndGpuOutputStatuses) {
  auto desktop = desktopWith({{0, 0, 64, 32}});
  desktop->monitors[0].frames.push_back(solidFrame(64, 32, 1, 2, 3));
  desktop->device->luid = 0x0000000100000002ull;
  auto given = std::make_shared<testing::FakeGraphicsDevice>();
  given->isLost = true;
  Capture direct(64, 32, capture::PixelRect{0, 0, 64, 32}, given, desktop);
  EXPECT_EQ(desktop->givenDevice, given);
  // A removed device is not used: a new one is.
  EXPECT_EQ(direct.hardwareDevice(), desktop->device.get());
  EXPECT_EQ(direct.sharedDevice(), desktop->device);
  EXPECT_EQ(direct.adapterLuid(), 0x0000000100000002ull);
  EXPECT_TRUE(direct.raiseGpuThreadPriority());
  void* device = desktop->device.get();
  EXPECT_EQ(direct.enableGpuOutput(device, false, false), std::nullopt);
  EXPECT_EQ(direct.enableGpuOutput(device, true, false), 9u);
  EXPECT_EQ(direct.enableGpuOutput(given.get(), true, true), 4u);
  direct.captureFrame();
  EXPECT_EQ(direct.enableGpuOutput(device, true, true), 1u);
  EXPECT_EQ(direct.enableGpuOutput(given.get(), true, true), 1u);  // already on

  Capture scaled(32, 16, capture::PixelRect{0, 0, 64, 32}, nullptr, desktop);
  EXPECT_EQ(scaled.enableGpuOutput(device, true, true), 3u);

  auto warpDesktop = desktopWith({{0, 0, 64, 32}});
  warpDesktop->device->isWarp = true;
  warpDesktop->device->luid = 7;
  Capture warp(64, 32, capture::PixelRect{0, 0, 64, 32}, nullptr, warpDesktop);
  EXPECT_EQ(warp.backendName(), "wgc-warp");
  EXPECT_EQ(warp.hardwareDevice(), nullptr);
  EXPECT_EQ(warp.sharedDevice(), nullptr);
  EXPECT_EQ(warp.adapterLuid(), std::nullopt);
  EXPECT_FALSE(warp.raiseGpuThreadPriority());
  EXPECT_EQ(warp.enableGpuOutput(warpDesktop->device.get(), true, true), 2u);

  auto noNv12 = desktopWith({{0, 0, 64, 32}});
  noNv12->device->nv12Renderable = false;
  Capture refused(64, 32, capture::PixelRect{0, 0, 64, 32}, nullptr, noNv12);
  EXPECT_EQ(refused.enableGpuOutput(noNv12->device.get(), true, true), 5u | 3u << 8);
}

TEST(Capture, GpuFramesEqualCpuFramesAndUnblendableCursorsStayOnTheCpu) {
  auto desktop = desktopWith({{0, 0, 64, 32}, {64, 0, 128, 32}});
  Bytes left(64 * 32 * 4), right(64 * 32 * 4);
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] = static_cast<std::uint8_t>(i * 31 + 3);
    right[i] = static_cast<std::uint8_t>(i * 17);
  }
  desktop->monitors[0].frames.push_back(gpucapture::EmulatedTexture{64, 32, left});
  desktop->monitors[1].frames.push_back(gpucapture::EmulatedTexture{64, 32, right});
  desktop->systemCursor = {8, 8};
  desktop->cursors[5] = opaqueCursor(10, 240, 10);
  testing::FakeCursor xor80;
  xor80.paint = [](std::uint8_t* p) {
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(p[c] ^ 0x80);
  };
  desktop->cursors[6] = xor80;
  desktop->cursor = cursor::Observation{true, cursor::kShowing, 5, 61, 7};

  Capture cpu(128, 32, capture::PixelRect{0, 0, 128, 32}, nullptr, desktop);
  const Bytes cpuFrame = cpu.captureFrame();

  desktop->monitors[0].frames.push_back(gpucapture::EmulatedTexture{64, 32, left});
  desktop->monitors[1].frames.push_back(gpucapture::EmulatedTexture{64, 32, right});
  Capture gpu(128, 32, capture::PixelRect{0, 0, 128, 32}, nullptr, desktop);
  ASSERT_EQ(gpu.enableGpuOutput(desktop->device.get(), true, true), 1u);
  gpu.useGpuOutput = true;
  gpu.captureFrame();
  ASSERT_TRUE(gpu.gpuFrame());
  EXPECT_TRUE(gpu.gpuFrameChanged());
  EXPECT_FALSE(gpu.cursorComposited());
  const EncoderPicture picture = gpu.encoderPicture();
  ASSERT_NE(picture.texture, nullptr);
  EXPECT_EQ(picture.bytes, nullptr);
  EXPECT_EQ(picture.texture, gpu.gpuPictureTexture());
  const std::uint8_t* read = picture.readBack();
  EXPECT_EQ(Bytes(read, read + cpuFrame.size()), cpuFrame);
  // Nothing new: the GPU output stays as it is.
  gpu.captureFrame();
  EXPECT_TRUE(gpu.gpuFrame());
  EXPECT_FALSE(gpu.gpuFrameChanged());

  // An exclusive-or cursor cannot be blended: that frame and the next are made on the CPU.
  desktop->cursor.cursor = 6;
  const Bytes& first = gpu.captureFrame();
  EXPECT_FALSE(gpu.gpuFrame());
  EXPECT_TRUE(gpu.cursorComposited());
  Bytes inverted = first;
  gpu.captureFrame();
  EXPECT_FALSE(gpu.gpuFrame());
  EXPECT_EQ(gpu.encoderPicture().bytes, gpu.captureFrame().data());
  // Another cursor goes back to the GPU once a frame has seen it (the choice is made before
  // the frame samples the cursor).
  desktop->cursor.cursor = 5;
  gpu.captureFrame();
  EXPECT_FALSE(gpu.gpuFrame());
  gpu.captureFrame();
  EXPECT_TRUE(gpu.gpuFrame());
  EXPECT_FALSE(gpu.takeGpuStatus().has_value());
  EXPECT_NE(inverted, cpuFrame);
}

TEST(Capture, VisitingTheComposedFrame) {
  auto desktop = desktopWith({});
  Capture capture(64, 64, capture::PixelRect{0, 0, 64, 64}, nullptr, desktop);
  const ComposedFrame::Visitor count = [](const std::uint8_t*, std::int64_t, const capture::PixelRect&) {};
  EXPECT_EQ(captureFailureOf([&] { capture.visitComposedFrame({{0, 0, 8, 8}}, count); }), "No composed capture frame");
  capture.captureFrame();
  EXPECT_EQ(captureFailureOf([&] { capture.visitComposedFrame({{0, 0, 65, 8}}, count); }), "Invalid composed capture rectangle");
  EXPECT_EQ(captureFailureOf([&] { capture.visitComposedFrame({{4, 0, 4, 8}}, count); }), "Invalid composed capture rectangle");
  int calls = 0;
  capture.visitComposedFrame({{8, 8, 16, 16}}, [&](const std::uint8_t* p, std::int64_t pitch, const capture::PixelRect& r) {
    ++calls;
    EXPECT_EQ(pitch, 256);
    EXPECT_EQ(r, (capture::PixelRect{8, 8, 16, 16}));
    EXPECT_EQ(p[0], 0x40);
  });
  EXPECT_EQ(calls, 1);
}

TEST(VisitWithPatch, PiecesCoverEachRequestedPixelOnceAndThePatchWins) {
  // Two 16 x 16 surfaces side by side, each pixel holding its surface number; a drawn 8 x 8
  // patch across the seam holding 9.
  Bytes a(16 * 16 * 4, 1), b(16 * 16 * 4, 2);
  CursorPatch patch;
  FakeDesktop desktop;
  ASSERT_TRUE(patch.ensureSurface(8, 8, desktop));
  std::memset(patch.surface->bits, 9, static_cast<std::size_t>(patch.surface->width) * patch.surface->height * 4);
  patch.rect = capture::PixelRect{12, 4, 20, 12};
  patch.drawn = true;
  const std::vector<capture::SurfaceView> views = {{{0, 0, 16, 16}, a.data(), 64}, {{16, 0, 32, 16}, b.data(), 64}};
  const capture::PixelRect request{10, 2, 24, 14};
  std::map<std::pair<int, int>, int> seen;
  int pieces = 0;
  visitWithPatch(views, &patch, {request}, [&](const std::uint8_t* p, std::int64_t pitch, const capture::PixelRect& r) {
    ++pieces;
    for (int y = r.top; y < r.bottom; ++y) {
      for (int x = r.left; x < r.right; ++x) {
        ++seen[{x, y}];
        const std::uint8_t value = p[(y - r.top) * pitch + (x - r.left) * 4];
        const bool inPatch = x >= 12 && x < 20 && y >= 4 && y < 12;
        EXPECT_EQ(value, inPatch ? 9 : (x < 16 ? 1 : 2)) << x << "," << y;
      }
    }
  });
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(14 * 12));
  for (const auto& [where, times] : seen) EXPECT_EQ(times, 1);
  // Above, below and beside the patch on each surface (the patch reaches the seam, so each has
  // one side piece), then the patch itself.
  EXPECT_EQ(pieces, 3 + 3 + 1);
}

}  // namespace
}  // namespace host
