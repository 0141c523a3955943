// Stream-profile recovery on the service bridge: the decision the service main loop asks for on
// every pass, and the restart recovery run it starts on the bridge's recovery thread, which
// has a fresh console worker observe the console before the native display service retires
// the profile.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/profile/process_identity.h"
#include "display/recovery/retirement/retirement_observation.h"
#include "display/recovery/retirement/stream_retirement.h"
#include "foundation/text/json.h"

namespace host {

using NativeProcessProbe = std::function<NativeStreamProcessState(const NativeStreamProcessIdentity&)>;
using NativeScopeCheck = std::function<bool(const NativeRecoveryScope&)>;

// What the recovery asks of the native display service and the machine. Empty members: no
// recovery in this build ("not_selected").
struct ProfileRecoveryAccess {
    StreamRecoveryAccess files;
    // The display v2 manager runs: no stream-profile recovery at all.
    std::function<bool()> displayV2;
    std::function<bool(const NativeStreamProfileRecord& profile)> quiescent;
    std::function<bool(const NativeStreamProfileRecord& profile, const NativeStreamProcessIdentity& worker,
                       const NativeStreamRetirementObservation& observation, const NativeProcessProbe& processState,
                       const NativeScopeCheck& scopeCheck)>
        retire;
    std::function<bool(const NativeStreamProfileRecord& profile, bool workerExited)> complete;
    // Finishes what a retirement whose marker reads "retired" left undone (finishRetiredProfile).
    std::function<void()> finishRetired;
    // The expired-console restore's reservation, its proofs and its end after a failed run.
    std::function<bool(const NativeStreamProfileRecord& profile, const NativeStreamProcessIdentity& worker,
                       const NativeProcessProbe& probe, const NativeScopeCheck& scopeCheck)>
        reserveExpired;
    std::function<std::optional<NativeStreamExpiredConsoleAuthorityProof>(
        const NativeStreamExpiredConsoleRecord& record, const NativeProcessProbe& probe, const NativeScopeCheck& scopeCheck)>
        expiredAuthority;
    std::function<bool(const NativeStreamProfileRecord& profile, bool allowed)> abandonExpired;
    // The boot clock in milliseconds (GetTickCount64), which the worker's observation uses too.
    std::function<std::uint64_t()> tick;
    // observeProcessState, keeping the handle it opened.
    std::function<NativeStreamProcessObservation(const NativeStreamProcessIdentity&)> observe;
    std::function<void(std::uintptr_t process)> closeHandle;
};
ProfileRecoveryAccess platformProfileRecoveryAccess(NativeDisplayService& service);

inline constexpr std::int64_t kRestartRecoveryBudgetMs = 25000;
inline constexpr std::int64_t kExpiredRecoveryBudgetMs = 28000;
inline constexpr std::int64_t kExpiredFrameTimeoutMs = 4000;
inline constexpr int kExpiredAuthorityAnswers = 64;
inline constexpr std::int64_t kObserveReplyTimeoutMs = 8000;
// A recovery's or a console transfer's worker holds no session display to give back on its way
// out, so its teardown gives it the plain grace before the job ends it.
inline constexpr std::int64_t kShortLivedWorkerGraceMs = 8000;
inline constexpr std::int64_t kProfileRecoveryIntervalMs = 5000;
inline constexpr std::uint32_t kProfileRecoveryAttempts = 3;

// The request that asks a fresh worker to observe the console; expiredConsoleSha256 may be empty.
std::string retireObserveRequestText(const NativeStreamProfileRecord& profile, const std::string& nonce,
                                     const std::string& expiredConsoleSha256);
// The worker's "worker.profile.retirement.observed", checked against the request and the rule
// set with the service's clock; throws "native_stream_journal_invalid", or the error of the
// scope's, console's or paths' own reader when that part does not read.
NativeStreamRetirementObservation parseRetirementObserved(const Json& reply, const NativeStreamProfileRecord& profile,
                                                          const std::string& nonce, std::uint64_t receiptTick,
                                                          bool expiredConsole);

}  // namespace host
