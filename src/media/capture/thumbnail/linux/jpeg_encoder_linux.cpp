#include <turbojpeg.h>

#include <cmath>

#include "media/capture/thumbnail/jpeg_encoder.h"

namespace host {

std::vector<std::uint8_t> encodeJpeg(const std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t height,
                                     float quality) {
  if (width == 0 || height == 0 || bgra.size() != static_cast<std::size_t>(width) * height * 4) return {};
  if (!(quality >= 0.0f && quality <= 1.0f)) return {};
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return {};
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // WIC's "ImageQuality" 0..1 as libjpeg's 1..100 scale.
  const int level = std::max(1, static_cast<int>(std::lround(quality * 100.0f)));
  std::vector<std::uint8_t> result;
  if (tjCompress2(handle, bgra.data(), static_cast<int>(width), static_cast<int>(width * 4), static_cast<int>(height),
                  TJPF_BGRX, &jpeg, &size, TJSAMP_420, level, 0) == 0 &&
      jpeg != nullptr) {
    result.assign(jpeg, jpeg + size);
  }
  if (jpeg != nullptr) tjFree(jpeg);
  tjDestroy(handle);
  return result;
}

}  // namespace host
