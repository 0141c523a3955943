// The "--thumbnail-capture" helper: run in the user's session, it scales the screen down to at
// most 480 x 270 pixels in one halftoning stretch, decides whether the picture is blank,
// encodes it as JPEG within 40000 bytes and prints one JSON line ("thumbnail-capture-v1").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media/capture/desktop/capture_platform.h"
#include "media/capture/thumbnail/jpeg_encoder.h"

namespace host {

// The picture size for a W x H screen: scale min(1, 480 / W, 270 / H), rounded, at least 1.
std::pair<std::uint32_t, std::uint32_t> thumbnailSize(std::int32_t screenWidth, std::int32_t screenHeight);

// Every pixel has blue, green and red at most 12.
bool isBlankThumbnail(const std::vector<std::uint8_t>& bgra);

// The answer for a grabbed picture: {"state":"failed"} for a bad size, {"state":"blank"}, or the
// JPEG at quality 0.72, 0.55, 0.4 or 0.28 (the first that is 4..40000 bytes from FF D8 to
// FF D9) as {"state":"captured","width":W,"height":H,"jpeg":"<Base64>"}; "failed" when none is.
std::string thumbnailJpegJson(const std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t height,
                              const JpegEncoder& encode);

struct ThumbnailCaptureAccess {
  // The input desktop can be opened and is named "Default" (not the lock or sign-in screen).
  std::function<bool()> isDefaultInputDesktop;
  std::function<std::shared_ptr<DesktopPlatform>()> desktop;
  JpegEncoder encode;
};

// {"state":"locked"} off the default desktop (also when it changed during the grab),
// {"state":"failed"} for a screen outside 16..16384 or a failed grab, else thumbnailJpegJson.
// Throws only for failures of the platform's own calls.
std::string thumbnailCaptureJson(const ThumbnailCaptureAccess& access);

struct ThumbnailHelperAccess {
  std::function<bool()> hasStandardOutput;
  std::function<void()> lowerPriority;  // BELOW_NORMAL_PRIORITY_CLASS
  // COM for the thread (its HRESULT) and its end after a successful start; may be empty.
  std::function<std::int32_t()> comStart;
  std::function<void()> comEnd;
  // One write of the whole text; true when every byte was written.
  std::function<bool(const std::string& text)> writeStandardOutput;
  ThumbnailCaptureAccess capture;
};

ThumbnailHelperAccess platformThumbnailHelperAccess();

// The helper mode: 2 without a standard output, 0 when the line was written, 1 otherwise. Every
// capture failure is {"state":"failed"} with exit code 0.
int runThumbnailCapture(const ThumbnailHelperAccess& access);
int runThumbnailCapture();

}  // namespace host
