// The guarded count change on the service's side: checked against the service's own state, the
// worker's lease key and baseline, recorded before the driver is touched so that it can be undone.
#include <chrono>
#include <stdexcept>

#include "display/topology/owned_layout.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/text/text.h"
#include "foundation/time/clocks.h"

namespace host {

namespace {

using zorvane::vdisplay::OutputSpec;

constexpr std::int64_t kCountDeadlineLimitMs = 25000;
constexpr std::int64_t kResizeDeadlineLimitMs = 90000;

bool outputSizeAllowed(std::uint32_t width, std::uint32_t height) {
    return width >= 320 && width <= 7680 && height >= 200 && height <= 4320 &&
           std::uint64_t{width} * height <= 33177600;
}

bool sizesEqual(const std::vector<OutputSpec>& a, const std::vector<OutputSpec>& b) { return a == b; }

}  // namespace

std::int64_t NativeDisplayService::steadyNow() const {
    return access_.steadyMs ? access_.steadyMs() : steadyMilliseconds();
}

std::vector<NativeDisplayService::RuntimeOutput> NativeDisplayService::runtimeOutputsLocked() const {
    std::vector<RuntimeOutput> outputs;
    for (std::size_t i = 0; i < targets_.size(); ++i)
        outputs.push_back({std::to_string(i), targets_[i].width, targets_[i].height});
    return outputs;
}

bool NativeDisplayService::leaseKeyCurrentLocked(const std::string& leaseKey) {
    const Json state = parseControlJson(stateJsonLocked(true, false));
    const Json config = access_.readConfig ? access_.readConfig() : Json{};
    return nativeDisplaySnapshotMatchesConfig(config, state) && nativeDisplayStateSignature(state) == leaseKey;
}

NativeChangeOutcome NativeDisplayService::changeReplyLocked(bool accepted, bool driverChangeAttempted) {
    NativeChangeOutcome outcome;
    outcome.accepted = accepted;
    outcome.driverChangeAttempted = driverChangeAttempted;
    outcome.pending = configurationPendingLocked();
    try {
        zorvane::vdisplay::ControllerSnapshot snapshot;
        if (controller_) snapshot = controller_->snapshot();
        outcome.recoveryRequired = recoveryPending_ || recoveryRequired_ || !controller_ || snapshot.faulted;
        outcome.snapshot = stateJsonLocked(controller_ && snapshot.started, outcome.recoveryRequired);
    } catch (...) {
        outcome.accepted = false;
        outcome.recoveryRequired = true;
        outcome.snapshot.clear();
    }
    return outcome;
}

bool NativeDisplayService::applyOutputsLocked(const std::vector<OutputSpec>& outputs, bool& changed) {
    changed = false;
    if (!controller_ || generation_ == 0xFFFFFFFFu) return false;
    if (sizesEqual(outputs, targets_)) {
        const auto snapshot = controller_->snapshot();
        return snapshot.started && !snapshot.faulted;
    }
    if (!recordRuntimePhaseLocked("changing", outputs_, generation_ + 1)) {
        recoveryRequired_ = true;
        return false;
    }
    ++generation_;
    changed = true;
    const bool ok = controller_->applyOutputs(outputs);
    if (ok) targets_ = outputs;
    return ok;
}

void NativeDisplayService::clearPendingCountChange() { pendingCount_.reset(); }

void NativeDisplayService::rollbackPendingCountLocked() noexcept {
    if (!pendingCount_) return;
    try {
        const std::vector<OutputSpec> saved = pendingCount_->previousOutputs;
        pendingCount_.reset();
        bool changed = false;
        applyOutputsLocked(saved, changed);
        recoveryRequired_ = true;
        scheduleRecoveryLocked();
        recordRuntimePhaseLocked("recovery");
        publishStateLocked(controller_ && controller_->snapshot().started, true);
    } catch (...) {
        pendingCount_.reset();
        recoveryRequired_ = true;
        recordRuntimePhaseLocked("recovery");
        publishStateLocked(false, true);
    }
}

bool NativeDisplayService::acceptBaselineLocked(const std::string& leaseKey, const std::string& baselineText,
                                                const std::optional<NativeRecoveryScope>& scope, std::uint64_t windowMs,
                                                const std::optional<std::string>& replacedMonitor,
                                                const std::function<bool(const NativeBaselineRecord&)>& layoutFits) {
    if (!leaseKeyCurrentLocked(leaseKey)) return false;
    const NativeBaselineRecord baseline = parseNativeTopologyBaseline(baselineText);
    const Json state = parseControlJson(stateJsonLocked(true, false));
    // A baseline taken later than the request's own scope wraps around and is refused as well.
    if (!baseline.scope || !scope || !baseline.scope->matches(*scope) || scope->tick - baseline.scope->tick > windowMs ||
        baseline.deviceInstanceId != deviceInstanceId_ || baseline.generation != generation_ ||
        (replacedMonitor && baseline.topology.replacedMonitor != *replacedMonitor) ||
        baseline.topology.targets != parseNativeDisplayTargets(state) || (layoutFits && !layoutFits(baseline)))
        return false;
    if (!baselineJournal_) throw std::runtime_error("native_baseline_missing");
    baselineJournal_->bindDevice(deviceInstanceId_);
    // A refused write (a full disk, a file another process holds) leaves the journal and the
    // driver as they were: the change is refused and the service goes on as it stands.
    if (!baselineJournal_->write(baseline)) return false;
    if (!baselineJournal_->bound() || !baselineJournal_->storedText() || !baselineJournal_->stored())
        throw std::runtime_error("native_baseline_missing");
    baselineSha256_ = sha256Hex(*baselineJournal_->storedText());
    baseline_ = *baselineJournal_->stored();
    return true;
}

NativeChangeOutcome NativeDisplayService::applyOpenChangeLocked(const std::vector<OutputSpec>& next, bool& changed,
                                                                bool count) {
    const auto drop = [&] { count ? pendingCount_.reset() : pendingResize_.reset(); };
    if (!recordRuntimePhaseLocked("changing")) {
        // The runtime record still says "stable" and the driver was not asked: nothing needs
        // recovering, and the stored baseline belongs to no open change.
        drop();
        baselineSha256_.clear();
        baseline_.reset();
        return changeReplyLocked(false, false);
    }
    const bool ok = applyOutputsLocked(next, changed);
    if (count) {
        pendingCount_->generation = generation_;
        pendingCount_->applied = ok;
    } else {
        pendingResize_->generation = generation_;
        pendingResize_->applied = ok;
    }
    const auto snapshot = controller_->snapshot();
    if (!ok && snapshot.faulted) recoveryRequired_ = true;
    if (publishStateLocked(snapshot.started, recoveryRequired_)) return changeReplyLocked(ok, changed);
    if (count)
        rollbackPendingCountLocked();
    else
        rollbackPendingResizeLocked();
    return changeReplyLocked(false, changed);
}

NativeChangeOutcome NativeDisplayService::prepareNativeCountChange(const NativeCountRequest& request,
                                                                   const std::string& leaseKey, std::int64_t deadline,
                                                                   const std::string& baselineText,
                                                                   const std::optional<NativeRecoveryScope>& scope) {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::int64_t now = steadyNow();
    if (!reservationKey_.empty() || profileHoldReasonLocked() != "none" || !nativeCountRequestRoundTrips(request) ||
        pendingCount_ || recoveryPending_ || recoveryRequired_ || !controller_ || !runtimeStableLocked() ||
        targets_.size() == static_cast<std::size_t>(request.count) || !(now < deadline) ||
        deadline > now + kCountDeadlineLimitMs)
        return changeReplyLocked(false, false);
    bool changed = false;
    try {
        if (!acceptBaselineLocked(leaseKey, baselineText, scope, kCountDeadlineLimitMs, request.count == 1 ? "1" : "0"))
            return changeReplyLocked(false, false);
        std::vector<OutputSpec> next = targets_;
        if (request.count == 1) {
            next.resize(1);
        } else {
            next.push_back({monitorIds_[1], targets_.front().width, targets_.front().height});
        }
        pendingCount_ = PendingCountChange{request, targets_, deadline, generation_, false, false, false};
        return applyOpenChangeLocked(next, changed, true);
    } catch (...) {
        rollbackPendingCountLocked();
        return changeReplyLocked(false, changed);
    }
}

NativeChangeOutcome NativeDisplayService::rollbackNativeCountChange(const NativeCountRequest& request) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!pendingCount_ || !(pendingCount_->request == request) || pendingCount_->generation != generation_ ||
        !controller_)
        return changeReplyLocked(false, false);
    if (pendingCount_->rolledBack) {
        // A repeated rollback answers from the state as it stands; the driver is not asked again.
        const auto snapshot = controller_->snapshot();
        const bool ok = !recoveryRequired_ && snapshot.started && !snapshot.faulted;
        const bool published = publishStateLocked(snapshot.started, recoveryRequired_);
        return changeReplyLocked(published && ok, false);
    }
    pendingCount_->committed = false;
    bool changed = false;
    const bool ok = applyOutputsLocked(pendingCount_->previousOutputs, changed);
    pendingCount_->generation = generation_;
    pendingCount_->rolledBack = true;
    if (!ok) recoveryRequired_ = true;
    const bool published = publishStateLocked(controller_->snapshot().started, recoveryRequired_);
    return changeReplyLocked(ok && published, changed);
}

NativeChangeOutcome NativeDisplayService::commitNativeCountChange(const NativeCountRequest& request,
                                                                  const std::string& leaseKey, bool restored,
                                                                  bool windowsVerified,
                                                                  const std::optional<NativeRecoveryScope>& scope) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!pendingCount_ || !(pendingCount_->request == request) || pendingCount_->generation != generation_ ||
        restored != pendingCount_->rolledBack || (!restored && !pendingCount_->applied) || !windowsVerified ||
        recoveryRequired_ || !controller_ || !baseline_ || !baseline_->scope || !scope ||
        !baseline_->scope->matches(*scope) || !(steadyNow() < pendingCount_->deadline))
        return changeReplyLocked(false, false);
    try {
        if (!leaseKeyCurrentLocked(leaseKey)) return changeReplyLocked(false, false);
        const std::size_t expected =
            restored ? pendingCount_->previousOutputs.size() : static_cast<std::size_t>(request.count);
        if (targets_.size() != expected) return changeReplyLocked(false, false);
    } catch (...) {
        return changeReplyLocked(false, false);
    }
    const std::vector<RuntimeOutput> outputs = runtimeOutputsLocked();
    if (!recordRuntimePhaseLocked("stable", outputs, generation_)) {
        recoveryRequired_ = true;
        publishStateLocked(true, true);
        return changeReplyLocked(false, false);
    }
    pendingCount_->committed = true;
    if (publishStateLocked(controller_->snapshot().started, false)) return changeReplyLocked(true, false);
    pendingCount_->committed = false;
    if (!recordRuntimePhaseLocked("changing")) recoveryRequired_ = true;
    return changeReplyLocked(false, false);
}

void NativeDisplayService::rollbackPendingCountOf(const NativeCountRequest& request) noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    if (pendingCount_ && pendingCount_->request.operationId == request.operationId &&
        pendingCount_->request.nonce == request.nonce)
        rollbackPendingCountLocked();
}

bool NativeDisplayService::finishCountChange(const NativeCountRequest& request, bool succeeded) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!nativeCountRequestRoundTrips(request) || recoveryPending_ || recoveryRequired_ || !controllerStartedLocked() ||
        !runtimeStableLocked())
        return false;
    if (!pendingCount_) return !(succeeded && targets_.size() != static_cast<std::size_t>(request.count));
    if (!(pendingCount_->request == request) || !pendingCount_->committed || pendingCount_->generation != generation_ ||
        succeeded == pendingCount_->rolledBack)
        return false;
    const std::vector<RuntimeOutput> outputs = runtimeOutputsLocked();
    if (!recordRuntimePhaseLocked("stable", outputs, generation_)) {
        recoveryRequired_ = true;
        publishStateLocked(true, true);
        return false;
    }
    const PendingCountChange kept = *pendingCount_;
    pendingCount_.reset();
    if (publishStateLocked(true, false)) {
        outputs_ = outputs;
        baselineSha256_.clear();
        baseline_.reset();
        return true;
    }
    pendingCount_ = kept;
    return false;
}

std::optional<StreamResize> NativeDisplayService::preparedViewportResizeLocked() const {
    if (!pendingResize_ || pendingResize_->tracks) return std::nullopt;
    return pendingResize_->resize;
}

std::optional<NativeTrackResize> NativeDisplayService::preparedTracksResizeLocked() const {
    if (!pendingResize_) return std::nullopt;
    return pendingResize_->tracks;
}

void NativeDisplayService::rollbackPendingResizeLocked() noexcept {
    if (!pendingResize_) return;
    try {
        const std::vector<OutputSpec> saved = pendingResize_->previousOutputs;
        pendingResize_.reset();
        bool changed = false;
        applyOutputsLocked(saved, changed);
        recoveryRequired_ = true;
        scheduleRecoveryLocked();
        recordRuntimePhaseLocked("recovery");
        publishStateLocked(controller_ && controller_->snapshot().started, true);
    } catch (...) {
        pendingResize_.reset();
        recoveryRequired_ = true;
        recordRuntimePhaseLocked("recovery");
        publishStateLocked(false, true);
    }
}

void NativeDisplayService::cancelResizeOperation(const std::string& sessionId, bool markRecovery) noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
        if (pendingResize_ && pendingResize_->resize.sessionId == sessionId) {
            rollbackPendingResizeLocked();
        } else if (markRecovery && !pendingResize_ && !pendingCount_ && controller_) {
            recoveryRequired_ = true;
            recordRuntimePhaseLocked("recovery");
            publishStateLocked(controller_->snapshot().started, true);
        }
    } catch (...) {
    }
}

NativeChangeOutcome NativeDisplayService::prepareNativeViewportResize(const StreamResize& request,
                                                                      const std::string& leaseKey, std::int64_t deadline,
                                                                      const std::string& baselineText,
                                                                      const std::optional<NativeRecoveryScope>& scope) {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::int64_t now = steadyNow();
    // While a session holds the display only its stream profile, with this very resize recorded
    // in flight, allows a resize.
    const std::optional<NativeStreamProfileRecord> profile =
        reservationKey_.empty() ? std::nullopt : profileForViewportResizeLocked(request);
    if (!outputSizeAllowed(request.width, request.height) || (!reservationKey_.empty() && !profile) ||
        (!profile && profileHoldReasonLocked() != "none") || !streamResizeRoundTrips(request) || pendingCount_ ||
        pendingResize_ ||
        recoveryPending_ || recoveryRequired_ || !controller_ || !runtimeStableLocked() || !(now < deadline) ||
        deadline > now + kResizeDeadlineLimitMs)
        return changeReplyLocked(false, false);
    bool changed = false;
    try {
        if (!leaseKeyCurrentLocked(leaseKey)) return changeReplyLocked(false, false);
        const std::size_t index = request.monitor == "0" ? 0 : 1;
        if (index >= targets_.size()) return changeReplyLocked(false, false);
        if (!acceptBaselineLocked(leaseKey, baselineText, scope, kResizeDeadlineLimitMs, request.monitor))
            return changeReplyLocked(false, false);
        std::vector<OutputSpec> next = targets_;
        next[index].width = request.width;
        next[index].height = request.height;
        pendingResize_ = PreparedResize{request, std::nullopt, targets_, deadline, generation_, false, false, profile};
        return applyOpenChangeLocked(next, changed, false);
    } catch (...) {
        rollbackPendingResizeLocked();
        return changeReplyLocked(false, changed);
    }
}

NativeChangeOutcome NativeDisplayService::prepareNativeTracksResize(const NativeTrackResize& request,
                                                                    const std::string& leaseKey, std::int64_t deadline,
                                                                    const std::string& baselineText,
                                                                    const std::optional<NativeRecoveryScope>& scope) {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::int64_t now = steadyNow();
    bool sizesAllowed = !request.tracks.empty();
    for (const NativeTrack& track : request.tracks) sizesAllowed = sizesAllowed && outputSizeAllowed(track.width, track.height);
    // As for a viewport resize: only the stream profile that recorded it allows one while a
    // session holds the display.
    const std::optional<NativeStreamProfileRecord> profile =
        reservationKey_.empty() ? std::nullopt : profileForTrackResizeLocked(request);
    if (!sizesAllowed || (!reservationKey_.empty() && !profile) || (!profile && profileHoldReasonLocked() != "none") ||
        !trackResizeRoundTrips(request) || pendingCount_ || pendingResize_ || recoveryPending_ || recoveryRequired_ ||
        !controller_ || !runtimeStableLocked() || !(now < deadline) || deadline > now + kResizeDeadlineLimitMs)
        return changeReplyLocked(false, false);
    bool changed = false;
    try {
        std::vector<OutputSpec> next = targets_;
        const auto layoutFits = [&](const NativeBaselineRecord& baseline) {
            const NativeOwnedLayout plan = validateOwnedLayout(baseline.topology, request.tracks);
            if (plan.targets.size() != next.size()) return false;
            for (std::size_t i = 0; i < next.size(); ++i) {
                next[i].width = plan.targets[i].width;
                next[i].height = plan.targets[i].height;
            }
            return true;
        };
        if (!acceptBaselineLocked(leaseKey, baselineText, scope, kResizeDeadlineLimitMs, std::nullopt, layoutFits))
            return changeReplyLocked(false, false);
        StreamResize ids;
        ids.sessionId = request.sessionId;
        ids.requestId = request.requestId;
        ids.resizeId = request.resizeId;
        pendingResize_ = PreparedResize{ids, request, targets_, deadline, generation_, false, false, profile};
        return applyOpenChangeLocked(next, changed, false);
    } catch (...) {
        rollbackPendingResizeLocked();
        return changeReplyLocked(false, changed);
    }
}

NativeChangeOutcome NativeDisplayService::rollbackPreparedResizeLocked() {
    if (!pendingResize_ || pendingResize_->generation != generation_ || !controller_)
        return changeReplyLocked(false, false);
    if (pendingResize_->rolledBack) {
        const auto snapshot = controller_->snapshot();
        const bool ok = !recoveryRequired_ && snapshot.started && !snapshot.faulted;
        const bool published = publishStateLocked(snapshot.started, recoveryRequired_);
        return changeReplyLocked(published && ok, false);
    }
    bool changed = false;
    const bool ok = applyOutputsLocked(pendingResize_->previousOutputs, changed);
    pendingResize_->generation = generation_;
    pendingResize_->rolledBack = true;
    if (!ok) recoveryRequired_ = true;
    const bool published = publishStateLocked(controller_->snapshot().started, recoveryRequired_);
    return changeReplyLocked(ok && published, changed);
}

NativeChangeOutcome NativeDisplayService::commitResizeLocked(const std::string& leaseKey, bool restored,
                                                             bool windowsVerified,
                                                             const std::optional<NativeRecoveryScope>& scope) {
    if (!pendingResize_ || pendingResize_->generation != generation_ || restored != pendingResize_->rolledBack ||
        (!restored && !pendingResize_->applied) || !windowsVerified || recoveryRequired_ || !controller_ ||
        !baseline_ || !baseline_->scope || !scope || !baseline_->scope->matches(*scope) ||
        !(steadyNow() < pendingResize_->deadline))
        return changeReplyLocked(false, false);
    try {
        if (!leaseKeyCurrentLocked(leaseKey)) return changeReplyLocked(false, false);
    } catch (...) {
        return changeReplyLocked(false, false);
    }
    const std::vector<RuntimeOutput> outputs = runtimeOutputsLocked();
    // A profile's receipt is in place before the runtime record and the state move on.
    if (pendingResize_->profile && !journalResizeCommitLocked(outputs, scope)) return changeReplyLocked(false, false);
    if (!recordRuntimePhaseLocked("stable", outputs, generation_)) {
        recoveryRequired_ = true;
        publishStateLocked(true, true);
        return changeReplyLocked(false, false);
    }
    std::optional<PreparedResize> taken = std::move(pendingResize_);
    pendingResize_.reset();
    if (publishStateLocked(controller_->snapshot().started, false)) {
        outputs_ = outputs;
        baselineSha256_.clear();
        baseline_.reset();
        return changeReplyLocked(true, false);
    }
    pendingResize_ = std::move(taken);
    if (!recordRuntimePhaseLocked("changing")) recoveryRequired_ = true;
    return changeReplyLocked(false, false);
}

}  // namespace host
