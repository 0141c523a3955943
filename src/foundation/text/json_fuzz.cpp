// libFuzzer target for the control JSON parser. Besides crashes and hangs it checks that every
// accepted text writes back to text that parses to the same value, and that writing is stable;
// and that a text the lone-surrogate keeping reader takes, rewritten with those halves as bytes,
// is no longer and reads strictly as the keeping reader read it.
// Fuzz sources: json.cpp text.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=70000
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/text/json.h"

namespace {

void keptHalves(std::string_view text) {
  host::Json kept;
  try {
    kept = host::parseControlJsonKeepingLoneSurrogates(text);
  } catch (const std::runtime_error&) {
    return;
  }
  const std::string rewritten = host::jsonLoneSurrogatesAsBytes(text);
  if (rewritten.size() > text.size()) std::abort();
  if (!(host::parseControlJson(rewritten) == kept)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  keptHalves(text);
  host::Json value;
  try {
    value = host::parseControlJson(text);
  } catch (const std::runtime_error&) {
    return 0;  // every refusal must be a runtime_error; anything else escapes and is reported
  }
  const std::string exact = host::serializeJsonExact(&value);
  const std::string compact = host::serializeJson(&value);
  // Escapes written as \u00xx can make the text longer than the parser's bound.
  if (exact.size() <= host::kControlJsonMaxBytes) {
    const host::Json again = host::parseControlJson(exact);
    if (!(again == value)) std::abort();
    if (host::serializeJsonExact(&again) != exact) std::abort();
  }
  if (compact.size() <= host::kControlJsonMaxBytes) {
    const host::Json again = host::parseControlJson(compact);
    if (host::serializeJson(&again) != compact) std::abort();
  }
  host::wipeJsonStrings(&value);
  return 0;
}
