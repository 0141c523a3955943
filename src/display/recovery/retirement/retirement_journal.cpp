/*
 * Retires a stream profile in steps that can be stopped and repeated. prepare() hashes the live
 * journals, archives a copy of each and writes a "prepared" marker; commit() then gives the owner
 * a new lease, stops the runtime, removes the other journals and turns the marker to "retired" as
 * its last act. takeOver() lets a new executor adopt a prepared marker whose worker is gone.
 * Before each change two questions are asked again: canRetire() whether processes, observation and
 * leases still allow it, and pinsIntact() whether the live files are in a state this retirement
 * could have left. Both work from the archived copies, so they still hold after live files have
 * been removed.
 */
#include "display/recovery/retirement/retirement_journal.h"

#include <algorithm>

#include "display/journals/journal_values.h"
#include "display/journals/owner_identity.h"
#include "display/journals/runtime_record.h"
#include "display/journals/stream_profile/console_binding.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/topology_baseline_record.h"
#include "display/recovery/owner_rebind.h"
#include "display/recovery/reclaim_record.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "foundation/text/text.h"

namespace host {
namespace {

// The same index selects a live journal, its pin in the record and its archived copy, so changing
// a number would make existing markers and archives point at the wrong journal.
constexpr std::size_t kProfile = 0;
constexpr std::size_t kLaunch = 1;
constexpr std::size_t kRuntime = 2;
constexpr std::size_t kIdentity = 3;
constexpr std::size_t kReclaim = 4;
// The journals commit() deletes, in this order. Runtime and identity, 2 and 3, are missing here
// because they are rewritten and stay.
constexpr std::array<std::size_t, 4> kRemovable = {0, 1, 4, 5};

using State = NativeStreamProcessState;

// A retirement names its profile's operation as profileOperation.
template <class Other>
bool retires(const NativeStreamRetirementRecord& record, const Other& other, const std::string& otherOperation) {
    // The operation is passed separately because its field differs by type: a profile gives its
    // operation, another retirement record its profileOperation.
    return record.stream == other.stream && record.profileOperation == otherOperation &&
           record.deviceInstanceId == other.deviceInstanceId && record.session == other.session;
}

// Plain owner records are wiped on every path out.
struct OwnerRecords {
    // Pointers to records owned by the caller. Declare this object after those records, so that it
    // is destroyed first and clears them while they still exist.
    std::vector<NativeDisplayOwnerRecord*> held;
    ~OwnerRecords() {
        for (NativeDisplayOwnerRecord* record : held) record->clear();
    }
};

}  // namespace

// Digest of the active topology in canonical form. prepare() and takeOver() store it in the
// record, and canRetire() compares it with a new observation to notice a changed layout.
std::string observationGeometry(const NativeStreamRetirementObservation& observation) {
    return sha256Hex(canonicalTopologyText(compactActiveCcd(observation.topology)));
}

// Starts from the archived runtime, not the live one, so the text is the same before and after
// commit() has replaced the file. That lets a repeated run recognise a runtime it has already
// stopped.
std::string stoppedRuntimeJournalText(const NativeStreamRetirementJournal& journal, const NativeStreamRetirementRecord& record) {
    const std::optional<std::string> archived = journal.io().readHistory(record.operation, kRuntime);
    requireJournalValid(archived.has_value());
    NativeDisplayRuntimeRecord runtime = parseNativeDisplayRuntime(*archived);
    runtime.phase = "stopped";
    runtime.generation = record.generation;
    runtime.baselineSha256.clear();
    return nativeDisplayRuntimeJson(runtime);
}

// The first code wins. When canRetire() sets "leases_present" and prepare() then refuses with
// "failed", the reason stays "leases_present"; prepare() empties it at its start.
bool NativeStreamRetirementJournal::fail(const char* code) {
    if (reason_.empty()) reason_ = code;
    return false;
}

// Changes no file. It is called again before each step, so it must give the same answer whether or
// not commit() has already removed live journals. An exception from a malformed record ends as
// "records_invalid".
bool NativeStreamRetirementJournal::canRetire(const NativeStreamRetirementRecord& record,
                                              const NativeStreamRetirementAuthority& authority) {
    NativeDisplayIdentity archivedOwner;
    NativeDisplayIdentity reclaimOwner;
    const OwnerRecords wiped{{&archivedOwner.owner, &reclaimOwner.owner}};
    try {
        // expiredConsoleProof is not required here, because it is needed only when the logon is
        // still the profile's own.
        if (!authority.processState || !authority.observation || !authority.owner || !authority.leases || !authority.now) {
            return fail("failed");
        }
        if (!authority.owner(record)) return fail("identity_rejected");
        const auto a0 = io_.readHistory(record.operation, kProfile);
        const auto a1 = io_.readHistory(record.operation, kLaunch);
        const auto a3 = io_.readHistory(record.operation, kIdentity);
        if (!a0 || !a1 || !a3) return fail("records_missing");
        const NativeStreamProfileRecord profile = parseNativeStreamProfile(*a0);
        const NativeStreamLaunchReceipt launch = parseNativeStreamLaunch(*a1);
        archivedOwner = unprotectNativeDisplayIdentity(*a3);
        // The launch's processes must be gone and the executor's running, so no process may appear
        // on both sides.
        if (!retires(record, profile, profile.operation) || !launchMatchesProfile(launch, profile) ||
            record.service == launch.service || record.service == launch.worker || record.worker == launch.service ||
            record.worker == launch.worker) {
            return fail("launch_mismatch");
        }
        // Only "gone" passes. A process whose state is unknown is treated as if it could still act
        // for the profile.
        if (authority.processState(launch.service) != State::gone || authority.processState(launch.worker) != State::gone) {
            return fail("original_process_alive");
        }
        if (authority.processState(record.service) != State::running ||
            authority.processState(record.worker) != State::running) {
            return fail("executor_not_running");
        }
        // Set only after a takeover. The marker named here must be stored under its own hash and
        // agree with this record on operation, pins, replacement and generation, so that only the
        // executor and its observation can have changed. Its worker must be a different one and
        // gone; its service may be the same one.
        if (!record.previousSha256.empty()) {
            bool sound = false;
            if (io_.readRecord) {
                const auto text = io_.readRecord(record.operation, record.previousSha256);
                if (text && sha256Hex(*text) == record.previousSha256) {
                    const NativeStreamRetirementRecord prev = parseNativeStreamRetirement(*text);
                    sound = prev.phase == "prepared" && prev.operation == record.operation &&
                            retires(prev, record, record.profileOperation) && prev.pins == record.pins &&
                            prev.replacement == record.replacement && prev.generation == record.generation &&
                            prev.worker != record.worker && authority.processState(prev.worker) == State::gone &&
                            (prev.service == record.service || authority.processState(prev.service) == State::gone);
                }
            }
            if (!sound) return fail("previous_marker");
        }
        const std::optional<NativeStreamRetirementObservation> observation = authority.observation();
        if (!observation) return fail("observation_missing");
        std::string check;
        if (!checkRetirementObservation(profile, *observation, authority.now(), !record.expiredConsoleSha256.empty(), &check)) {
            return fail(check.empty() ? "observation_invalid" : check.c_str());
        }
        // The tick is not compared, so a newer observation passes as long as session, logon,
        // console and geometry are those in the record.
        if (observation->scope.session != record.fresh.session || observation->scope.logon != record.fresh.logon ||
            !sameConsoleBindingIdentity(observation->console, record.console) ||
            observationGeometry(*observation) != record.geometry) {
            return fail("observation_changed");
        }
        // The profile's own logon is still in use, so its console is not shown to be outdated by a
        // new logon. A proof has to cover this, and it must name the same profile, launch, restore
        // and geometry as the record.
        if (observation->scope.logon == profile.scope.logon) {
            const auto proof = authority.expiredConsoleProof ? authority.expiredConsoleProof(profile, *observation)
                                                             : std::nullopt;
            if (!proof || proof->expiredConsoleSha256 != record.expiredConsoleSha256 ||
                proof->profileSha256 != record.pins[kProfile] || proof->launchSha256 != record.pins[kLaunch] ||
                proof->geometry != record.geometry) {
                return fail("expired_console_proof");
            }
        }
        // Each output of the launch must belong to the archived owner, or the lease to be replaced
        // could be someone else's.
        for (std::size_t i = 0; i < launch.outputs.size(); ++i) {
            if (archivedOwner.owner.ownerInstance(static_cast<int>(i)) != launch.outputs[i].display) {
                return fail("owner_unlinked");
            }
        }
        const std::uint64_t ownerLease = archivedOwner.owner.ownerLease();
        // Gathers the leases that may exist for this profile. Without a reclaim, owner 7, launch 7
        // and replacement 9 give {7, 9}. If a reclaim moved the lease from 7 to 8, the owner holds
        // 8 and the list becomes {7, 8, 9}.
        std::vector<std::uint64_t> leases = {ownerLease, launch.lease, record.replacement};
        // The owner's lease must be traced back to the launch: either it is the launch's lease, or
        // a reclaim of that lease put it there.
        bool linked = ownerLease == launch.lease;
        if (const auto c = io_.readHistory(record.operation, kReclaim)) {
            const NativeStreamReclaimRecord reclaim = parseNativeStreamReclaim(*c);
            if (reclaim.stream != profile.stream || reclaim.profileOperation != profile.operation ||
                reclaim.deviceInstanceId != profile.deviceInstanceId || reclaim.session != profile.session ||
                reclaim.previous != launch.lease || reclaim.launchSha256 != sha256Hex(*a1) || reclaim.identityBefore.empty()) {
                return fail("owner_unlinked");
            }
            reclaimOwner = unprotectNativeDisplayIdentity(reclaim.identityBefore);
            // The reclaim may have changed the lease but not the owner, so the identity from
            // before it has to match the archived one.
            if (!sameNativeDisplayIdentity(reclaimOwner.owner, archivedOwner.owner)) return fail("owner_unlinked");
            linked = linked || ownerLease == reclaim.replacement;
            leases.push_back(reclaim.previous);
            leases.push_back(reclaim.replacement);
        }
        // unique drops only neighbouring duplicates, so the list is sorted first.
        std::sort(leases.begin(), leases.end());
        leases.erase(std::unique(leases.begin(), leases.end()), leases.end());
        // A replacement equal to the owner's or the launch's lease would make the old and new
        // state impossible to tell apart, as pinsIntact() recognises a rebound owner by its lease.
        if (leases.size() > 4 || record.replacement == ownerLease || record.replacement == launch.lease || !linked) {
            return fail("owner_unlinked");
        }
        if (!authority.leases(leases, {archivedOwner.owner.ownerInstance(0), archivedOwner.owner.ownerInstance(1)})) {
            return fail("leases_present");
        }
        // Asked a second time because the checks above take time; an owner or executor lost
        // meanwhile must not count as present.
        if (!authority.owner(record)) return fail("identity_rejected");
        if (authority.processState(record.service) != State::running ||
            authority.processState(record.worker) != State::running) {
            return fail("executor_not_running");
        }
        return true;
    } catch (...) {
        return fail("records_invalid");
    }
}

// Accepts the untouched files as well as every stage commit() can stop at, and nothing else. This
// is what allows a half-done commit to be repeated or taken over.
bool NativeStreamRetirementJournal::pinsIntact(const NativeStreamRetirementRecord& record) const {
    NativeDisplayIdentity archivedOwner;
    NativeDisplayIdentity liveOwner;
    const OwnerRecords wiped{{&archivedOwner.owner, &liveOwner.owner}};
    try {
        std::array<std::optional<std::string>, kRetiredJournalCount> archived;
        std::array<std::optional<std::string>, kRetiredJournalCount> live;
        for (std::size_t i = 0; i < kRetiredJournalCount; ++i) {
            archived[i] = io_.readHistory(record.operation, i);
            live[i] = io_.journals[i].read();
            // With a pin, the archived copy must exist and hash to it. Without one, neither an
            // archive nor a live file may exist, so a journal that turned up after prepare() is
            // refused.
            if (!record.pins[i].empty() ? !archived[i] || sha256Hex(*archived[i]) != record.pins[i]
                                        : archived[i] || live[i]) {
                return false;
            }
        }
        archivedOwner = unprotectNativeDisplayIdentity(*archived[kIdentity]);
        if (!live[kIdentity] || !live[kRuntime]) return false;
        liveOwner = unprotectNativeDisplayIdentity(*live[kIdentity]);
        if (!sameNativeDisplayIdentity(liveOwner.owner, archivedOwner.owner)) return false;
        // The owner lease tells how far commit() got. Before the rebind the live identity must
        // equal the archive byte for byte; afterwards only the lease may differ.
        const bool rebound = liveOwner.owner.ownerLease() == record.replacement;
        if (!rebound && live[kIdentity] != archived[kIdentity]) return false;
        // A stopped runtime is accepted only together with the rebound owner, since commit()
        // rebinds first. Stopped with the old lease is a state it never produces.
        if (live[kRuntime] != archived[kRuntime] && (!rebound || *live[kRuntime] != stoppedRuntimeJournalText(*this, record))) {
            return false;
        }
        for (const std::size_t k : kRemovable) {
            // A missing file has already been removed; one that is present must still be the
            // archived text.
            if (live[k] && live[k] != archived[k]) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

// Stricter than pinsIntact(): it demands the end state, with the runtime stopped, the owner
// rebound and every removable journal gone, before the marker may say "retired".
bool NativeStreamRetirementJournal::retiredStateSettled(const NativeStreamRetirementRecord& record) const {
    NativeDisplayIdentity liveOwner;
    const OwnerRecords wiped{{&liveOwner.owner}};
    try {
        const auto runtime = io_.journals[kRuntime].read();
        const auto identity = io_.journals[kIdentity].read();
        if (!runtime || *runtime != stoppedRuntimeJournalText(*this, record) || !identity) return false;
        liveOwner = unprotectNativeDisplayIdentity(*identity);
        if (liveOwner.owner.ownerLease() != record.replacement) return false;
        for (const std::size_t k : kRemovable) {
            if (io_.journals[k].read()) return false;
        }
        return pinsIntact(record);
    } catch (...) {
        return false;
    }
}

bool NativeStreamRetirementJournal::guard(const NativeStreamRetirementRecord& record,
                                          const NativeStreamRetirementAuthority& authority) {
    try {
        // The marker must be this record to the byte, so once another executor has taken over, the
        // earlier one fails here and changes nothing more.
        return io_.marker.read() == nativeStreamRetirementJson(record) && canRetire(record, authority) && pinsIntact(record);
    } catch (...) {
        return false;
    }
}

// Steps that an earlier run finished are recognised and passed over, so calling it again with the
// same prepared record carries on where that run stopped. False can therefore also mean that some
// files have already changed.
bool NativeStreamRetirementJournal::commit(const NativeStreamRetirementRecord& record,
                                           const NativeStreamRetirementAuthority& authority) {
    NativeDisplayIdentity archivedOwner;
    const OwnerRecords wiped{{&archivedOwner.owner}};
    try {
        if (record.phase != "prepared" || !guard(record, authority)) return false;
        const auto checked = [&] { return guard(record, authority); };

        const auto a3 = io_.readHistory(record.operation, kIdentity);
        if (!a3) return false;
        archivedOwner = unprotectNativeDisplayIdentity(*a3);
        archivedOwner.protectedText = *a3;
        // The check goes into the rebind as well, and is made once more afterwards, before the
        // runtime is touched.
        if (!rebindNativeDisplayOwner(io_.journals[kIdentity], archivedOwner, record.replacement, checked) || !checked()) {
            return false;
        }

        const std::string stopped = stoppedRuntimeJournalText(*this, record);
        const auto runtime = io_.journals[kRuntime].read();
        if (!runtime) return false;
        // Already equal when an earlier run got this far. Otherwise the replace names the text it
        // expects to find, and the file is read back.
        if (*runtime != stopped) {
            io_.journals[kRuntime].replace(*runtime, stopped);
            if (io_.journals[kRuntime].read() != stopped) return false;
        }
        if (!checked()) return false;

        for (const std::size_t k : kRemovable) {
            const auto live = io_.journals[k].read();
            if (!live) continue;
            // Asked before each removal and not once for the loop, because a journal may change or
            // the executor may lose its right between two removals.
            if (sha256Hex(*live) != record.pins[k] || !checked()) return false;
            // Passes the text just checked against the pin, so the removal is tied to that
            // content.
            io_.removeJournal(k, *live);
            if (io_.journals[k].read()) return false;
        }
        if (!checked() || !retiredStateSettled(record)) return false;

        NativeStreamRetirementRecord retired = record;
        retired.phase = "retired";
        const std::string text = nativeStreamRetirementJson(retired);
        const std::string digest = sha256Hex(text);
        if (!io_.readRecord || !io_.writeRecord) return false;
        // The retired text is stored under its hash before the marker flips. A later prepare() for
        // another profile replaces a retired marker only if it finds this copy. A retry may find
        // it already written, which is fine if the text is the same.
        if (const auto stored = io_.readRecord(record.operation, digest)) {
            if (*stored != text) return false;
        } else if (!io_.writeRecord(record.operation, digest, text)) {
            return false;
        }
        if (io_.readRecord(record.operation, digest) != text || !checked()) return false;

        // Once the marker reads "retired" the retirement is done and cannot be taken back, so no
        // later check (an observation that has since aged past its limit) may report it as failed.
        io_.marker.replace(nativeStreamRetirementJson(record), text);
        return io_.marker.read() == text;
    } catch (...) {
        return false;
    }
}

// Leaves the live journals as they are: it writes only archives and the marker. On refusal the
// result is empty and the reason is kept in reason_.
std::optional<NativeStreamRetirementRecord> NativeStreamRetirementJournal::prepare(
    const std::string& operation, std::uint64_t replacement, const NativeStreamProcessIdentity& service,
    const NativeStreamProcessIdentity& worker, const NativeStreamRetirementAuthority& authority) {
    reason_.clear();
    const auto refuse = [this](const char* code) {
        fail(code);
        return std::optional<NativeStreamRetirementRecord>();
    };
    try {
        NativeStreamRetirementRecord r;
        r.phase = "prepared";
        r.operation = operation;
        r.service = service;
        r.worker = worker;
        r.replacement = replacement;
        std::array<std::optional<std::string>, kRetiredJournalCount> pinned;
        for (std::size_t i = 0; i < kRetiredJournalCount; ++i) {
            pinned[i] = io_.journals[i].read();
            if (pinned[i]) r.pins[i] = sha256Hex(*pinned[i]);
        }
        // These four must exist. Reclaim and index 5 may be missing; their pins then stay empty,
        // and pinsIntact() requires them to stay missing.
        if (!pinned[kProfile] || !pinned[kLaunch] || !pinned[kRuntime] || !pinned[kIdentity] || !authority.observation) {
            return refuse("records_missing");
        }
        const NativeStreamProfileRecord profile = parseNativeStreamProfile(*pinned[kProfile]);
        const NativeStreamLaunchReceipt launch = parseNativeStreamLaunch(*pinned[kLaunch]);
        const NativeDisplayRuntimeRecord runtime = parseNativeDisplayRuntime(*pinned[kRuntime]);
        if (profile.phase == NativeStreamProfilePhase::restored) return refuse("profile_restored");
        if (!launchMatchesProfile(launch, profile)) return refuse("launch_mismatch");
        // The retired runtime gets this generation plus one, so the largest 32-bit value is
        // refused: adding one would wrap it to 0.
        if (runtime.deviceInstanceId != profile.deviceInstanceId || runtime.generation < profile.current.generation ||
            runtime.generation == 0xFFFFFFFFu) {
            return refuse("runtime_mismatch");
        }
        r.stream = profile.stream;
        r.profileOperation = profile.operation;
        r.deviceInstanceId = profile.deviceInstanceId;
        r.session = profile.session;
        r.generation = runtime.generation + 1;

        const std::optional<NativeStreamRetirementObservation> obs = authority.observation();
        if (!obs) return refuse("observation_missing");
        const std::string geometry = observationGeometry(*obs);
        // The proof's hash goes into the record, so that canRetire() can later demand a proof of
        // the same restore.
        if (obs->scope.logon == profile.scope.logon) {
            const auto proof = authority.expiredConsoleProof ? authority.expiredConsoleProof(profile, *obs) : std::nullopt;
            if (!proof || !isSha256Hex(proof->expiredConsoleSha256) || proof->profileSha256 != r.pins[kProfile] ||
                proof->launchSha256 != r.pins[kLaunch] || proof->geometry != geometry) {
                return refuse("expired_console_proof");
            }
            r.expiredConsoleSha256 = proof->expiredConsoleSha256;
        }
        std::string check;
        if (!authority.now ||
            !checkRetirementObservation(profile, *obs, authority.now(), !r.expiredConsoleSha256.empty(), &check)) {
            return refuse(check.empty() ? "observation_invalid" : check.c_str());
        }
        r.fresh = obs->scope;
        // The foreign displays stay out of the marker; canRetire() compares only session and logon
        // with this scope.
        r.fresh.foreign.clear();
        r.console = obs->console;
        r.geometry = geometry;
        const std::string text = nativeStreamRetirementJson(r);

        // A different marker may only be the retired, archived marker of another profile.
        const std::optional<std::string> marker = io_.marker.read();
        if (marker && *marker != text) {
            bool archivedElsewhere = false;
            try {
                const NativeStreamRetirementRecord other = parseNativeStreamRetirement(*marker);
                // Replacing such a marker loses nothing, as its exact text is stored under its
                // hash. One that is still prepared, or cannot be parsed, leaves the flag false and
                // is a conflict.
                archivedElsewhere = other.phase == "retired" && other.profileOperation != r.profileOperation &&
                                    io_.readRecord && io_.readRecord(other.operation, sha256Hex(*marker)) == marker;
            } catch (...) {
            }
            if (!archivedElsewhere) return refuse("marker_conflict");
        }
        // Archives come before the marker because everything that follows a prepared marker reads
        // them. A copy left by an earlier try must be identical.
        for (std::size_t i = 0; i < kRetiredJournalCount; ++i) {
            if (!pinned[i]) continue;
            const auto archived = io_.readHistory(operation, i);
            if (archived ? *archived != *pinned[i] : !io_.writeHistory(operation, i, *pinned[i])) return refuse("archive_failed");
            // Reads both sides back: the archive to see that it was written, the live file to see
            // that it did not change while it was being copied.
            if (io_.readHistory(operation, i) != pinned[i] || io_.journals[i].read() != pinned[i]) return refuse("archive_failed");
        }
        if (!canRetire(r, authority)) return refuse("failed");
        if (!pinsIntact(r)) return refuse("archive_failed");
        if (io_.marker.read() != marker) return refuse("marker_conflict");
        // A repeated call that arrives at the same text finds its marker in place and does not
        // write it again.
        if (marker != text) {
            io_.marker.replace(marker, text);
            if (io_.marker.read() != text) return refuse("marker_conflict");
        }
        // Conditions may have changed while the marker was written. A refusal here returns nothing
        // but leaves the prepared marker, which a later call can pick up.
        if (!canRetire(r, authority)) return refuse("failed");
        if (!pinsIntact(r)) return refuse("archive_failed");
        return r;
    } catch (...) {
        return refuse("records_invalid");
    }
}

// Continues the same operation under a new executor: pins, replacement and generation are carried
// over, so the archives remain valid. Only prepared markers qualify.
std::optional<NativeStreamRetirementRecord> NativeStreamRetirementJournal::takeOver(
    const NativeStreamProcessIdentity& service, const NativeStreamProcessIdentity& worker,
    const NativeStreamRetirementAuthority& authority) {
    try {
        const std::optional<std::string> marker = io_.marker.read();
        if (!marker || !authority.processState || !authority.observation || !io_.readRecord || !io_.writeRecord) {
            return std::nullopt;
        }
        const NativeStreamRetirementRecord prev = parseNativeStreamRetirement(*marker);
        // If service 700 starts worker 702 after 701, it is enough that 701 is gone. A new service
        // also needs the old service gone. It is asked again around each later step, so that two
        // executors never hold the marker at once.
        const auto handOff = [&] {
            return worker != prev.worker && authority.processState(prev.worker) == State::gone &&
                   (service == prev.service || authority.processState(prev.service) == State::gone);
        };
        if (prev.phase != "prepared" || !handOff()) return std::nullopt;
        NativeStreamRetirementRecord next = prev;
        next.service = service;
        next.worker = worker;
        next.previousSha256 = sha256Hex(*marker);
        const auto observation = authority.observation();
        if (!observation) return std::nullopt;
        next.fresh = observation->scope;
        next.fresh.foreign.clear();
        next.console = observation->console;
        next.geometry = observationGeometry(*observation);
        // Read from the archive, because the earlier executor may already have removed the live
        // profile.
        const auto a0 = io_.readHistory(prev.operation, kProfile);
        if (!a0) return std::nullopt;
        const NativeStreamProfileRecord profile = parseNativeStreamProfile(*a0);
        if (observation->scope.logon == profile.scope.logon) {
            const auto proof = authority.expiredConsoleProof ? authority.expiredConsoleProof(profile, *observation)
                                                             : std::nullopt;
            if (!proof || !isSha256Hex(proof->expiredConsoleSha256) || proof->profileSha256 != prev.pins[kProfile] ||
                proof->launchSha256 != prev.pins[kLaunch] || proof->geometry != next.geometry) {
                return std::nullopt;
            }
            next.expiredConsoleSha256 = proof->expiredConsoleSha256;
        }
        const std::string text = nativeStreamRetirementJson(next);
        if (!pinsIntact(next) || io_.marker.read() != marker || !handOff()) return std::nullopt;
        // The old marker has to be stored before canRetire(next) runs, which looks it up through
        // previousSha256 and refuses with "previous_marker" if it is missing.
        if (const auto stored = io_.readRecord(prev.operation, next.previousSha256)) {
            if (*stored != *marker) return std::nullopt;
        } else if (!io_.writeRecord(prev.operation, next.previousSha256, *marker)) {
            return std::nullopt;
        }
        if (io_.readRecord(prev.operation, next.previousSha256) != marker) return std::nullopt;
        if (!canRetire(next, authority) || !pinsIntact(next) || io_.marker.read() != marker || !handOff()) {
            return std::nullopt;
        }
        io_.marker.replace(*marker, text);
        // From here the marker names the new executor. An empty result after this point does not
        // put the old marker back.
        if (io_.marker.read() != text || !canRetire(next, authority) || !pinsIntact(next) || !handOff()) {
            return std::nullopt;
        }
        return next;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace host
