// libFuzzer target for the readers of the native display journals that a crash, a full disk or
// another writer could leave in any state: the runtime record and the launch receipt, with the
// lease and scope they embed. Besides crashes and hangs it checks that what a reader accepts is
// written back to a text the reader accepts as the same record (and, for the launch receipt,
// the very same bytes).
// Fuzz sources: runtime_record.cpp launch_receipt.cpp display_lease.cpp recovery_scope.cpp
// Fuzz sources: journal_values.cpp display_readiness.cpp json.cpp text.cpp foreign_binding.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=9000
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/runtime_record.h"
#include "foundation/text/json.h"

namespace {

void runtime(std::string_view text) {
  host::NativeDisplayRuntimeRecord record;
  try {
    record = host::parseNativeDisplayRuntime(text);
  } catch (const std::runtime_error&) {
    return;
  }
  const std::string written = host::nativeDisplayRuntimeJson(record);
  if (!(host::parseNativeDisplayRuntime(written) == record)) std::abort();
}

void launch(std::string_view text) {
  host::NativeStreamLaunchReceipt receipt;
  try {
    receipt = host::parseNativeStreamLaunch(text);
  } catch (const std::runtime_error&) {
    return;
  }
  if (host::nativeStreamLaunchJson(receipt) != text) std::abort();
}

void nested(std::string_view text) {
  host::Json value;
  try {
    value = host::parseControlJson(text);
  } catch (const std::runtime_error&) {
    return;
  }
  for (const char* name : {"entry", "scope"}) {
    const host::Json& member = host::jsonMember(&value, name);
    try {
      if (name[0] == 'e') {
        const host::NativeDisplayLease lease = host::parseNativeDisplayLease(member);
        if (!(host::parseNativeDisplayLease(host::parseControlJson(host::nativeDisplayLeaseJson(lease))) == lease))
          std::abort();
      } else {
        const host::NativeRecoveryScope scope = host::parseRecoveryScope(member);
        if (!(host::parseRecoveryScope(host::parseControlJson(host::recoveryScopeJson(scope))) == scope)) std::abort();
      }
    } catch (const std::runtime_error&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  runtime(text);
  launch(text);
  nested(text);
  return 0;
}
