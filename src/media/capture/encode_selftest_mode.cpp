// The "--encode-selftest" / "--capture-selftest" mode entry.
#include <stdexcept>

#include "host/mode_entries.h"
#include "media/capture/encode_selftest.h"

namespace host {

std::uint32_t encodeSelfTest(const std::u16string& path, bool capture, std::uint32_t frames) {
  // The desktop source needs the screen capture, which this build does not carry yet.
  if (capture) throw std::runtime_error("--capture-selftest is not available in this build");
  return runEncodeSelfTest(std::filesystem::path(path), false, frames);
}

}  // namespace host
