// libFuzzer target for the reader of native-stream-viewport-commit.json: the three receipt kinds
// with the profile, leases, scope and (for a cancel) baseline texts they carry, up to the file's
// cap. Besides crashes and hangs it checks that an accepted receipt is its own canonical text.
// Fuzz sources: stream_viewport_receipts.cpp resize_requests.cpp launch_receipt.cpp stream_profile_evidence.cpp
// Fuzz sources: stream_profile_record.cpp stream_profile_payload.cpp console_binding.cpp
// Fuzz sources: console_identity.cpp stream_profile_layout.cpp topology_baseline_record.cpp
// Fuzz sources: topology/topology_baseline.cpp path_fingerprints.cpp ccd_snapshot.cpp
// Fuzz sources: topology_plan_builder.cpp topology_verification.cpp
// Fuzz sources: display_lease.cpp recovery_scope.cpp journal_values.cpp display_readiness.cpp
// Fuzz sources: crypto/crypto.cpp crypto/linux/crypto_access.cpp json.cpp text.cpp
// Fuzz sources: hresult_check.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=131073
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "display/journals/stream_profile/stream_viewport_receipts.h"

namespace {

std::string written(const host::NativeStreamViewportReceipt& receipt) {
    switch (receipt.index()) {
    case 0:
        return host::nativeStreamViewportCommitJson(std::get<0>(receipt));
    case 1:
        return host::nativeStreamTrackCommitJson(std::get<1>(receipt));
    default:
        return host::nativeStreamViewportCancelJson(std::get<2>(receipt));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    host::NativeStreamViewportReceipt receipt;
    try {
        receipt = host::parseViewportReceipt(text);
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (written(receipt) != text) std::abort();
    return 0;
}
