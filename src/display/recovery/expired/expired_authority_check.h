// The worker's check of the service's proof before each stage of an expired-console restore:
// the proof must answer this record and executor, be fresh, keep the reservation token of the
// first accepted proof, show the stream's processes gone and the executor's alive, and show
// every lease and display of the ledger absent; the journals must still read as at the start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/recovery/expired/expired_authority_proof.h"
#include "display/recovery/expired/expired_console_ledger.h"
#include "display/recovery/expired/expired_console_record.h"

namespace host {

inline constexpr std::uint64_t kExpiredProofFreshnessMs = 3000;

struct NativeStreamExpiredConsoleAuthorityRequest {
    NativeStreamExpiredConsoleRecord record;
    NativeStreamLaunchReceipt launch;
    NativeStreamProfileRecord profile;
    NativeStreamExpiredConsoleLedger ledger;
    NativeStreamExpiredConsoleExecutor executor;
    std::optional<NativeStreamExpiredConsoleExecutor> previous;  // only for a handoff
    NativeStreamExpiredConsoleStage stage = NativeStreamExpiredConsoleStage::prepare;
};

// What the check reaches: the exchange with the service, the clock and the journals' recheck.
struct ExpiredAuthorityAccess {
    std::function<std::optional<NativeStreamExpiredConsoleAuthorityProof>(const NativeStreamExpiredConsoleAuthorityRequest&)>
        authority;
    std::function<std::uint64_t()> now;
    std::function<bool()> journalsUnchanged;
};

// The proof rules alone, at time now; token is fixed by the first accepted proof.
bool expiredProofAnswers(const NativeStreamExpiredConsoleAuthorityProof& proof,
                         const NativeStreamExpiredConsoleAuthorityRequest& request, std::uint64_t now, std::string& token);
// Asks for a proof and checks it; false for a refused one. An exception of the exchange propagates.
bool requestExpiredConsoleAuthority(const ExpiredAuthorityAccess& access,
                                    const NativeStreamExpiredConsoleAuthorityRequest& request, std::string& token);

}  // namespace host
