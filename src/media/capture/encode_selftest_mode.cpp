// The "--encode-selftest" / "--capture-selftest" mode entry.
#include "host/entry/mode_entries.h"
#include "media/capture/encode_selftest.h"

namespace host {

std::uint32_t encodeSelfTest(const std::u16string& path, bool capture, std::uint32_t frames) {
  return runEncodeSelfTest(std::filesystem::path(path), capture, frames);
}

}  // namespace host
