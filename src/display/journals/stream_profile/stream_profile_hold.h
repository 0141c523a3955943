// Whether a stream profile still holds the virtual display, read afresh from the records each
// time: a profile not yet given back, or a launch whose processes may still act on it. And the
// file step of recording a new launch, which the same records gate.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "display/journals/journal_file_access.h"
#include "display/journals/process_identity_record.h"
#include "display/journals/stream_profile/launch_receipt.h"

namespace host {

// Only gone proves a process ended: running and unknown both hold the display.
using NativeStreamProcessProbe = std::function<NativeStreamProcessState(const NativeStreamProcessIdentity&)>;

// "service_identity", "profile_not_restored", "launch_profile_mismatch", "launch_service_alive",
// "launch_worker_alive", "records_changed", "profile_without_launch", "records_unreadable" or
// "none". service is the calling service process. Never throws.
std::string streamProfileHoldReason(const NativeRuntimeJournalAccess& profile, const NativeRuntimeJournalAccess& launch,
                                    const NativeStreamProcessIdentity& service, const NativeStreamProcessProbe& probe);

// The phase of native-stream-retirement.json, nothing when there is none; throws when it cannot
// be read or parsed.
using NativeRetirementPhaseRead = std::function<std::optional<std::string>()>;

// The service's whole answer: "none" under the display v2 manager, "retirement_prepared" or
// "retirement_invalid" from the retirement marker, else streamProfileHoldReason. Never throws.
std::string nativeProfileHoldReason(bool displayV2, const NativeRetirementPhaseRead& retirementPhase,
                                    const NativeRuntimeJournalAccess& profile, const NativeRuntimeJournalAccess& launch,
                                    const NativeStreamProcessIdentity& service, const NativeStreamProcessProbe& probe);

// Where the service reads a profile's hold from.
struct NativeStreamProfileHoldAccess {
    std::optional<NativeRuntimeJournalAccess> profile;  // native-stream-profile.json
    std::optional<NativeRuntimeJournalAccess> launch;   // native-stream-launch.json
    NativeRetirementPhaseRead retirementPhase;
    std::function<NativeStreamProcessIdentity()> selfIdentity;
    NativeStreamProcessProbe probe;
};

// The session a reservation was made for, as the bridge launched it.
struct NativeStreamSessionKey {
    std::string stream;
    std::string operation;
    std::string deviceInstanceId;
    std::uint32_t session = 0xFFFFFFFFu;
};

// A session that reserved the display may free it without a retirement only when the records
// show that nothing was changed for it and nothing else holds the display: no profile of its
// operation, with launchExpected its own launch at this generation, no hold, and records that
// stayed as first read. Never throws.
bool unpreparedProfileReleasable(const NativeRuntimeJournalAccess& profile, const NativeRuntimeJournalAccess& launch,
                                 const NativeStreamSessionKey& key, std::uint32_t generation,
                                 const NativeStreamProcessIdentity& service, bool launchExpected, bool releaseAllowed,
                                 const NativeStreamProcessProbe& probe);

// Records receipt as native-stream-launch.json unless a profile not yet given back, a restored
// profile of the same operation, a launch of its operation with other content or an old launch
// whose worker may still run stands in the way. The SHA-256 of the launch text when the file
// holds it (an identical launch is not written again); nothing on refusal. Never throws.
std::optional<std::string> writeStreamLaunchRecord(const NativeRuntimeJournalAccess& launch,
                                                   const NativeRuntimeJournalAccess& profile,
                                                   const NativeStreamLaunchReceipt& receipt,
                                                   const std::function<bool(const NativeStreamProcessIdentity&)>& oldWorkerGone);

}  // namespace host
