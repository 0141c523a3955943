// libFuzzer target for the service's reader of the worker's "worker.encoder.usage" (the worker
// runs with the user's token, so its texts are outside input to the service). Besides crashes
// and hangs it checks that an accepted report writes back to the same text it reads as.
// Fuzz sources: encoder_usage.cpp encoder_info.cpp media/encode/encoder.cpp json.cpp text.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=70000
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/text/json.h"
#include "media/encode/encoder_usage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  host::Json value;
  try {
    value = host::parseControlJson(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::runtime_error&) {
    return 0;
  }
  const std::optional<host::WorkerEncoderUsage> usage = host::parseWorkerEncoderUsage(value);
  if (!usage) return 0;
  const std::string text = host::workerEncoderUsageJson(*usage);
  if (text.empty()) std::abort();
  const std::optional<host::WorkerEncoderUsage> again = host::parseWorkerEncoderUsage(host::parseControlJson(text));
  if (!again || host::workerEncoderUsageJson(*again) != text) std::abort();
  return 0;
}
