// libFuzzer target for the strict base64 of clipboard chunks.
// The first byte chooses the byte limit; the rest is the text. Every accepted text must be the
// one canonical encoding of what it decodes to, within the limit; every refusal must be one of
// the two texts.
// Fuzz sources: clipboard_codec.cpp json.cpp text.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "clipboard/redirect/clipboard_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limits[] = {1, 2, 3, 4, 5, 32768, 46080};
  const std::size_t maxBytes = limits[data[0] % 7];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::uint8_t> bytes;
  try {
    bytes = host::decodeClipboardBase64(text, maxBytes);
  } catch (const std::runtime_error& e) {
    const std::string_view what = e.what();
    if (what != host::kInvalidChunkSize && what != host::kNoncanonicalBase64) std::abort();
    return 0;
  }
  if (bytes.empty() || bytes.size() > maxBytes) std::abort();
  std::string again;
  host::appendBase64(again, bytes);
  if (again != text) std::abort();
  return 0;
}
