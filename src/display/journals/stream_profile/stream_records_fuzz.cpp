// libFuzzer target for the readers of the stream profile (with the payload, console binding,
// leases and scope it embeds) and of the topology baseline: texts a crash or another writer could
// leave. Besides crashes and hangs it checks that an accepted profile is its own canonical text,
// and that an accepted baseline is written back to a text read as the same record.
// Fuzz sources: stream_profile_record.cpp stream_profile_payload.cpp console_binding.cpp
// Fuzz sources: console_identity.cpp stream_profile_layout.cpp topology_baseline_record.cpp
// Fuzz sources: topology/topology_baseline.cpp path_fingerprints.cpp ccd_snapshot.cpp
// Fuzz sources: topology_plan_builder.cpp topology_verification.cpp
// Fuzz sources: display_lease.cpp recovery_scope.cpp journal_values.cpp display_readiness.cpp
// Fuzz sources: crypto/crypto.cpp crypto/linux/crypto_access.cpp json.cpp text.cpp
// Fuzz sources: hresult_check.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=61000
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/topology_baseline_record.h"

namespace {

void profile(std::string_view text) {
  host::NativeStreamProfileRecord record;
  try {
    record = host::parseNativeStreamProfile(text);
  } catch (const std::runtime_error&) {
    return;
  }
  if (host::nativeStreamProfileJson(record) != text) std::abort();
}

void baseline(std::string_view text) {
  host::NativeBaselineRecord record;
  try {
    record = host::parseNativeTopologyBaseline(text);
  } catch (const std::runtime_error&) {
    return;
  }
  const std::string written = host::nativeTopologyBaselineJson(record);
  if (host::nativeTopologyBaselineJson(host::parseNativeTopologyBaseline(written)) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  profile(text);
  baseline(text);
  return 0;
}
