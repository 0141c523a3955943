#include "media/capture/thumbnail/thumbnail.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "foundation/text/text.h"
#include "media/capture/thumbnail/thumbnail_reply.h"

namespace host {
namespace {

constexpr char kFailed[] = "{\"state\":\"failed\"}";
constexpr char kLocked[] = "{\"state\":\"locked\"}";
constexpr char kBlank[] = "{\"state\":\"blank\"}";

}  // namespace

std::pair<std::uint32_t, std::uint32_t> thumbnailSize(std::int32_t screenWidth, std::int32_t screenHeight) {
  const double w = screenWidth;
  const double h = screenHeight;
  const double s = std::min({1.0, static_cast<double>(kThumbnailMaxWidth) / w, static_cast<double>(kThumbnailMaxHeight) / h});
  const auto width = static_cast<std::uint32_t>(std::max<long>(1, std::lround(s * w)));
  const auto height = static_cast<std::uint32_t>(std::max<long>(1, std::lround(s * h)));
  return {width, height};
}

bool isBlankThumbnail(const std::vector<std::uint8_t>& bgra) {
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
    if (bgra[i] > 12 || bgra[i + 1] > 12 || bgra[i + 2] > 12) return false;
  }
  return true;
}

std::string thumbnailJpegJson(const std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t height,
                              const JpegEncoder& encode) {
  if (width < 1 || width > kThumbnailMaxWidth || height < 1 || height > kThumbnailMaxHeight ||
      bgra.size() != static_cast<std::size_t>(width) * height * 4)
    return kFailed;
  if (isBlankThumbnail(bgra)) return kBlank;
  for (const float quality : {0.72f, 0.55f, 0.4f, 0.28f}) {
    const std::vector<std::uint8_t> jpeg = encode(bgra, width, height, quality);
    if (!isAcceptableThumbnailJpeg(jpeg)) continue;
    const std::string base64 = encodeBase64(std::span<const std::uint8_t>(jpeg));
    if (base64.empty()) return kFailed;
    return "{\"state\":\"captured\",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
           ",\"jpeg\":\"" + base64 + "\"}";
  }
  return kFailed;
}

std::string thumbnailCaptureJson(const ThumbnailCaptureAccess& access) {
  if (!access.isDefaultInputDesktop()) return kLocked;
  std::shared_ptr<DesktopPlatform> desktop = access.desktop();
  const auto [screenWidth, screenHeight] = desktop->screenSize();
  if (screenWidth < 16 || screenWidth > 16384 || screenHeight < 16 || screenHeight > 16384) return kFailed;
  const auto [width, height] = thumbnailSize(screenWidth, screenHeight);
  std::unique_ptr<DrawSurface> surface = desktop->createSurface(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
  if (!surface || surface->bits == nullptr) return kFailed;
  surface->setBrushOrigin(0, 0);
  const bool stretched = desktop->stretchFromScreen(*surface, capture::PixelRect{0, 0, screenWidth, screenHeight});
  desktop->flush();
  std::vector<std::uint8_t> pixels(surface->bits, surface->bits + static_cast<std::size_t>(width) * height * 4);
  surface.reset();
  if (!stretched) return kFailed;
  if (!access.isDefaultInputDesktop()) return kLocked;
  return thumbnailJpegJson(pixels, width, height, access.encode);
}

int runThumbnailCapture(const ThumbnailHelperAccess& access) {
  try {
    if (!access.hasStandardOutput()) return 2;
    if (access.lowerPriority) access.lowerPriority();
    const bool com = access.comStart && access.comStart() >= 0;
    std::string text;
    try {
      text = thumbnailCaptureJson(access.capture);
    } catch (...) {
      text = kFailed;
    }
    if (com && access.comEnd) access.comEnd();
    text += '\n';
    return access.writeStandardOutput(text) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

int runThumbnailCapture() { return runThumbnailCapture(platformThumbnailHelperAccess()); }

}  // namespace host
