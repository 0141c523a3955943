/*
 * Takes the console's display out of the desktop for one stream and later puts it back, with a
 * journal record kept in step. One object runs either begin or recover, once, and finish then
 * closes what begin opened. Each of them hands the topology change to a transaction whose prepare
 * callback writes the journal before the change and whose complete callback writes it after the
 * result is verified. The callbacks and the evidence checks share profileRecord_ and profileKey_;
 * each journal step returns a new key, and an empty key means that the step was refused.
 */
#include "display/virtual/stream_profile/stream_profile_worker.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "display/journals/journal_values.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_payload.h"
#include "display/topology/console_profile/console_profile_request.h"
#include "display/topology/path_fingerprints.h"
#include "display/topology/topology_baseline.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/text/text.h"

namespace host {
namespace {

// Reasons that callers read through reason(). The first is also thrown as exception text, but the
// catch-all handlers here do not read that text and report their own reason instead.
constexpr const char* kIdentityChanged = "native_stream_profile_identity_changed";
constexpr const char* kRecoveryRequired = "native_stream_profile_recovery_required";

// Compares both halves of the two adapter LUIDs as well as the source and target ids, because
// those ids are numbered per adapter: source 0 on one adapter is not source 0 on another.
bool namesConsole(const NativeForeignBinding& f, const DisplayV2Console& c) {
    return f.sourceAdapterLow == c.sourceAdapter.LowPart && f.sourceAdapterHigh == c.sourceAdapter.HighPart &&
           f.targetAdapterLow == c.targetAdapter.LowPart && f.targetAdapterHigh == c.targetAdapter.HighPart &&
           f.source == c.source && f.target == c.target;
}

// A path of the console that is listed without the active flag counts as off, and so does a
// console with no path at all.
bool consoleActive(const NativeCcdData& raw, const DisplayV2Console& console) {
    return std::any_of(raw.paths.begin(), raw.paths.end(), [&](const DisplayConfigPath& p) {
        return (p.flags & kPathActive) != 0 && pathIsConsole(p, console);
    });
}

}  // namespace

ConsoleStreamProfileWorker::ConsoleStreamProfileWorker(std::uint32_t servicePid, std::uint32_t sessionId,
                                                       NativeRuntimeJournalAccess journal,
                                                       NativeStreamProfileWorkerAccess access)
    : servicePid_(servicePid), sessionId_(sessionId), journal_(std::move(journal)), access_(std::move(access)) {}

// Returns false so that a caller can record the reason and leave in one statement. The journal and
// profileKey_ stay as they are, so a profile already written can still be restored or recovered
// afterwards.
bool ConsoleStreamProfileWorker::reject(const std::string& reason) {
    reason_ = reason;
    active_ = false;
    return false;
}

// Leases from separate reads are derived here with the same servicePid_, so they can be compared
// with each other and with the recorded one.
NativeDisplayLease ConsoleStreamProfileWorker::observedLease(const Json& state) const {
    return leaseFromNativeDisplayState(state, servicePid_);
}

// Keeps the recorded binding and replaces just the adapter with the one resolved now. A later
// comparison with the record therefore tests the adapter, while the machine UUID needs its own
// check.
NativeConsoleBinding ConsoleStreamProfileWorker::reboundConsole(const NativeConsoleAdapterIdentity& adapter) const {
    NativeConsoleBinding binding = profileRecord_.console;
    binding.adapter = adapter;
    return binding;
}

// The topology is validated against the lease's targets before the baseline is built from it.
// Either validation may throw, which checkEvidence turns into false and stableEvidence passes on.
NativeRecoveryScope ConsoleStreamProfileWorker::observedScope(const NativeCcdData& raw,
                                                              const NativeDisplayLease& lease) const {
    const NativeCcdData reduced = validateStreamProfileTopology(raw, lease.targets);
    return access_.scopeFromBaseline(validateTopologyBaseline(reduced, lease.targets, "0"));
}

// Runs before each journal step that goes through captureEvidence, and during a transaction as its
// evidenceIntact. The checks go from session and launch record through lease, machine and adapter
// to the display scope, and the first mismatch ends them. An exception from a read or a validation
// counts as a mismatch too, so a state that cannot be read is never taken as proof.
bool ConsoleStreamProfileWorker::checkEvidence(bool viaService) {
    try {
        const NativeStreamProfileRecord& r = profileRecord_;
        if (!access_.sessionReady || !access_.sessionReady(viaService)) return false;
        if (!isSha256Hex(r.launchSha256)) return false;
        if (!access_.launchCheck || !access_.launchCheck(r, recovering_)) return false;
        const Json state = access_.readDisplayState(viaService);
        const NativeDisplayLease lease = observedLease(state);
        if (jsonString(&jsonMember(&state, "deviceInstanceId")) != r.deviceInstanceId ||
            !sameDisplayLease(lease, r.current))
            return false;
        const auto uuid = normalizeGuidText(access_.readMachineUuid());
        if (!uuid || *uuid != r.console.machineUuid) return false;
        const auto adapter = access_.adapterIdentity(r.console.adapter.adapterLuid);
        if (!adapter || !sameStreamConsoleIdentity(reboundConsole(*adapter), r.console)) return false;
        const NativeCcdData raw = access_.topology.query();
        const NativeRecoveryScope current = observedScope(raw, lease);
        // While the console is off its path is no display of the logon's any more.
        NativeRecoveryScope expected = r.scope;
        // Without this the switch would invalidate its own evidence. If the recorded scope names
        // the console and a monitor B, and the console is now off, the console is dropped and B
        // alone is expected. While the console is still active, as before the switch or after the
        // restore, the scope is compared whole.
        if (r.profile.suppressedConsole && !consoleActive(raw, *r.profile.suppressedConsole))
            std::erase_if(expected.foreign,
                          [&](const NativeForeignBinding& f) { return namesConsole(f, *r.profile.suppressedConsole); });
        return expected.equivalent(current);
    } catch (...) {
        return false;
    }
}

NativeStreamProfileEvidence ConsoleStreamProfileWorker::captureEvidence(const NativeCcdData& expected, bool viaService) {
    // checkEvidence keeps none of what it read, so the values are read again below, and the
    // evidence is built from that second reading.
    if (!checkEvidence(viaService)) throw std::runtime_error(kIdentityChanged);
    const NativeStreamProfileRecord& r = profileRecord_;
    const Json state = access_.readDisplayState(viaService);
    const NativeDisplayLease lease = observedLease(state);
    const auto adapter = access_.adapterIdentity(r.console.adapter.adapterLuid);
    // The adapter may have gone since the check above, so the result is tested again before it is
    // dereferenced.
    if (!adapter) throw std::runtime_error(kIdentityChanged);
    const NativeCcdData raw = access_.topology.query();
    const NativeCcdData now = validateStreamProfileTopology(raw, lease.targets);
    const NativeCcdData wanted = validateStreamProfileTopology(expected, lease.targets);
    // Both sides go through the same validation first, so just the paths outside the lease are
    // compared in the same form. A foreign path that changed between the transaction's query and
    // this one stops the journal step.
    if (foreignPathFingerprints(wanted, {}) != foreignPathFingerprints(now, {}))
        throw std::runtime_error("native_stream_profile_topology_changed");
    NativeStreamProfileEvidence evidence;
    evidence.stream = r.stream;
    evidence.operation = r.operation;
    evidence.deviceInstanceId = r.deviceInstanceId;
    evidence.session = r.session;
    evidence.lease = lease;
    evidence.scope = access_.scopeFromBaseline(validateTopologyBaseline(now, lease.targets, "0"));
    evidence.console = reboundConsole(*adapter);
    // Keeps the topology as queried, while the scope above comes from the validated form.
    evidence.topology = raw;
    return evidence;
}

// Unlike checkEvidence, this does not require the lease to equal profileRecord_.current, since the
// lease may rightly have moved. Two equal readings around the gathering stand in for that
// comparison. Exceptions are not caught here.
NativeStreamProfileEvidence ConsoleStreamProfileWorker::stableEvidence(bool viaService) {
    const NativeStreamProfileRecord& r = profileRecord_;
    auto require = [](bool holds) {
        if (!holds) throw std::runtime_error(kIdentityChanged);
    };
    require(access_.sessionReady && access_.sessionReady(viaService) && access_.launchCheck &&
            access_.launchCheck(r, recovering_));
    const Json state = access_.readDisplayState(viaService);
    const NativeDisplayLease lease = observedLease(state);
    require(jsonString(&jsonMember(&state, "deviceInstanceId")) == r.deviceInstanceId);
    const auto uuid = normalizeGuidText(access_.readMachineUuid());
    require(uuid && *uuid == r.console.machineUuid);
    const auto adapter = access_.adapterIdentity(r.console.adapter.adapterLuid);
    require(adapter.has_value());
    NativeConsoleBinding console = reboundConsole(*adapter);
    require(sameStreamConsoleIdentity(console, r.console));
    const NativeCcdData raw = access_.topology.query();
    NativeStreamProfileEvidence evidence;
    evidence.stream = r.stream;
    evidence.operation = r.operation;
    evidence.deviceInstanceId = r.deviceInstanceId;
    evidence.session = r.session;
    evidence.lease = lease;
    evidence.scope = observedScope(raw, lease);
    evidence.console = std::move(console);
    evidence.topology = raw;
    require(r.matchesEvidence(evidence, 1, true));
    // Readiness is asked a second time because the session may have changed while the state,
    // adapter and topology were read.
    require(access_.sessionReady(viaService));
    // A second read: the lease must not have moved while the evidence was gathered.
    require(sameDisplayLease(observedLease(access_.readDisplayState(viaService)), lease));
    return evidence;
}

// The callbacks hold this, so the worker must outlive the transaction. The restoring flag serves
// as both force and viaService: a restore may go on during a shutdown and reads the display state
// through the service, whereas an entry does neither.
NativeStreamProfileTransactionAccess ConsoleStreamProfileWorker::transactionAccess(bool restoring) {
    NativeStreamProfileTransactionAccess t;
    t.query = access_.topology.query;
    t.configure = access_.topology.configure;
    t.proceed = [this, restoring] { return access_.sessionReady && access_.sessionReady(restoring); };
    t.now = access_.topology.now;
    t.wait = access_.topology.sleep;
    t.evidenceIntact = [this, restoring] { return checkEvidence(restoring); };
    return t;
}

bool ConsoleStreamProfileWorker::begin(const Json& request, const std::string& operation, bool trackProfileAllowed) {
    // recover sets the same flag, so a second call of either returns false and leaves reason()
    // from the first call unchanged.
    if (begun_) return false;
    begun_ = true;
    win32Error_ = 0;
    try {
        const NativeConsoleModelProof proof = parseConsoleProfileRequest(request, trackProfileAllowed);
        const Json& launch = jsonMember(&request, "profileLaunchSha256");
        const NativeStreamProfileWorkerAccess& a = access_;
        // The callbacks are tested for presence before sessionReady is called last, so an
        // incomplete access object ends in a plain rejection. launchCheck is only tested here,
        // because it needs the record that is filled in below.
        if (!isSha256Hex(operation) || !launch.isString() || !isSha256Hex(std::get<std::string>(launch)) ||
            sessionId_ == 0 || sessionId_ == 0xFFFFFFFFu || !a.sessionReady || !a.readDisplayState ||
            !a.scopeFromBaseline || !a.readMachineUuid || !a.adapterIdentity || !a.stopStream || !a.launchCheck ||
            !a.sessionReady(false))
            return reject(kIdentityChanged);
        const Json state = a.readDisplayState(false);
        const NativeDisplayLease lease = observedLease(state);
        const std::string deviceInstanceId = jsonString(&jsonMember(&state, "deviceInstanceId"));
        const auto held = journal_.bindDevice(deviceInstanceId);
        // A device whose last profile reached restored can be used again. In any other phase an
        // earlier profile may still own the desktop, and starting over it would lose the layout
        // that has to be given back.
        if (held && held->phase != NativeStreamProfilePhase::restored) return reject(kRecoveryRequired);
        // Set only once the journal has shown no open profile. From here until prepare runs, a
        // failure leaves finish nothing to do beyond stopping the stream.
        topologyUntouched_ = true;

        const NativeCcdData raw = a.topology.query();
        const ConsoleIdentityResolution console =
            resolveConsoleIdentity(proof, a.readMachineUuid(), false, raw.paths, lease.targets, a.adapterIdentity);
        if (!console.binding) return reject("native_stream_profile_console_unverified");

        NativeStreamProfileRecord r;
        r.stream = jsonString(&jsonMember(&request, "sessionId"));
        r.operation = operation;
        r.deviceInstanceId = deviceInstanceId;
        r.session = sessionId_;
        // Both leases start equal. Later checks and the restore's targets use current.
        r.current = lease;
        r.entry = lease;
        r.console = *console.binding;
        const DisplayV2Console path{r.console.sourceAdapter, r.console.targetAdapter, r.console.source,
                                    r.console.target};
        r.profile = streamProfileLayoutSuppressingConsole(raw, lease.targets, path);
        // The profile and the scope are derived from the one query above, so hash, layout and
        // scope describe the same moment. A record that fails validation throws and ends as an
        // entry failure.
        r.profileSha256 = sha256Hex(streamProfilePayloadJson(r.profile));
        r.scope = a.scopeFromBaseline(validateTopologyBaseline(r.profile.topology, lease.targets, "0"));
        r.launchSha256 = std::get<std::string>(launch);
        validateStreamProfileRecord(r);
        // Stored before the launch check and the transaction because captureEvidence and
        // checkEvidence read profileRecord_, not the local record.
        profileRecord_ = std::move(r);
        if (!a.launchCheck(profileRecord_, false)) return reject("native_stream_profile_launch_unverified");

        NativeStreamProfileTransactionAccess t = transactionAccess(false);
        t.prepare = [this](const NativeCcdData& current, const NativeCcdData&) {
            // Cleared before anything that can throw. If the evidence or the commit fails, finish
            // then no longer assumes an untouched desktop and demands a journal key.
            topologyUntouched_ = false;
            const NativeStreamProfileEvidence evidence = captureEvidence(current, false);
            profileKey_ = journal_.commitPrepared(profileRecord_, evidence);
            return profileKey_.has_value();
        };
        t.complete = [this](const NativeCcdData& verified) {
            if (!profileKey_) return false;
            const NativeStreamProfileEvidence evidence = captureEvidence(verified, false);
            profileKey_ = journal_.activate(*profileKey_, evidence);
            // Takes the journal's version of the record only if activation succeeded, so later
            // comparisons use what was really written.
            if (const auto now = journal_.currentRecord(); profileKey_ && now) profileRecord_ = *now;
            return profileKey_.has_value();
        };
        const std::vector<NativeDisplayTarget> targets = profileRecord_.profile.targets;
        const NativeStreamProfileTransactionResult result =
            runStreamProfileTransaction(profileRecord_.profile, targets, false, std::move(t), kStreamProfileTimeLimitMs);
        win32Error_ = result.win32Error;
        if (!result.ok) return reject(result.reason);
        // A verified topology is not enough: the profile counts as active only when the journal
        // also accepts further changes. Otherwise active_ stays false, and finish still finds the
        // key to restore with.
        if (!journal_.readyForChange()) return reject("native_stream_profile_entry_failed");
        active_ = true;
        reason_.clear();
        // Handled apart from the other exceptions so that the Windows error code reaches
        // win32Error().
        return true;
    } catch (const NativeTopologyWindowsError& e) {
        win32Error_ = e.code;
        return reject("native_stream_profile_query_failed");
    } catch (...) {
        return reject("native_stream_profile_entry_failed");
    }
}

// Shared by finish and recover. The evidence is captured against the topology the transaction has
// just verified, so a desktop that changed again is not recorded as restored. A refused journal
// step empties profileKey_, which both callers test after the transaction.
bool ConsoleStreamProfileWorker::completeRestore(const NativeCcdData& verified) {
    if (!profileKey_) return false;
    const NativeStreamProfileEvidence evidence = captureEvidence(verified, true);
    profileKey_ = journal_.markRestored(*profileKey_, evidence);
    return profileKey_.has_value();
}

bool ConsoleStreamProfileWorker::finish() {
    active_ = false;
    try {
        if (!access_.stopStream) throw std::runtime_error("no stream stop");
        // The stream stops before any display is touched. If that fails, the journal is left alone
        // and the desktop is not switched back under a capture that may still be running.
        access_.stopStream();
    } catch (...) {
        reason_ = "native_stream_profile_capture_stop_failed";
        return false;
    }
    // Also covers a repeated call: a successful restore sets this flag, so the next finish just
    // stops the stream again.
    if (topologyUntouched_) return true;
    if (!profileKey_ || !journal_.currentRecord()) return reject(kRecoveryRequired);
    // The reason used when something below throws or the restore is skipped. A transaction that
    // ran and failed replaces it with its own reason.
    std::string working = kRecoveryRequired;
    try {
        // The stop is recorded first, so whoever finds the profile later knows it was ending.
        std::optional<NativeStreamProfileKey> stopped;
        const std::optional<NativeStreamProfileRecord> current = journal_.currentRecord();
        // The stop is written only on the revision this worker holds. If the journal's active key
        // differs or the profile is already restored, stopped stays empty and the call is rejected
        // below. A stop recorded earlier keeps its key, so no second revision is made for it.
        if (current && journal_.activeKey() == profileKey_ && current->phase != NativeStreamProfilePhase::restored) {
            if (current->stopRequested) {
                stopped = journal_.activeKey();
            } else {
                NativeStreamProfileRecord next = *current;
                next.stopRequested = true;
                stopped = journal_.commitNextRevision(next);
            }
        }
        profileKey_ = stopped;
        if (!profileKey_) return reject(working);
        // The commit made a new revision, and the checks in the restore must compare against that
        // one.
        if (const auto now = journal_.currentRecord()) profileRecord_ = *now;
        const bool resizeInFlight = profileRecord_.resize.has_value();
        // A resize that may have reached the displays is the recovery's to sort out.
        if (!resizeInFlight || resizeUnapplied_) {
            NativeStreamProfileTransactionAccess t = transactionAccess(true);
            t.prepare = [this, resizeInFlight](const NativeCcdData& before, const NativeCcdData&) {
                if (!profileKey_) return false;
                const NativeStreamProfileEvidence evidence = captureEvidence(before, true);
                profileKey_ = resizeInFlight ? journal_.beginRestore(*profileKey_, evidence)
                                             : journal_.markRestoring(*profileKey_, evidence);
                return profileKey_.has_value();
            };
            t.complete = [this](const NativeCcdData& verified) { return completeRestore(verified); };
            const std::vector<NativeDisplayTarget> targets = profileRecord_.current.targets;
            const NativeStreamProfileTransactionResult result = runStreamProfileTransaction(
                profileRecord_.profile, targets, true, std::move(t), kStreamProfileTimeLimitMs);
            // The key is tested as well as the result because the callbacks replace it, and an
            // empty one means that the last journal step was refused.
            if (result.ok && profileKey_) {
                if (const auto now = journal_.currentRecord()) profileRecord_ = *now;
                topologyUntouched_ = true;
                reason_.clear();
                return true;
            }
            working = result.reason;
        }
    } catch (...) {
    }
    // Reached after an exception, a skipped restore or a failed transaction. The journal's own key
    // is used because a refused step may already have emptied profileKey_.
    if (const auto key = journal_.activeKey()) journal_.enterRecovery(*key);
    return reject(working);
}

bool ConsoleStreamProfileWorker::recover(const Json& request) {
    if (begun_) return false;
    begun_ = true;
    active_ = false;
    // Must be set before checkEvidence runs, since it is passed to launchCheck.
    recovering_ = true;
    try {
        const NativeStreamProfileWorkerAccess& a = access_;
        // A value that is not a string gives nothing, which keeps it apart from a string that is
        // present but empty.
        auto text = [&](const char* key) -> std::optional<std::string> {
            const Json& value = jsonMember(&request, key);
            if (!value.isString()) return std::nullopt;
            return std::get<std::string>(value);
        };
        const Json& generationValue = jsonMember(&request, "generation");
        const auto session = text("sessionId");
        const auto device = text("deviceInstanceId");
        const auto journalSha256 = text("journalSha256");
        const auto operation = text("operation");
        // The two hashes come together or not at all. Both empty means that the caller knows of no
        // journal; an empty journal hash beside a valid operation hash is refused.
        const bool shaPair = journalSha256 && operation &&
                             ((journalSha256->empty() && operation->empty()) ||
                              (isSha256Hex(*journalSha256) && isSha256Hex(*operation)));
        // The size test admits exactly the seven members read here, so an extra one is refused. A
        // generation must be whole and lie between 1 and 4294967295, which makes the later cast
        // exact: 1.5 and 4294967296 are both refused. The callbacks are tested before the first
        // use of them below.
        if (sessionId_ == 0 || sessionId_ == 0xFFFFFFFFu || !request.isObject() ||
            std::get<JsonObject>(request).size() != 7 || text("type") != "worker.profile.recover" ||
            jsonMember(&request, "workerExited") != Json(true) || !session || !isJournalIdentifier(*session) ||
            !device || !isRootDisplayInstanceId(*device) || !generationValue.isNumber() ||
            !isWholeNumberInRange(std::get<double>(generationValue), 1, 4294967295.0) || !shaPair ||
            !a.sessionReady || !a.readDisplayState || !a.scopeFromBaseline || !a.readMachineUuid ||
            !a.adapterIdentity || !a.stopStream)
            return reject("native_stream_profile_recovery_request_invalid");
        a.stopStream();
        if (!a.sessionReady(true)) return reject(kIdentityChanged);
        const Json state = a.readDisplayState(true);
        const NativeDisplayLease lease = observedLease(state);
        // The request must name the device and lease generation the service reports now. A request
        // made for an earlier lease is turned away before the journal is opened.
        if (jsonString(&jsonMember(&state, "deviceInstanceId")) != *device ||
            lease.generation != static_cast<std::uint32_t>(std::get<double>(generationValue)))
            return reject("native_stream_profile_lease_changed");
        const auto held = journal_.bindDevice(*device);
        // With no record for the device there is nothing to restore, which is a success only if
        // the request named no journal either. A hash without a record means that the two sides
        // disagree.
        if (!held) {
            if (!journalSha256->empty()) return reject(kRecoveryRequired);
            topologyUntouched_ = true;
            return true;
        }
        profileRecord_ = *held;
        profileKey_ = journal_.activeKey();
        // The request must match the stored profile in revision hash, operation, stream and
        // session. A request based on an older revision has another hash and is refused.
        if (!profileKey_ || profileKey_->sha256 != *journalSha256 || profileRecord_.operation != *operation ||
            profileRecord_.stream != *session || profileRecord_.session != sessionId_)
            return reject(kRecoveryRequired);
        // A lease a resize moved is proven only by that resize's receipt.
        std::optional<NativeStreamProfileJournal::ResizeCheck> resizeCheck;
        if (!profileRecord_.resize) {
            if (!sameDisplayLease(lease, profileRecord_.current)) return reject(kRecoveryRequired);
        } else {
            resizeCheck = takeResizeReceipt(lease);
            if (!resizeCheck) return reject(kRecoveryRequired);
        }
        // Compares the observed lease with profileRecord_.current, so even a lease accepted
        // through a receipt passes only if the record in memory carries it.
        if (!checkEvidence(true)) return reject(kRecoveryRequired);
        // The earlier worker may have ended after recording the restore. The displays are then
        // only confirmed against the record, with no further change to them.
        if (profileRecord_.phase == NativeStreamProfilePhase::restored) {
            const NativeStreamProfileEvidence evidence = captureEvidence(a.topology.query(), true);
            if (!profileRecord_.matchesEvidence(evidence, 3, false)) return reject(kRecoveryRequired);
            topologyUntouched_ = true;
            reason_.clear();
            return true;
        }
        NativeStreamProfileTransactionAccess t = transactionAccess(true);
        // A copy of its own, because prepare replaces profileRecord_ while the journal check still
        // has to compare with the profile as it was found.
        const NativeStreamProfileRecord copy = profileRecord_;
        t.prepare = [this, copy, resizeCheck](const NativeCcdData& current, const NativeCcdData&) {
            if (!profileKey_) return false;
            const NativeStreamProfileEvidence evidence = captureEvidence(current, true);
            const NativeStreamProfileJournal::RecordCheck sameProfile = [copy](const NativeStreamProfileRecord& r) {
                return sameStreamOperation(r, copy);
            };
            // Takes the record over for this run before the desktop is changed. The journal
            // applies sameProfile to its own record, and an empty ResizeCheck is passed when no
            // resize was in flight.
            profileKey_ = journal_.rebindRuntime(*profileKey_, evidence, sameProfile,
                                                 resizeCheck ? *resizeCheck : NativeStreamProfileJournal::ResizeCheck{});
            if (const auto now = journal_.currentRecord(); profileKey_ && now) profileRecord_ = *now;
            return profileKey_.has_value();
        };
        t.complete = [this](const NativeCcdData& verified) { return completeRestore(verified); };
        const std::vector<NativeDisplayTarget> targets = profileRecord_.current.targets;
        const NativeStreamProfileTransactionResult result =
            runStreamProfileTransaction(profileRecord_.profile, targets, true, std::move(t), kStreamProfileTimeLimitMs);
        if (result.ok && profileKey_) {
            if (const auto now = journal_.currentRecord()) profileRecord_ = *now;
            topologyUntouched_ = true;
            reason_.clear();
            return true;
        }
        if (const auto key = journal_.activeKey()) journal_.enterRecovery(*key);
        return reject(kRecoveryRequired);
    } catch (...) {
        return reject(kRecoveryRequired);
    }
}

}  // namespace host
