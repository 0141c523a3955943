/*
 * Runs the transform encoder directly, then the owning VideoEncoder with default tuning, on small
 * synthetic pictures. Both tests look for a first key frame that carries its parameter sets. Where
 * no encoder can be opened, they check that the error text holds a hexadecimal code.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "media/frame/media_frame.h"
#include "media/encode/mft_encoder.h"
#include "media/encode/video_encoder.h"
#include "media/encode/x264_encoder.h"

namespace host {
namespace {

// ntdll is loaded in every Windows process, and only Wine's exports this function.
bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Wine has no H.264 encoder transform; there the test only checks that opening fails cleanly.
TEST(MftEncoderWindows, EncodesKeyFramesWithParameterSetsOrFailsClearly) {
  // Declared before the encoder so that it is destroyed after it: the transform must be released
  // while COM is still up.
  MediaFoundationScope scope;
  std::unique_ptr<EncoderImplementation> encoder;
  try {
    encoder = makeMftEncoder(320, 240, 30, 1000000, EncoderTuning{});
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    // Checked before the skip, so the error text is tested under Wine too.
    EXPECT_NE(text.find(" (0x"), std::string::npos) << text;
    if (underWine()) GTEST_SKIP() << "Wine has no H.264 encoder transform: " << text;
    FAIL() << text;
  }
  std::vector<std::uint8_t> picture(320 * 240 * 3 / 2, 0x70);
  std::vector<Frame> frames;
  for (int i = 0; i < 10; ++i) {
    // Inverts one more luma byte each time, so no two successive pictures are equal; the last
    // index, 9000, is well inside the 76800 luma bytes.
    picture[static_cast<std::size_t>(i) * 1000] ^= 0xFF;
    encoder->encode(picture.data(), static_cast<std::uint64_t>(i) * 33333, frames);
  }
  // The transform may hold pictures back, so frames are counted on only after the drain.
  encoder->drain(frames);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames[0].keyFrame);
  const AccessUnitInfo info =
      inspectAnnexBAccessUnit(frames[0].bytes.data(), frames[0].bytes.size(), 4194240);
  EXPECT_TRUE(info.hasSps && info.hasPps && info.hasIdr);
  EXPECT_EQ(encoder->tuning().profile, 66);
}

// With the encoder settings at their defaults and no GPU encoder, the owner's software choice is
// x264 when the build carries it; the transform is the last fallback.
TEST(MftEncoderWindows, OwnerUsesX264OrReportsTheLastError) {
  MediaFoundationScope scope;
  if (!x264Available()) {
    try {
      VideoEncoder encoder(320, 240, 30, 1000000, EncoderTuning{}, 0);
      EXPECT_EQ(encoder.backendName(), "mft");
      EXPECT_EQ(encoder.softwareFallbackCode(), 2u) << "x264 is not in this build";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(" (0x"), std::string::npos) << e.what();
    }
    return;
  }
  VideoEncoder encoder(320, 240, 30, 1000000, EncoderTuning{}, 0);
  ASSERT_EQ(encoder.backendName(), "x264");
  EXPECT_EQ(encoder.softwareFallbackCode(), 0u);
  std::vector<Frame> frames;
  const VideoEncoder::Sink sink = [&](Frame&& f) { frames.push_back(std::move(f)); };
  std::vector<std::uint8_t> picture(320 * 240 * 3 / 2, 0x70);
  for (int i = 0; i < 10; ++i) {
    picture[static_cast<std::size_t>(i) * 1000] ^= 0xFF;
    encoder.encode(picture.data(), static_cast<std::uint64_t>(i) * 33333, sink);
  }
  // No drain is needed here: each encode call must have delivered its own frame.
  ASSERT_EQ(frames.size(), 10u) << "x264 runs with zero delay";
  EXPECT_TRUE(frames[0].keyFrame);
  const AccessUnitInfo info = inspectAnnexBAccessUnit(frames[0].bytes.data(), frames[0].bytes.size(), 4194240);
  EXPECT_TRUE(info.hasSps && info.hasPps && info.hasIdr);
  EXPECT_EQ(info.profileIdc, 66);
}

}  // namespace
}  // namespace host
