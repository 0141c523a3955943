// libFuzzer target for a fresh console worker's "worker.profile.retirement.observed", which the
// service reads before it retires a stream profile without restoring it: the worker runs with the
// user's token, so its answer is outside input. The first byte chooses the receipt: bit 0 says
// whether the console expired, bits 1-7 how many 25 ms steps after the observation's own tick it
// arrives; the rest is the answer, read against the profile fixture and its nonce.
//   - parseRetirementObserved refuses with a runtime error only ("native_stream_journal_invalid",
//     or what the scope's, console's or paths' own reader says of them); an answer it takes
//     passes the rule set at the receipt and writes back (retirementObservedJson) to a text that
//     it takes again as the same observation;
//   - the rule set itself (checkRetirementObservation) never throws, over the parts of any answer
//     that read, and a refusal names one of its reasons.
// Fuzz sources: bridge_recovery.cpp retirement_observation.cpp recovery_scope.cpp console_binding.cpp
// Fuzz sources: console_identity.cpp path_fingerprints.cpp ccd_snapshot.cpp topology_baseline_record.cpp
// Fuzz sources: stream_profile_record.cpp stream_profile_payload.cpp stream_profile_layout.cpp
// Fuzz sources: display_lease.cpp journal_values.cpp display_readiness.cpp foreign_binding.cpp
// Fuzz sources: launch_receipt.cpp crypto/crypto.cpp crypto/linux/crypto_access.cpp json.cpp text.cpp
// Fuzz sources: ccd_testing.cpp
// Fuzz options: -max_len=70000
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "display/journals/journal_testing.h"
#include "display/journals/recovery_scope.h"
#include "display/journals/stream_profile/console_binding.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_payload.h"
#include "display/recovery/retirement/retirement_observation.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "host/bridge/bridge_recovery.h"

namespace {

using namespace host;

const std::string kNonce(64, '5');

const NativeStreamProfileRecord& profile() {
    static const NativeStreamProfileRecord record =
        testing::preparedProfile(sha256Hex(nativeStreamLaunchJson(testing::launchReceipt())));
    return record;
}

void require(bool condition) {
    if (!condition) std::abort();
}

// The observation the answer's parts read as, for the rule set alone; false when a part does
// not read.
bool partsOf(const Json& reply, NativeStreamRetirementObservation& observation) {
    try {
        observation.scope = parseRecoveryScope(jsonMember(&reply, "scope"));
        observation.console = parseConsoleBinding(jsonMember(&reply, "console"));
        observation.topology = ccdFromPathFingerprints(jsonMember(&reply, "paths"));
        const Json& owned = jsonMember(&reply, "ownedOutputActive");
        observation.ownedOutputActive = owned.isBool() && std::get<bool>(owned);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void ruleSet(const NativeStreamRetirementObservation& observation, std::uint64_t tick, bool expired) {
    static const std::set<std::string> kReasons = {
        "owned_output_active", "observation_invalid", "logon_same",         "observation_stale",
        "console_hardware",    "scope_incomplete",    "target_unavailable", "console_not_primary",
        "console_not_unique",  "primary_ambiguous"};
    std::string reason;
    const bool allowed = checkRetirementObservation(profile(), observation, tick, expired, &reason);
    require(allowed ? reason.empty() : kReasons.count(reason) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool expired = (data[0] & 1) != 0;
    const std::uint64_t late = 25ull * (data[0] >> 1);
    Json reply;
    try {
        reply = parseControlJson(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    } catch (const std::runtime_error&) {
        return 0;
    }
    NativeStreamRetirementObservation parts;
    const bool read = reply.isObject() && partsOf(reply, parts);
    const std::uint64_t tick = read ? parts.scope.tick + late : late;
    if (read) ruleSet(parts, tick, expired);

    NativeStreamRetirementObservation observation;
    try {
        observation = parseRetirementObserved(reply, profile(), kNonce, tick, expired);
    } catch (const std::runtime_error& e) {
        require(*e.what() != '\0');
        return 0;
    }
    require(read && !observation.ownedOutputActive);
    require(checkRetirementObservation(profile(), observation, tick, expired, nullptr));
    const std::string written = retirementObservedJson(profile(), observation, kNonce, expired);
    const NativeStreamRetirementObservation again =
        parseRetirementObserved(parseControlJson(written), profile(), kNonce, tick, expired);
    require(retirementObservedJson(profile(), again, kNonce, expired) == written);
    return 0;
}
