// libFuzzer target for the recovery journals of a stream profile that a crash, a full disk or
// another writer could leave in any state, and for the expired-console restore's messages
// between the service and its worker. The first byte chooses:
//   0  native-stream-reclaim.json        3  the worker's authority request (canonical only)
//   1  native-stream-retirement.json     4  the service's proof message (canonical only)
//   2  native-stream-expired-console.json 5  the worker's restore result, judged by the service
//   6  the reclaim intent the service hands the recovering worker (JSON)
// Every refusal must be a std::runtime_error; an accepted record must write back to a text read
// as the same record, and an accepted message must be its own canonical text.
// Fuzz sources: reclaim_record.cpp retirement_record.cpp expired_console_record.cpp
// Fuzz sources: expired_messages.cpp expired_authority_proof.cpp
// Fuzz sources: owner_identity.cpp runtime_record.cpp launch_receipt.cpp stream_profile_record.cpp
// Fuzz sources: stream_profile_payload.cpp stream_profile_evidence.cpp console_binding.cpp
// Fuzz sources: console_identity.cpp stream_profile_layout.cpp recovery_scope.cpp display_lease.cpp
// Fuzz sources: journal_values.cpp display_readiness.cpp foreign_binding.cpp
// Fuzz sources: crypto/crypto.cpp crypto/linux/crypto_access.cpp dpapi.cpp dpapi_linux.cpp json.cpp text.cpp
// Fuzz sources: writer_temps.cpp
// Fuzz sources: data_dir.cpp hresult_check.cpp linux_root.cpp windows_error.cpp
// Fuzz sources: ccd_snapshot.cpp
// Fuzz sources: data_dir_linux.cpp
// Fuzz options: -max_len=40000
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "display/recovery/expired/expired_console_record.h"
#include "display/recovery/expired/expired_messages.h"
#include "display/recovery/reclaim_record.h"
#include "display/recovery/retirement/retirement_record.h"
#include "foundation/text/json.h"

namespace {

using namespace host;

const std::string kOperation(64, '9');

// The body once more after a write and a read: the same text.
template <typename Parse, typename Write>
void roundTrip(std::string_view text, Parse parse, Write write) {
    std::string written;
    try {
        written = write(parse(text));
    } catch (const std::runtime_error&) {
        return;
    }
    if (write(parse(written)) != written) std::abort();
}

void reclaim(std::string_view text) {
    NativeStreamReclaimRecord record;
    try {
        record = parseNativeStreamReclaim(text);
    } catch (const std::runtime_error&) {
        return;
    }
    if (!(parseNativeStreamReclaim(nativeStreamReclaimJson(record)) == record)) std::abort();
}

void authority(const std::string& text) {
    NativeStreamExpiredAuthorityMessage message;
    try {
        message = parseExpiredAuthorityRequest(text);
    } catch (const std::runtime_error&) {
        return;
    }
    if (expiredAuthorityRequestJson(message) != text) std::abort();
}

void proof(const std::string& text) {
    NativeStreamExpiredProofMessage message;
    try {
        message = parseExpiredProofMessage(text);
    } catch (const std::runtime_error&) {
        return;
    }
    if (expiredProofMessageJson(message) != text) std::abort();
}

void verdict(std::string_view text) {
    Json frame;
    try {
        frame = parseControlJson(text);
    } catch (const std::runtime_error&) {
        return;
    }
    ExpiredRestoreVerdict v;
    try {
        v = judgeExpiredRestoreFrame(frame, "stream-1", kOperation);
    } catch (const std::runtime_error&) {
        return;
    }
    // A success names a digest and no outcome; a failure an outcome and no digest.
    if (v.outcome && !v.markerSha256.empty()) std::abort();
    if (!v.markerSha256.empty() && v.markerSha256.size() != 64) std::abort();
}

void intent(std::string_view text) {
    Json value;
    try {
        value = parseControlJson(text);
    } catch (const std::runtime_error&) {
        return;
    }
    NativeStreamReclaimIntent read;
    try {
        read = parseReclaimIntent(value);
    } catch (const std::runtime_error&) {
        return;
    }
    if (!(parseReclaimIntent(parseControlJson(reclaimIntentJson(read))) == read)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 7) {
        case 0: reclaim(text); break;
        case 1:
            roundTrip(text, [](std::string_view t) { return parseNativeStreamRetirement(t); },
                      [](const NativeStreamRetirementRecord& r) { return nativeStreamRetirementJson(r); });
            break;
        case 2:
            roundTrip(text, [](std::string_view t) { return parseNativeStreamExpiredConsole(t); },
                      [](const NativeStreamExpiredConsoleRecord& r) { return nativeStreamExpiredConsoleJson(r); });
            break;
        case 3: authority(text); break;
        case 4: proof(text); break;
        case 5: verdict(text); break;
        default: intent(text); break;
    }
    return 0;
}
