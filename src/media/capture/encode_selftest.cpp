/*
 * Encodes a given number of drawn or captured pictures and records the result in three files that
 * describe the same stream. Pictures reach the encoder as NV12, and the frames it hands back, at
 * once or in the final drain, pass through one sink that writes both data files and the index
 * entry and advances the shared totals. The encoder and the capture are built before the files are
 * opened; the totals are checked after the flush.
 */
#include "media/capture/encode_selftest.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/capture/desktop/capture.h"
#include "media/encode/frame_nv12.h"

namespace host {

void drawSyntheticSelfTestFrame(std::uint32_t index, std::uint8_t* bgra) {
  for (std::int32_t y = 0; y < kSelfTestHeight; ++y) {
    std::uint8_t* row = bgra + static_cast<std::size_t>(y) * kSelfTestWidth * 4;
    for (std::int32_t x = 0; x < kSelfTestWidth; ++x) {
      std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
      p[0] = static_cast<std::uint8_t>((3 * index + static_cast<std::uint32_t>(x)) % 256);
      p[1] = static_cast<std::uint8_t>((2 * index + static_cast<std::uint32_t>(y)) % 256);
      // The three terms decide by parity: at frame 0 pixel (64, 0) gives 0 + 0 + 1, odd, so 230;
      // at frame 10 it gives 1 + 0 + 1, even, so 30.
      p[2] = ((index / 10 + static_cast<std::uint32_t>(y) / 64 +
               static_cast<std::uint32_t>(x) / 64) % 2) != 0
                 ? 230
                 : 30;
      p[3] = 255;
    }
  }
}

namespace {

std::filesystem::path withSuffix(const std::filesystem::path& path, const char* suffix) {
  std::filesystem::path result = path;
  result += suffix;
  return result;
}

}  // namespace

std::uint32_t runEncodeSelfTest(const std::filesystem::path& path, bool desktop,
                                std::uint32_t frameCount, EncoderBackends backends,
                                std::shared_ptr<DesktopPlatform> screen) {
  MediaFoundationScope mediaFoundation;
  VideoEncoder encoder(kSelfTestWidth, kSelfTestHeight, kSelfTestFps, kSelfTestBitrate,
                       EncoderTuning{}, 0, std::nullopt, nullptr, std::move(backends));
  std::unique_ptr<Capture> capture;
  if (desktop) {
    if (!screen) screen = platformDesktop();
    // Read before screen is moved into the capture. A capture that throws here leaves no output
    // behind, since no file is open yet.
    const auto [screenWidth, screenHeight] = screen->screenSize();
    capture = std::make_unique<Capture>(kSelfTestWidth, kSelfTestHeight,
                                        capture::PixelRect{0, 0, screenWidth, screenHeight}, nullptr,
                                        std::move(screen));
  }

  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  std::ofstream index(withSuffix(path, ".index.json"), std::ios::binary | std::ios::trunc);
  std::ofstream frames(withSuffix(path, ".frames"), std::ios::binary | std::ios::trunc);
  if (!stream || !index || !frames) throw std::runtime_error("Cannot open self-test output");
  index << "{\"width\":" << kSelfTestWidth << ",\"height\":" << kSelfTestHeight
        << ",\"fpsTarget\":" << kSelfTestFps << ",\"encoder\":\"" << encoder.backendName()
        << "\",\"source\":\"" << (desktop ? "desktop" : "synthetic") << "\",\"frames\":[";

  const std::size_t pixels = static_cast<std::size_t>(kSelfTestWidth) * kSelfTestHeight;
  std::vector<std::uint8_t> bgra(pixels * 4);
  // NV12 takes 1.5 bytes a pixel: 921600 luma bytes, then 460800 bytes of interleaved chroma.
  std::vector<std::uint8_t> nv12(pixels * 3 / 2);
  const auto start = std::chrono::steady_clock::now();

  std::uint64_t offset = 0;
  std::uint32_t written = 0;
  bool anyKey = false;
  const VideoEncoder::Sink sink = [&](Frame&& frame) {
    if (written > 0) index << ',';
    // offset is still the start of this frame; its length is added only after the entry is
    // written.
    index << "{\"offset\":" << offset << ",\"length\":" << frame.bytes.size()
          << ",\"ptsUs\":" << frame.timestamp << ",\"key\":" << (frame.keyFrame ? "true" : "false")
          << '}';
    const auto size = static_cast<std::uint32_t>(frame.bytes.size());
    const char* data = reinterpret_cast<const char*>(frame.bytes.data());
    stream.write(data, static_cast<std::streamsize>(frame.bytes.size()));
    // Lowest byte first whatever the machine's byte order: 0x00012345 is written as 45 23 01 00.
    const char prefix[4] = {static_cast<char>(size), static_cast<char>(size >> 8),
                            static_cast<char>(size >> 16), static_cast<char>(size >> 24)};
    frames.write(prefix, 4);
    frames.write(data, static_cast<std::streamsize>(frame.bytes.size()));
    offset += frame.bytes.size();
    anyKey = anyKey || frame.keyFrame;
    ++written;
  };

  for (std::uint32_t i = 0; i < frameCount; ++i) {
    const std::uint8_t* picture = nv12.data();
    if (capture) {
      picture = capture->captureFrame().data();
    } else {
      drawSyntheticSelfTestFrame(i, bgra.data());
      convertFrameToNv12(bgra.data(), kSelfTestWidth * 4, kSelfTestWidth, kSelfTestHeight,
                         nv12.data(), nv12.data() + pixels, kSelfTestWidth);
    }
    // Computed from i, not summed, so rounding does not build up: 0, 16666, 33333, 50000. The
    // 64-bit product keeps frame 4295 and later from overflowing.
    const std::uint64_t timestamp = static_cast<std::uint64_t>(i) * 1000000 / kSelfTestFps;
    encoder.encode(picture, timestamp, sink);
  }
  // The encoder may still hold frames after the last picture; they go through the same sink, so
  // offsets and counts carry on without a break.
  std::vector<Frame> drained;
  encoder.implementation().drain(drained);
  for (Frame& frame : drained) encoder.deliver(std::move(frame), sink);
  const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();

  index << "],\"elapsedMs\":" << elapsedMs << ",\"encodedFrames\":" << written
        << ",\"bytes\":" << offset << '}';
  stream.flush();
  frames.flush();
  index.flush();
  // A short write must not pass for a complete recording.
  if (!stream || !frames || !index) throw std::runtime_error("Cannot write self-test output");
  // Asking for zero frames also ends here, since no key frame was seen. The files stay on disk
  // when this throws.
  if (written != frameCount || !anyKey || offset == 0) {
    throw std::runtime_error("Encoder self-test produced an incomplete stream");
  }
  return written;
}

}  // namespace host
