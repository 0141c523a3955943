// libFuzzer target for the bitmap reader behind the clipboard images (CF_DIB / CF_DIBV5 headers,
// masks, colour tables and rows), encoding through libpng as the Linux build does.
// Every refusal must be one of the image reasons; every accepted bitmap must give a PNG whose
// header carries the bitmap's size and which decodes again, whole, row by row and bottom-up.
// The input read as a PNG must pass or fail the row-by-row check with an image reason.
// Fuzz sources: images.cpp png_codec_linux.cpp
// Fuzz options: -max_len=4096
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "clipboard/model/formats/images.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    host::clipboard::checkPngDecodes(std::span(data, size), 1, 1);
  } catch (const std::runtime_error& e) {
    if (std::string_view(e.what()) != "clipboard_image_invalid") std::abort();
  }
  host::clipboard::PngImage image;
  try {
    image = host::clipboard::dibToPng(data, size);
  } catch (const std::runtime_error& e) {
    const std::string_view what = e.what();
    if (what != "clipboard_image_invalid" && what != "clipboard_image_too_large" && what != "clipboard_lock_failed")
      std::abort();
    return 0;
  }
  std::uint32_t width = 0, height = 0;
  if (!host::clipboard::pngSize(image.png, width, height) || width != image.width || height != image.height)
    std::abort();
  const std::vector<std::uint8_t> pixels = host::clipboard::pngToBgra(image.png, width, height);
  if (pixels.size() != std::size_t{width} * height * 4) std::abort();
  host::clipboard::checkPngImage(image.png, width, height);
  std::vector<std::uint8_t> block(host::clipboard::dibV5Bytes(width, height));
  host::clipboard::pngToDibV5(image.png, width, height, block.data());
  const std::size_t row = std::size_t{width} * 4;
  for (std::uint32_t r = 0; r < height; ++r)
    if (std::memcmp(block.data() + 124 + std::size_t{height - 1 - r} * row, pixels.data() + r * row, row) != 0) std::abort();
  return 0;
}
