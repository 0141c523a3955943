// The worker's side of a retirement observation: a fresh console worker, asked by the service
// with "worker.profile.retire.observe", looks at the console and answers with what it saw, or
// gives no answer at all when it cannot vouch for the request (the service then sees the pipe
// close). The journal hooks read the private folder's records for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/recovery/retirement/retirement_journal.h"
#include "display/topology/console_profile/console_identity.h"
#include "display/topology/topology_baseline.h"
#include "foundation/text/json.h"

namespace host {

// The observation of the active topology; throws "native_stream_journal_invalid" when the
// console path cannot be told or the rule set refuses it at the scope's own tick.
NativeStreamRetirementObservation captureRetirementObservation(const NativeStreamProfileRecord& profile,
                                                               const std::string& machineUuid,
                                                               const std::string& configuredDeviceId,
                                                               const NativeCcdData& topology,
                                                               const NativeRecoveryScope& scope,
                                                               const NativeConsoleAdapterResolver& adapterIdentity,
                                                               bool expiredConsole);

// What the handler reaches; any empty member means no answer.
struct RetirementObserveAccess {
    std::uint32_t workerSession = 0xFFFFFFFFu;
    // The worker runs in the unlocked active console session with the input desktop, native
    // display mode is on and the process is an administrator.
    std::function<bool(bool force)> sessionReady;
    // native-stream-profile.json for that device, or nothing.
    std::function<std::optional<NativeStreamProfileRecord>(const std::string& deviceInstanceId)> boundProfile;
    std::function<bool(const NativeStreamProfileRecord& record)> retirementCheck;
    std::function<std::optional<NativeStreamProfileRecord>()> retiredProfile;
    std::function<std::optional<NativeStreamRetirementExpiredConsoleProof>(const NativeStreamProfileRecord& record,
                                                                           const NativeStreamRetirementObservation&)>
        expiredConsoleProof;
    std::function<NativeRecoveryScope(const NativeTopologyBaseline& baseline)> scopeFromBaseline;
    std::function<std::string()> readMachineUuid;
    NativeConsoleAdapterResolver adapterIdentity;
    std::function<std::string()> configuredDeviceId;
    std::function<NativeCcdData()> queryTopology;
};

// One request per observer: a second request, even a valid one, gets no answer. Never throws.
class RetirementObserver {
public:
    explicit RetirementObserver(RetirementObserveAccess access) : access_(std::move(access)) {}
    std::optional<std::string> observe(const Json& message);

private:
    RetirementObserveAccess access_;
    bool begun_ = false;
};

// The journal hooks over a private folder. The service process the worker is bound to is held
// by serviceProcess, whose identity was taken when the worker was built; the worker's own
// identity and the process probe come with them.
struct RetirementJournalHooks {
    std::function<bool(const NativeStreamProfileRecord&)> retirementCheck;
    std::function<std::optional<NativeStreamProfileRecord>()> retiredProfile;
    std::function<std::optional<NativeStreamRetirementExpiredConsoleProof>(const NativeStreamProfileRecord&,
                                                                           const NativeStreamRetirementObservation&)>
        expiredConsoleProof;
};
struct RetirementHookFacts {
    std::u16string privateFolder;
    JournalTrust trusted;
    // The bound service process still runs and is still the process of serviceIdentity.
    std::function<bool()> serviceStillBound;
    NativeStreamProcessIdentity serviceIdentity;
    NativeStreamProcessIdentity workerIdentity;
    std::function<NativeStreamProcessState(const NativeStreamProcessIdentity&)> probe;
};
RetirementJournalHooks retirementJournalHooks(RetirementHookFacts facts);

}  // namespace host
