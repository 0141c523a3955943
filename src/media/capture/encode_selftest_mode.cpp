// The "--encode-selftest" / "--capture-selftest" and "--thumbnail-capture" mode entries.
#include "media/capture/capture_modes.h"
#include "media/capture/encode_selftest.h"
#include "media/capture/thumbnail/thumbnail.h"

namespace host {

std::uint32_t encodeSelfTest(const std::u16string& path, bool capture, std::uint32_t frames) {
  return runEncodeSelfTest(std::filesystem::path(path), capture, frames);
}

int thumbnailCaptureHelper() { return runThumbnailCapture(); }

}  // namespace host
