// libFuzzer target for the service's reading of the thumbnail helper's answer line: the input is
// what a helper printed. Besides crashes and hangs it checks that a captured shot keeps the
// bounds the reader promises (size, picture bytes and markers) and that anything else carries
// no picture.
// Fuzz sources: thumbnail_reply.cpp json.cpp text.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=70000
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/capture/thumbnail/thumbnail_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const host::ThumbnailShot shot = host::readThumbnailAnswer(line);
  if (shot.state == host::kThumbnailCaptured) {
    if (shot.width < 1 || shot.width > 480 || shot.height < 1 || shot.height > 270) std::abort();
    if (!host::isAcceptableThumbnailJpeg(shot.jpeg)) std::abort();
  } else {
    if (!shot.jpeg.empty() || shot.width != 0 || shot.height != 0) std::abort();
    if (shot.state < 0 || shot.state > 3) std::abort();
  }
  return 0;
}
