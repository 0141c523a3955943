// libFuzzer target for the bitmap reader behind the clipboard images (CF_DIB / CF_DIBV5 headers,
// masks, colour tables and rows), encoding through libpng as the Linux build does.
// Every refusal must be one of the image reasons; every accepted bitmap must give a PNG whose
// header carries the bitmap's size and which decodes again.
// Fuzz sources: images.cpp png_codec_linux.cpp
// Fuzz options: -max_len=4096
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "clipboard/model/formats/images.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
  if (host::clipboard::pngToBgra(image.png, width, height).size() != std::size_t{width} * height * 4) std::abort();
  return 0;
}
