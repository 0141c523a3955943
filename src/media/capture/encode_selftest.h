// The encoder self-test: encodes frames at 1280 x 720 and 60 fps through the same VideoEncoder
// that streams use and writes PATH (the Annex B stream), PATH.frames (each frame behind its
// 32-bit little-endian length) and PATH.index.json, so that an outside decoder can check them.
#pragma once

#include <cstdint>
#include <filesystem>

#include "media/capture/desktop/capture_platform.h"
#include "media/encode/video_encoder.h"

namespace host {

inline constexpr std::int32_t kSelfTestWidth = 1280;
inline constexpr std::int32_t kSelfTestHeight = 720;
inline constexpr std::int32_t kSelfTestFps = 60;
inline constexpr std::int32_t kSelfTestBitrate = 6000000;

// Frame i of the synthetic picture into a 1280 x 720 BGRA buffer: blue (3i + x) mod 256, green
// (2i + y) mod 256, red 230 on the odd squares of a 64-pixel checkerboard that flips every 10
// frames, 30 elsewhere.
void drawSyntheticSelfTestFrame(std::uint32_t index, std::uint8_t* bgra);

// Returns the number of frames written. Throws "Cannot open self-test output" when an output
// file cannot be opened (before anything is encoded), "Encoder self-test produced an
// incomplete stream" when fewer frames came out than asked for, none was a key frame or no
// byte was written, and the encoder's and the capture's own errors. desktop: the pictures are
// the primary screen (0, 0, SM_CXSCREEN, SM_CYSCREEN) captured at 1280 x 720 from screen
// (the build's desktop when none is given).
std::uint32_t runEncodeSelfTest(const std::filesystem::path& path, bool desktop,
                                std::uint32_t frameCount,
                                EncoderBackends backends = platformEncoderBackends(),
                                std::shared_ptr<DesktopPlatform> screen = nullptr);

}  // namespace host
