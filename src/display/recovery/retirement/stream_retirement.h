// The service's retirement of a stream profile a fresh console worker observed, its completion
// once that worker is gone, and the check that the virtual display is quiet enough for the
// expired-console route. All three run on the recovery thread under the native display
// service's lock and record their verdicts in the recovery trace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "display/journals/journal_file_access.h"
#include "display/recovery/expired/expired_authority_proof.h"
#include "display/recovery/retirement/retirement_journal.h"
#include "display/virtual/driver/control_transport.h"
#include "foundation/crypto/crypto.h"

namespace host {

class NativeDisplayService;
struct NativeStreamProfileRecord;

// What recovery reaches beyond the service: the private folder and its trust check, this
// process, the process probe and the random lease. Tests give a folder of their own.
struct StreamRecoveryAccess {
    std::u16string privateFolder;
    JournalTrust trusted;
    std::function<NativeStreamProcessIdentity()> self;
    std::function<NativeStreamProcessState(const NativeStreamProcessIdentity&)> probe;
    // A fresh owner lease; throws when the generator fails.
    std::function<std::uint64_t()> freshLease;
    // The retirement's file operations over privateFolder (defaults to the platform's).
    std::function<NativeStreamRetirementIo()> io;
};
StreamRecoveryAccess platformStreamRecoveryAccess();

// Eight random bytes with the lease floor's bit set, so every replacement is at least
// 0x6000000000000000; a failing generator throws WindowsOperationError "Create fresh display
// lease" with the status it returned.
std::uint64_t freshReplacementLease(const CryptoAccess& crypto);

// True only when the profile is retired and the service's state published; never throws.
bool retireStreamProfile(NativeDisplayService& service, const StreamRecoveryAccess& access,
                         const NativeStreamProfileRecord& profile, const NativeStreamProcessIdentity& worker,
                         const NativeStreamRetirementObservation& observation,
                         const std::function<NativeStreamProcessState(const NativeStreamProcessIdentity&)>& processState,
                         const std::function<bool(const NativeRecoveryScope&)>& scopeCheck);

// Gives back the reservation a retirement left, once its worker is gone and every record says
// the profile is retired; false changes nothing. Never throws.
bool completeStreamProfileRetirement(NativeDisplayService& service, const StreamRecoveryAccess& access,
                                     const NativeStreamProfileRecord& profile, bool workerExited);

// A retirement whose marker reads "retired" is done, whatever became of the run that flipped it
// (a last check that came too late, a service stopped before the completion). Once the display
// is no longer reserved for such a run, the completed expired-console record the retirement
// names goes into its archive, and the trace tells which retirement finished and whether its
// completion did. Nothing when no such record is left live; else whether it is archived. Takes
// the service's lock; never throws.
std::optional<bool> finishRetiredProfile(NativeDisplayService& service, const StreamRecoveryAccess& access);

// Whether nothing in the service or the driver still acts for the profile; the verdict goes to
// the trace's "quiescent" slot. Never throws.
bool profileRecoveryQuiescent(NativeDisplayService& service, const StreamRecoveryAccess& access,
                              const NativeStreamProfileRecord& profile);

// The expired-console restore's hold on the service: reserved for one profile and one
// executor (this service and the restore's worker) with a fresh token, the proofs the worker
// asks for before each stage, and the reservation given up after a run that failed once its
// worker has ended. Each takes the service's lock; none throws.
bool reserveExpiredConsoleRestore(NativeDisplayService& service, const StreamRecoveryAccess& access,
                                  const NativeStreamProfileRecord& profile, const NativeStreamProcessIdentity& worker,
                                  const std::function<NativeStreamProcessState(const NativeStreamProcessIdentity&)>& probe,
                                  const std::function<bool(const NativeRecoveryScope&)>& scopeCheck);
std::optional<NativeStreamExpiredConsoleAuthorityProof> expiredConsoleAuthority(
    NativeDisplayService& service, const StreamRecoveryAccess& access, const NativeStreamExpiredConsoleRecord& record,
    const std::function<NativeStreamProcessState(const NativeStreamProcessIdentity&)>& probe,
    const std::function<bool(const NativeRecoveryScope&)>& scopeCheck);
bool abandonExpiredReservation(NativeDisplayService& service, const NativeStreamProfileRecord& profile, bool allowed);

// The phase of a retirement marker text ("prepared" or "retired"); throws for anything else.
std::string retirementMarkerPhase(const std::string& text);

}  // namespace host
