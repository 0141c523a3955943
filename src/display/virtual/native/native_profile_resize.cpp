// The native display service's word on a stream profile's resize: while a session's profile holds
// the reserved display, a resize is prepared only for the request that profile recorded in flight,
// and every outcome leaves a receipt in native-stream-viewport-commit.json that ties the change
// to the profile text it started from, the runtime record and the driver's outputs. The worker
// finishes its profile only from such a receipt, so one is always written before the state moves.
#include <algorithm>
#include <stdexcept>

#include "display/journals/journal_values.h"
#include "display/journals/runtime_record.h"
#include "display/journals/stream_profile/stream_receipt_checks.h"
#include "display/journals/topology_baseline_record.h"
#include "display/topology/owned_layout.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/text/text.h"

namespace host {
namespace {

// The furthest a caller's deadline may lie ahead. With now at 10000, a deadline of 100000 is
// accepted and 100001 refused; one equal to now has already passed.
constexpr std::int64_t kUnchangedDeadlineLimitMs = 90000;
// The longest a worker's report may trail the baseline sent with it. With a baseline tick of 5000,
// a report at 95000 passes and one at 95001 does not. A report older than the baseline is refused
// before the subtraction, so the difference cannot wrap.
constexpr std::uint64_t kUnchangedScopeWindowMs = 90000;

// The receipt file holds what the service wrote, read back exactly.
bool replaceReceipt(const NativeRuntimeJournalAccess& file, const std::optional<std::string>& read,
                    const std::string& text) {
    // A file that already holds the text is not rewritten, but it is still read back. An absent
    // file compares unequal to the text, so it counts as a failure in the last step.
    if (read != text && !file.replace(read, text)) return false;
    return file.read() == text;
}

}  // namespace

// Builds the lease from the state JSON the service itself produces, through the same parser its
// readers use, so both sides see the same targets in the same order. Parser errors pass through;
// the callers here turn them into a refusal.
NativeDisplayLease NativeDisplayService::currentLeaseLocked() {
    return NativeDisplayLease{access_.processId, generation_,
                              parseNativeDisplayTargets(parseControlJson(stateJsonLocked(true, false)))};
}

// Ties the lease to what the driver reports now and yields the one driver lease id shared by all
// outputs, with each output's id and slot in the order of targets_. A difference in count, id,
// size, adapter or target gives nullopt, so a receipt never describes outputs that the state and
// the driver see differently.
std::optional<std::pair<std::uint64_t, std::vector<NativeStreamLaunchOutput>>>
NativeDisplayService::receiptOutputsLocked(const NativeDisplayLease& lease) {
    if (!controller_) return std::nullopt;
    const zorvane::vdisplay::ControllerSnapshot snapshot = controller_->snapshot();
    // The equal counts keep lease.targets[i] in range in the loop below.
    if (!snapshot.started || snapshot.faulted || snapshot.outputs.size() != targets_.size() || lease.targets.size() != targets_.size() || targets_.size() > 2)
        return std::nullopt;
    std::optional<std::uint64_t> shared;
    std::vector<NativeStreamLaunchOutput> outputs;
    for (std::size_t i = 0; i < targets_.size(); ++i) {
        // The output is looked up by id, so the driver may list its outputs in another order than
        // targets_.
        const auto found = std::find_if(snapshot.outputs.begin(), snapshot.outputs.end(),
                                        [&](const auto& o) { return o.outputId == targets_[i].outputId; });
        if (found == snapshot.outputs.end() || (shared && *shared != found->leaseId) ||
            targets_[i].outputId != monitorIds_[i])
            return std::nullopt;
        shared = found->leaseId;
        const NativeDisplayTarget& target = lease.targets[i];
        if (target.id != std::to_string(i) || target.width != targets_[i].width ||
            target.height != targets_[i].height || target.adapterHigh != found->adapterHigh ||
            target.adapterLow != found->adapterLow || target.target != found->targetId)
            return std::nullopt;
        outputs.push_back({found->outputId, found->slot});
    }
    // With no targets the loop never runs and shared stays unset, so an empty display gives no
    // receipt.
    if (!shared) return std::nullopt;
    return std::make_pair(*shared, std::move(outputs));
}

// Finds the profile record that entitles this exact request to a resize. The session must own the
// reservation, and the record must be active, not asked to stop, and have a resize in flight with
// the same request hash. An unreadable record gives nullopt just like an absent one, so callers
// need only one refusal path.
std::optional<NativeStreamProfileRecord> NativeDisplayService::profileHoldingResizeLocked(
    const std::string& sessionId, const std::string& requestSha256) {
    try {
        const auto& file = access_.profileHold.profile;
        if (reservationKey_.empty() || reservationKey_ != sessionId || !file) return std::nullopt;
        const std::optional<std::string> text = file->read();
        if (!text) return std::nullopt;
        NativeStreamProfileRecord profile = parseNativeStreamProfile(*text);
        if (profile.stream != sessionId || profile.deviceInstanceId != deviceInstanceId_ ||
            profile.phase != NativeStreamProfilePhase::active || profile.stopRequested || !profile.resize ||
            profile.resize->requestSha256 != requestSha256)
            return std::nullopt;
        // The display recorded in the profile must be the one the service has now; otherwise the
        // resize would start from a state that no longer exists.
        if (!sameDisplayLease(profile.current, currentLeaseLocked())) return std::nullopt;
        return profile;
    } catch (...) {
        return std::nullopt;
    }
}

// The two request kinds are hashed over different field lists, so each has its own lookup. The
// hash must be formed just as it was for the profile's in-flight entry, or no request would match.
std::optional<NativeStreamProfileRecord> NativeDisplayService::profileForViewportResizeLocked(
    const StreamResize& request) {
    try {
        return profileHoldingResizeLocked(request.sessionId, sha256Hex(streamResizeFields(request)));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<NativeStreamProfileRecord> NativeDisplayService::profileForTrackResizeLocked(
    const NativeTrackResize& request) {
    try {
        // A track request must survive its round trip and carry a topology epoch of at least 2;
        // epoch 1 is refused before the profile is read.
        if (!trackResizeRoundTrips(request) || request.topologyEpoch < 2) return std::nullopt;
        return profileHoldingResizeLocked(request.sessionId, sha256Hex(nativeTrackResizeFields(request)));
    } catch (...) {
        return std::nullopt;
    }
}

NativeChangeOutcome NativeDisplayService::acceptUnchangedResize(const NativeTrackResize& request,
                                                                const std::string& leaseKey, std::int64_t deadline,
                                                                const std::string& baselineText,
                                                                const std::optional<NativeRecoveryScope>& scope) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The result is dropped; the call is here for its check. It stands outside any try block, so
    // an exception reaches the caller, whereas failures inside acceptUnchangedLocked become an
    // ordinary refusal.
    canonicalResizeRequestText(NativeResizeRequest(request));
    return acceptUnchangedLocked(request, profileForTrackResizeLocked(request), leaseKey, deadline, baselineText, scope);
}

NativeChangeOutcome NativeDisplayService::acceptUnchangedResize(const StreamResize& request,
                                                                const std::string& leaseKey, std::int64_t deadline,
                                                                const std::string& baselineText,
                                                                const std::optional<NativeRecoveryScope>& scope) {
    std::lock_guard<std::mutex> guard(mutex_);
    canonicalResizeRequestText(NativeResizeRequest(request));
    return acceptUnchangedLocked(request, profileForViewportResizeLocked(request), leaseKey, deadline, baselineText,
                                 scope);
}

// Settles a resize that leaves the display as it is. It proves that the runtime record, profile,
// baseline and driver agree, puts a cancel receipt on file, then checks that nothing moved
// meanwhile. It needs mutex_ held and a profile from one of the lookups above, which guarantee
// that profile->resize is set.
NativeChangeOutcome NativeDisplayService::acceptUnchangedLocked(const NativeResizeRequest& request,
                                                                const std::optional<NativeStreamProfileRecord>& profile,
                                                                const std::string& leaseKey, std::int64_t deadline,
                                                                const std::string& baselineText,
                                                                const std::optional<NativeRecoveryScope>& scope) {
    const auto refuse = [this] { return changeReplyLocked(false, false); };
    const std::int64_t now = steadyNow();
    const auto& profileFile = access_.profileHold.profile;
    const auto& receiptFile = access_.viewportReceiptFile;
    if (!profile || pendingResize_ || pendingCount_ || recoveryPending_ || recoveryRequired_ || !controller_ ||
        !scope || !(now < deadline) || !profileFile || !receiptFile)
        return refuse();
    try {
        if (deadline > now + kUnchangedDeadlineLimitMs || !controller_->driverLeaseCurrent()) return refuse();
        if (!leaseKeyCurrentLocked(leaseKey)) return refuse();
        // The text is kept exactly as read: its hash goes into the receipt, and the journal is
        // compared with it again after the write.
        const std::optional<std::string> runtimeText = runtimeJournal_.currentText();
        if (!runtimeText) return refuse();
        const NativeDisplayRuntimeRecord runtime = parseNativeDisplayRuntime(*runtimeText);
        // Only the outputs of this record are filled and compared. The runtime must also be
        // stable, of this generation and without a baseline hash, as a recorded baseline means
        // that the display is not simply at rest.
        NativeDisplayRuntimeRecord expectedRuntime;
        for (const RuntimeOutput& o : runtimeOutputsLocked()) expectedRuntime.outputs.push_back({o.id, o.width, o.height});
        if (runtime.deviceInstanceId != deviceInstanceId_ || runtime.phase != "stable" ||
            runtime.generation != generation_ || !runtime.baselineSha256.empty() ||
            runtime.outputs != expectedRuntime.outputs)
            return refuse();
        const NativeBaselineRecord baseline = parseNativeTopologyBaseline(baselineText);
        // The worker's report is as fresh as the baseline it sends, and of the profile's logon.
        if (!baseline.scope || !profile->scope.matches(*scope) || scope->tick < baseline.scope->tick ||
            scope->tick - baseline.scope->tick > kUnchangedScopeWindowMs)
            return refuse();

        NativeStreamViewportCancelEvidence cancel;
        cancel.request = request;
        cancel.deviceInstanceId = deviceInstanceId_;
        cancel.profileOperation = profile->operation;
        cancel.resizeOperation = profile->resize->operation;
        // The profile is serialized again from the parsed record, and the file must equal that
        // text byte for byte before the receipt is written. The hash thus stands for what is
        // really on disk.
        cancel.profileBefore = nativeStreamProfileJson(*profile);
        cancel.profileBeforeSha256 = sha256Hex(cancel.profileBefore);
        cancel.baseline = baselineText;
        cancel.baselineSha256 = sha256Hex(baselineText);
        cancel.runtimeSha256 = sha256Hex(*runtimeText);
        cancel.current = currentLeaseLocked();
        // The scope is the baseline's, with only its tick moved forward to the worker's newer
        // report.
        cancel.scope = *baseline.scope;
        cancel.scope.tick = scope->tick;
        const auto outputs = receiptOutputsLocked(cancel.current);
        if (!outputs) return refuse();
        cancel.lease = outputs->first;
        cancel.outputs = outputs->second;
        const std::string ours = nativeStreamViewportCancelJson(cancel);
        if (profileFile->read() != cancel.profileBefore) return refuse();

        // Whatever the file held is passed on to replaceReceipt, so the replacement is made
        // against the text that was judged here.
        const std::optional<std::string> read = receiptFile->read();
        std::string chosen = ours;
        if (read) {
            std::optional<NativeStreamViewportCancelEvidence> existing;
            try {
                // A receipt that cannot be parsed is treated like one for another request:
                // existing stays empty and the new text replaces it.
                existing = parseNativeStreamViewportCancel(*read);
            } catch (...) {
            }
            if (existing && existing->profileBefore == cancel.profileBefore &&
                canonicalResizeRequestText(existing->request) == canonicalResizeRequestText(request)) {
                // A newer report of the same request is already on record.
                if (scope->tick < existing->scope.tick) return refuse();
                // The evidence is assembled from the present state and the new report, not from
                // the old receipt, so that the old one is tested against the facts. If it passes,
                // chosen equals the text read and replaceReceipt writes nothing; if not, the new
                // receipt takes its place.
                NativeStreamProfileEvidence evidence;
                evidence.stream = profile->stream;
                evidence.operation = profile->operation;
                evidence.deviceInstanceId = profile->deviceInstanceId;
                evidence.session = profile->session;
                evidence.lease = cancel.current;
                evidence.scope = cancel.scope;
                evidence.console = profile->console;
                evidence.topology = baseline.topology.ccd;
                // A repeated report is answered from the receipt already written.
                if (existing->lease == cancel.lease && existing->outputs == cancel.outputs &&
                    viewportCancelConsistent(*profile, evidence, request, *existing, *runtimeText, false))
                    chosen = *read;
            }
        }
        if (!replaceReceipt(*receiptFile, read, chosen)) return refuse();
        // Nothing may have moved while the receipt was written.
        const bool settled = profileFile->read() == cancel.profileBefore && runtimeJournal_.currentText() == runtimeText &&
                             steadyNow() < deadline && controller_->driverLeaseCurrent() &&
                             leaseKeyCurrentLocked(leaseKey);
        // A receipt already written stays on file even when settled is false. A repeat of the same
        // request against the same profile text finds it again above.
        return changeReplyLocked(settled, false);
    } catch (...) {
        return refuse();
    }
}

// Writes the receipt for the pending resize, whether it was applied or rolled back. It changes no
// member state. False means that the caller has no confirmed receipt to rely on: something was
// missing or did not match, the write failed, or the profile changed during it.
bool NativeDisplayService::journalResizeCommitLocked(const std::vector<RuntimeOutput>& outputs,
                                                     const std::optional<NativeRecoveryScope>& scope) {
    try {
        const auto& profileFile = access_.profileHold.profile;
        const auto& receiptFile = access_.viewportReceiptFile;
        if (!pendingResize_ || !pendingResize_->profile || !pendingResize_->profile->resize || !baseline_ ||
            !baseline_->scope || !controller_ || !scope || !profileFile || !receiptFile)
            return false;
        const NativeStreamProfileRecord& profile = *pendingResize_->profile;
        const std::string profileBefore = nativeStreamProfileJson(profile);
        if (profileFile->read() != profileBefore || !profile.scope.matches(*scope)) return false;
        // The runtime record is built from the outputs passed in, not read from the journal, and
        // its hash stands for the stable record those outputs give. Its baseline hash is left
        // unset, matching the rest state that acceptUnchangedLocked demands.
        NativeDisplayRuntimeRecord runtime;
        runtime.deviceInstanceId = deviceInstanceId_;
        runtime.phase = "stable";
        runtime.generation = generation_;
        for (const RuntimeOutput& o : outputs) runtime.outputs.push_back({o.id, o.width, o.height});
        const std::string runtimeSha256 = sha256Hex(nativeDisplayRuntimeJson(runtime));
        // The receipt's "after" is the service's state at this moment, while its "before" is the
        // lease the profile recorded, so the state must already show the resized or restored
        // targets when this runs.
        const NativeDisplayLease after = currentLeaseLocked();
        const auto driven = receiptOutputsLocked(after);
        if (!driven) return false;
        // Both kinds of commit receipt name the same change.
        const auto fill = [&](auto& commit) {
            commit.deviceInstanceId = deviceInstanceId_;
            commit.profileOperation = profile.operation;
            commit.resizeOperation = profile.resize->operation;
            commit.profileBefore = profileBefore;
            commit.profileBeforeSha256 = sha256Hex(profileBefore);
            commit.baselineSha256 = baselineSha256_;
            commit.runtimeSha256 = runtimeSha256;
            commit.rollback = pendingResize_->rolledBack;
            commit.before = profile.current;
            commit.after = after;
            commit.scope = *scope;
            commit.lease = driven->first;
            commit.outputs = driven->second;
        };
        std::string receipt;
        if (pendingResize_->tracks) {
            NativeStreamTrackCommitEvidence commit;
            commit.request = *pendingResize_->tracks;
            fill(commit);
            // This must follow fill, which sets commit.rollback. A rolled back change records the
            // baseline's own layout; an applied one records the layout computed from the requested
            // tracks.
            commit.placements = commit.rollback ? baseline_->topology.layout
                                                : validateOwnedLayout(baseline_->topology, commit.request.tracks).layout;
            // The receipt is checked against the baseline text in the journal, not just the copy
            // in memory, using the same layout rule as above. Without a stored text there is no
            // receipt.
            if (!baselineJournal_ || !baselineJournal_->storedText() ||
                !commit.matchesBaseline(*baselineJournal_->storedText(), [](const NativeTopologyBaseline& b,
                                                                            std::span<const NativeTrack> tracks) {
                    return validateOwnedLayout(b, tracks).layout;
                }))
                return false;
            receipt = nativeStreamTrackCommitJson(commit);
        } else {
            NativeStreamViewportCommit commit;
            commit.request = pendingResize_->resize;
            fill(commit);
            receipt = nativeStreamViewportCommitJson(commit);
        }
        // An earlier receipt is replaced whatever it says; unlike the unchanged case, none is
        // reused.
        if (!replaceReceipt(*receiptFile, receiptFile->read(), receipt)) return false;
        // The profile is read again after the write, because a receipt tied to a text that has
        // since changed could not finish that profile. The receipt itself is not taken back.
        return profileFile->read() == profileBefore;
    } catch (...) {
        return false;
    }
}

}  // namespace host
