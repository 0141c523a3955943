// What a fresh console worker saw before a stream profile is retired without restoring it: the
// logon's recovery scope, the console display binding and the active topology. The rule set
// decides whether that sight allows the retirement: the virtual display drives nothing, the
// console is the one primary display, and the logon is a new one (or the console expired).
#pragma once

#include <cstdint>
#include <string>

#include "display/journals/recovery_scope.h"
#include "display/topology/ccd/ccd_records.h"
#include "display/topology/console_profile/console_identity.h"

namespace host {

struct NativeStreamProfileRecord;

inline constexpr std::uint64_t kObservationFreshnessMs = 3000;

struct NativeStreamRetirementObservation {
    NativeRecoveryScope scope;
    NativeConsoleBinding console;
    NativeCcdData topology;  // active paths and the modes they use
    bool ownedOutputActive = false;
};

// The first rule that fails decides and its reason is stored; never throws.
bool checkRetirementObservation(const NativeStreamProfileRecord& profile, const NativeStreamRetirementObservation& observation,
                                std::uint64_t nowTick, bool expiredConsole, std::string* reason);

// The worker's "worker.profile.retirement.observed" for a request's nonce; throws
// "native_stream_journal_invalid" for a bad nonce, an observation the rules refuse at its own
// tick, or a text above 65536 bytes.
std::string retirementObservedJson(const NativeStreamProfileRecord& profile, const NativeStreamRetirementObservation& observation,
                                   const std::string& nonce, bool expiredConsole);

}  // namespace host
