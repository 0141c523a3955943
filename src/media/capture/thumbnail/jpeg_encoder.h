// JPEG encoding of a small BGRA picture: WIC on Windows, libjpeg-turbo's TurboJPEG on Linux
// (Debian's libturbojpeg0-dev).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace host {

// Takes width x height top-down BGRA pixels and a quality of 0 to 1; returns the JPEG bytes,
// empty on any failure. Never throws.
using JpegEncoder = std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& bgra, std::uint32_t width,
                                                            std::uint32_t height, float quality)>;

#ifdef _WIN32
// The WIC encoder: 24-bit BGR frames with the "ImageQuality" option. Needs COM on the thread.
std::vector<std::uint8_t> encodeJpegWic(const std::vector<std::uint8_t>& bgra, std::uint32_t width,
                                        std::uint32_t height, float quality);
#endif

// The build's encoder (encodeJpegWic on Windows). Needs COM started on the thread on Windows.
std::vector<std::uint8_t> encodeJpeg(const std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t height,
                                     float quality);

}  // namespace host
