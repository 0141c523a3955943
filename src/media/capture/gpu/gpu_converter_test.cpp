#include "media/capture/gpu/gpu_converter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>

#include "media/capture/desktop/capture_fakes_testing.h"
#include "media/encode/frame_nv12.h"
#include "media/capture/gpu/emulated_converter_device.h"

namespace host {
namespace {

using Bytes = std::vector<std::uint8_t>;
using gpucapture::EmulatedConverterDevice;
using gpucapture::EmulatedTexture;

EmulatedTexture randomTexture(std::int32_t w, std::int32_t h, std::mt19937& random) {
  EmulatedTexture t{w, h, Bytes(static_cast<std::size_t>(w) * h * 4)};
  for (auto& b : t.bytes) b = static_cast<std::uint8_t>(random());
  return t;
}

// The whole frame of several monitors, composed on the CPU.
Bytes composeOnCpu(std::int32_t width, std::int32_t height, const std::vector<capture::PixelRect>& rects,
                   const std::vector<EmulatedTexture>& frames) {
  Bytes whole(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < rects.size(); ++i) {
    for (std::int32_t y = 0; y < rects[i].height(); ++y) {
      std::memcpy(&whole[(static_cast<std::size_t>(rects[i].top + y) * width + rects[i].left) * 4],
                  &frames[i].bytes[static_cast<std::size_t>(y) * rects[i].width() * 4],
                  static_cast<std::size_t>(rects[i].width()) * 4);
    }
  }
  return whole;
}

Bytes nv12With(BgraRowPairConverter converter, const Bytes& bgra, std::int32_t w, std::int32_t h) {
  Bytes nv12(static_cast<std::size_t>(w) * h * 3 / 2);
  convertFrameToNv12(bgra.data(), w * 4, w, h, nv12.data(), nv12.data() + static_cast<std::size_t>(w) * h, w, converter);
  return nv12;
}

std::unique_ptr<gpucapture::Converter> makeConverter(std::int32_t w, std::int32_t h,
                                                     const std::vector<capture::PixelRect>& rects,
                                                     EmulatedConverterDevice** device = nullptr) {
  auto d = std::make_unique<EmulatedConverterDevice>();
  if (device != nullptr) *device = d.get();
  return gpucapture::create(std::move(d), w, h, rects);
}

TEST(GpuConverter, EmulatedShadersEqualTheCpuConverterOnRandomFrames) {
  std::mt19937 random(15);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // One to three monitors of random even sizes, side by side, then maybe one below.
    const int count = 1 + static_cast<int>(random() % 3);
    std::vector<capture::PixelRect> rects;
    std::int32_t x = 0, width = 0, height = 0;
    for (int i = 0; i < count; ++i) {
      const std::int32_t w = 2 * (1 + static_cast<std::int32_t>(random() % 40));
      const std::int32_t h = 2 * (1 + static_cast<std::int32_t>(random() % 30));
      rects.push_back({x, 0, x + w, h});
      x += w;
      width = x;
      height = std::max(height, h);
    }
    for (auto& r : rects) r.bottom = height;  // monitors of one row share its height
    std::vector<EmulatedTexture> frames;
    for (const auto& r : rects) frames.push_back(randomTexture(r.width(), r.height(), random));
    auto converter = makeConverter(width, height, rects);
    for (std::size_t i = 0; i < frames.size(); ++i) gpucapture::copyMonitorFrame(*converter, i, &frames[i]);
    EXPECT_TRUE(gpucapture::convert(*converter, nullptr));
    Bytes gpu(static_cast<std::size_t>(width) * height * 3 / 2);
    gpucapture::readback(*converter, gpu);
    const Bytes whole = composeOnCpu(width, height, rects, frames);
    EXPECT_EQ(gpu, nv12With(&convertBgraRowPair, whole, width, height));
    if (cpuSupportsAvx2Kernel()) {
      EXPECT_EQ(gpu, nv12With(&convertBgraRowPairAvx2, whole, width, height));
    }
  }
}

TEST(GpuConverter, CreationRefusals) {
  struct Case {
    const char* name;
    std::int32_t w, h;
    std::vector<capture::PixelRect> rects;
    bool renderable;
    std::int32_t code;
    const char* text;
  };
  const std::vector<capture::PixelRect> seventeen(17, capture::PixelRect{0, 0, 2, 2});
  const Case cases[] = {
      {"odd width", 63, 32, {{0, 0, 62, 32}}, true, 4, "Invalid GPU capture frame"},
      {"17 monitors", 64, 32, seventeen, true, 4, "Invalid GPU capture frame"},
      {"no monitor", 64, 32, {}, true, 4, "Invalid GPU capture frame"},
      {"odd edge", 64, 32, {{1, 0, 64, 32}}, true, 4, "Invalid GPU capture surface"},
      {"outside", 64, 32, {{0, 0, 66, 32}}, true, 4, "Invalid GPU capture surface"},
      {"no NV12 render target", 64, 32, {{0, 0, 64, 32}}, false, 3, "NV12 render targets unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = std::make_unique<EmulatedConverterDevice>();
    device->nv12Renderable = c.renderable;
    try {
      gpucapture::create(std::move(device), c.w, c.h, c.rects);
      ADD_FAILURE() << "created";
    } catch (const gpucapture::GpuFailure& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  EXPECT_THROW(gpucapture::create(static_cast<GraphicsDevice*>(nullptr), 64, 32, {{0, 0, 64, 32}}), gpucapture::GpuFailure);
}

TEST(GpuConverter, RedrawsOnlyWhatChanged) {
  std::mt19937 random(3);
  const std::vector<capture::PixelRect> rects = {{0, 0, 32, 16}, {32, 0, 64, 16}};
  EmulatedConverterDevice* device = nullptr;
  auto converter = makeConverter(64, 16, rects, &device);
  EmulatedTexture a = randomTexture(32, 16, random), b = randomTexture(32, 16, random);
  gpucapture::copyMonitorFrame(*converter, 0, &a);
  try {
    gpucapture::convert(*converter, nullptr);
    ADD_FAILURE() << "converted without every frame";
  } catch (const gpucapture::GpuFailure& e) {
    EXPECT_EQ(e.code, 9);
    EXPECT_STREQ(e.what(), "GPU capture surface has no frame");
  }
  gpucapture::copyMonitorFrame(*converter, 1, &b);
  EXPECT_TRUE(gpucapture::convert(*converter, nullptr));
  device->draws.clear();
  // A new frame of monitor 1 only.
  EmulatedTexture b2 = randomTexture(32, 16, random);
  gpucapture::copyMonitorFrame(*converter, 1, &b2);
  EXPECT_TRUE(gpucapture::convert(*converter, nullptr));
  ASSERT_EQ(device->draws.size(), 1u);
  EXPECT_EQ(device->draws[0].monitor, 1u);

  // The same overlay twice without new frames: drawn, then nothing to do.
  gpucapture::CursorOverlay overlay{{28, 4, 36, 8}, Bytes(8 * 4 * 4, 0), Bytes(8 * 4 * 4, 255)};
  device->draws.clear();
  EXPECT_TRUE(gpucapture::convert(*converter, &overlay));
  EXPECT_EQ(device->draws.size(), 2u);  // the part over each monitor
  device->draws.clear();
  EXPECT_FALSE(gpucapture::convert(*converter, &overlay));
  EXPECT_TRUE(device->draws.empty());
  // Moving it wholly onto monitor 1 erases it on both, then draws it on monitor 1 only.
  overlay.rect = {40, 4, 48, 8};
  EXPECT_TRUE(gpucapture::convert(*converter, &overlay));
  ASSERT_EQ(device->draws.size(), 3u);
  EXPECT_EQ(device->draws[0].monitor, 0u);
  EXPECT_FALSE(device->draws[0].overlay);
  EXPECT_EQ(device->draws[1].monitor, 1u);
  EXPECT_FALSE(device->draws[1].overlay);
  EXPECT_EQ(device->draws[2].monitor, 1u);
  EXPECT_TRUE(device->draws[2].overlay);
  EXPECT_EQ(device->draws[2].region, (capture::PixelRect{40, 4, 48, 8}));

  // The overlay's pixels where the cursor is transparent (black 0, white 255) leave the picture
  // as it is: the output equals the CPU conversion of the monitors alone.
  Bytes gpu(64 * 16 * 3 / 2);
  gpucapture::readback(*converter, gpu);
  EXPECT_EQ(gpu, nv12With(&convertBgraRowPair, composeOnCpu(64, 16, rects, {a, b2}), 64, 16));

  gpucapture::CursorOverlay odd{{1, 4, 9, 8}, Bytes(8 * 4 * 4), Bytes(8 * 4 * 4)};
  try {
    gpucapture::convert(*converter, &odd);
    ADD_FAILURE() << "accepted";
  } catch (const gpucapture::GpuFailure& e) {
    EXPECT_EQ(e.code, 8);
  }
  Bytes small(64 * 16 * 3 / 2 - 1);
  EXPECT_THROW(gpucapture::readback(*converter, small), std::logic_error);
  EXPECT_THROW(gpucapture::copyMonitorFrame(*converter, 2, &a), std::logic_error);
  EXPECT_THROW(gpucapture::copyMonitorFrame(*converter, 0, nullptr), std::logic_error);
}

testing::FakeCursor paintedBy(std::function<void(std::uint8_t*)> paint) {
  testing::FakeCursor c;
  c.paint = std::move(paint);
  return c;
}

TEST(CursorOverlay, RepresentabilityOfCursorKinds) {
  testing::FakeDesktop desktop;
  struct Case {
    const char* name;
    std::function<void(std::uint8_t*)> paint;
    bool representable;
  };
  const Case cases[] = {
      {"opaque arrow", [](std::uint8_t* p) { p[0] = p[1] = p[2] = 255; }, true},
      {"half transparent",
       [](std::uint8_t* p) {
         for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((200 * 128 + p[c] * 127 + 127) / 255);
       },
       true},
      {"inverting", [](std::uint8_t* p) { for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(255 - p[c]); }, true},
      // 128 over black and 127 over white, but 213 over 85.
      {"exclusive or with 0x80", [](std::uint8_t* p) { for (int c = 0; c < 3; ++c) p[c] ^= 0x80; }, false},
  };
  CursorHandle handle = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.cursors[++handle] = paintedBy(c.paint);
    gpucapture::OverlayScratch scratch;
    const CursorDraw draw{handle, 10, 11, 32, 32, true};
    if (c.representable) {
      const gpucapture::CursorOverlay* overlay = gpucapture::prepareCursorOverlay(scratch, draw, 128, 64, desktop);
      ASSERT_NE(overlay, nullptr);
      EXPECT_EQ(overlay->rect, (capture::PixelRect{10, 10, 42, 44}));
      EXPECT_EQ(overlay->black.size(), 32u * 34u * 4u);
      EXPECT_EQ(overlay->black[0], 0);  // the row above the cursor: the background shows
      EXPECT_EQ(overlay->white[0], 255);
    } else {
      try {
        gpucapture::prepareCursorOverlay(scratch, draw, 128, 64, desktop);
        ADD_FAILURE() << "accepted";
      } catch (const gpucapture::CursorUnrepresentable& e) {
        EXPECT_STREQ(e.what(), "cursor_not_affine");
      }
    }
  }
  // Outside the frame: nothing to draw.
  gpucapture::OverlayScratch scratch;
  EXPECT_EQ(gpucapture::prepareCursorOverlay(scratch, CursorDraw{101, 200, 0, 32, 32, true}, 128, 64, desktop), nullptr);
}

TEST(CursorOverlay, KnownGoodCursorsRenderTwiceClippedOnesAreTestedEveryFrame) {
  testing::FakeDesktop desktop;
  desktop.cursors[1] = paintedBy([](std::uint8_t* p) { p[0] = p[1] = p[2] = 9; });
  const auto renders = [&](gpucapture::OverlayScratch& scratch, const CursorDraw& draw) {
    desktop.iconDraws.clear();
    gpucapture::prepareCursorOverlay(scratch, draw, 128, 64, desktop);
    return desktop.iconDraws.size();
  };
  gpucapture::OverlayScratch scratch;
  EXPECT_EQ(renders(scratch, CursorDraw{1, 10, 10, 32, 32, true}), 4u);
  EXPECT_EQ(renders(scratch, CursorDraw{1, 20, 10, 32, 32, true}), 2u);
  // Partly outside the frame: clipped to even edges, and not remembered as good, so tested
  // again each time.
  gpucapture::OverlayScratch clipped;
  EXPECT_EQ(renders(clipped, CursorDraw{1, -5, 10, 32, 32, true}), 4u);
  EXPECT_EQ(clipped.overlay.rect, (capture::PixelRect{0, 10, 28, 42}));
  EXPECT_EQ(renders(clipped, CursorDraw{1, -5, 10, 32, 32, true}), 4u);
  // A surface that cannot be made refuses the overlay.
  gpucapture::OverlayScratch fresh;
  desktop.surfaceFailuresLeft = 1;
  EXPECT_THROW(gpucapture::prepareCursorOverlay(fresh, CursorDraw{1, 10, 10, 32, 32, true}, 128, 64, desktop),
               gpucapture::CursorUnrepresentable);
}

}  // namespace
}  // namespace host
