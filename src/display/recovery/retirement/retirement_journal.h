// The service's two-phase retirement of a stream profile on the files of the private folder: a
// "prepared" marker pins and archives the profile's journals; the commit rebinds the display
// owner to a fresh lease, stops the runtime, removes the live journals, archives the retired
// marker and flips it, re-checking its gate between every two steps. Each step is idempotent
// against its own partial result, so a crash anywhere is finished by the next attempt.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display/journals/stream_profile/launch_receipt.h"
#include "display/recovery/retirement/retirement_observation.h"
#include "display/recovery/retirement/retirement_record.h"

namespace host {

struct NativeStreamProfileRecord;

// What a completed expired-console record proves: its digest, the profile's and launch's
// digests and the observation's topology digest.
struct NativeStreamRetirementExpiredConsoleProof {
    std::string expiredConsoleSha256;
    std::string profileSha256;
    std::string launchSha256;
    std::string geometry;
};

struct NativeStreamRetirementAuthority {
    std::function<NativeStreamProcessState(const NativeStreamProcessIdentity&)> processState;
    std::function<std::optional<NativeStreamRetirementObservation>()> observation;
    std::function<bool(const NativeStreamRetirementRecord&)> owner;
    // The driver holds none of the leases and lists neither display.
    std::function<bool(const std::vector<std::uint64_t>& leases, const std::vector<std::uint64_t>& displays)> leases;
    std::function<std::uint64_t()> now;
    std::function<std::optional<NativeStreamRetirementExpiredConsoleProof>(const NativeStreamProfileRecord&,
                                                                           const NativeStreamRetirementObservation&)>
        expiredConsoleProof;
};

// The digest a retirement records for an observation's active topology.
std::string observationGeometry(const NativeStreamRetirementObservation& observation);

class NativeStreamRetirementJournal {
public:
    explicit NativeStreamRetirementJournal(NativeStreamRetirementIo io) : io_(std::move(io)) {}

    // Whether a prepared marker may be carried out now; on false reason() says why.
    bool canRetire(const NativeStreamRetirementRecord& record, const NativeStreamRetirementAuthority& authority);
    // The archives prove every pinned file, and the live files are the archived ones or the
    // commit's own results.
    bool pinsIntact(const NativeStreamRetirementRecord& record) const;
    bool retiredStateSettled(const NativeStreamRetirementRecord& record) const;
    bool commit(const NativeStreamRetirementRecord& record, const NativeStreamRetirementAuthority& authority);
    // Phase one: pins and archives the live journals under operation and writes the prepared
    // marker for this service and worker; on nothing reason() says why. Never throws.
    std::optional<NativeStreamRetirementRecord> prepare(const std::string& operation, std::uint64_t replacement,
                                                        const NativeStreamProcessIdentity& service,
                                                        const NativeStreamProcessIdentity& worker,
                                                        const NativeStreamRetirementAuthority& authority);
    // A prepared marker of an earlier executor, re-owned by this service and worker.
    std::optional<NativeStreamRetirementRecord> takeOver(const NativeStreamProcessIdentity& service,
                                                         const NativeStreamProcessIdentity& worker,
                                                         const NativeStreamRetirementAuthority& authority);

    const std::string& reason() const { return reason_; }
    void clearReason() { reason_.clear(); }
    const NativeStreamRetirementIo& io() const { return io_; }

private:
    bool fail(const char* code);
    bool guard(const NativeStreamRetirementRecord& record, const NativeStreamRetirementAuthority& authority);

    NativeStreamRetirementIo io_;
    std::string reason_;
};

// The runtime record a retirement leaves: the archived runtime, stopped at the record's generation.
std::string stoppedRuntimeJournalText(const NativeStreamRetirementJournal& journal, const NativeStreamRetirementRecord& record);

}  // namespace host
