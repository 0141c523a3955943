// The native display service's part in a console stream profile's start: the reservation of the
// virtual display for one stream and the launch record the worker must find before it may touch
// the console. Both run under the service mutex across their reads and writes, so the tick, the
// bridge and the recovery see the reservation and the record change together with the state.
#include "display/journals/journal_values.h"
#include "display/journals/stream_profile/stream_profile_hold.h"
#include "display/profile/process_identity.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/native/native_display_state.h"

namespace host {

// Reserves the virtual display for one stream. The reservation is granted only if no other key
// holds it, no record holds the display, nothing is pending or in recovery, and the state is still
// the one the caller saw. True means that the key is set and the state carrying that change has
// been published.
bool NativeDisplayService::acquireLease(const std::string& leaseKey, const std::string& expectedSignature) {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
        // A retired profile leaves its records for the archive first; an unreadable marker refuses.
        const NativeStreamProfileHoldAccess& hold = access_.profileHold;
        const std::optional<std::string> retirement = hold.retirementPhase ? hold.retirementPhase() : std::nullopt;
        // The archive step comes before the hold check because profileHoldReasonLocked reads the
        // records afresh, so it then sees what archiving left behind. With no archive callback
        // bound, a retired marker is left for that check to judge.
        if (retirement == "retired" && access_.archiveRetiredProfile && !access_.archiveRetiredProfile()) return false;
        // A retirement marker counts among the records that hold the display.
        if (!isJournalIdentifier(leaseKey) || !reservationKey_.empty() || profileHoldReasonLocked() != "none")
            return false;
        if (configurationPendingLocked() || pendingCount_ || recoveryPending_ || recoveryRequired_ ||
            !controllerStartedLocked() || !runtimeStableLocked())
            return false;
        // The signature names the device, service process, generation and targets. A caller that
        // looked at generation 7 is therefore refused once generation_ is 8, even if the sizes are
        // the same.
        if (nativeDisplayStateSignature(parseControlJson(stateJsonLocked(true, false))) != expectedSignature)
            return false;
        // The key is set before publishing and taken back below if publishing fails, so a failed
        // publication leaves nothing reserved.
        reservationKey_ = leaseKey;
        if (publishStateLocked(true, false)) return true;
    } catch (...) {
    }
    reservationKey_.clear();
    return false;
}

// An empty reservation matches no key, so a second release of the same key is refused. Once the
// key matches, it is cleared whatever follows: false can also mean that records still hold the
// display or that publishing failed, not that the reservation remains.
bool NativeDisplayService::releaseLease(const std::string& leaseKey) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (reservationKey_.empty() || reservationKey_ != leaseKey) return false;
    reservationKey_.clear();
    const bool held = profileHoldReasonLocked() != "none";
    const bool published = publishStateLocked(controllerStartedLocked(), held);
    return !held && published;
}

// Writes the launch record from two sources: the caller's receipt for the stream, worker and
// scope, and the controller's live snapshot for the outputs. A disagreement between them, like any
// exception, ends in nullopt.
std::optional<std::string> NativeDisplayService::saveStreamProfileLaunch(const StreamLaunchReceipt& receipt) {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
        const NativeStreamProfileHoldAccess& hold = access_.profileHold;
        // Missing access refuses here, whereas profileHoldReasonLocked answers "none" when the
        // profile or launch file is not bound.
        if (!hold.profile || !hold.launch || !hold.selfIdentity || !hold.probe) return std::nullopt;
        // The receipt must describe this service as it stands, before any file is read.
        const NativeStreamProcessIdentity self = hold.selfIdentity();
        // The process id alone does not suffice: the whole service identity must equal the one
        // read just now, and a zero id is refused even if both sides agree on it.
        if (reservationKey_.empty() || receipt.sessionId != reservationKey_ ||
            receipt.deviceInstanceId != deviceInstanceId_ || receipt.leaseGeneration != generation_ ||
            receipt.service.processId != access_.processId || receipt.service != self || self.processId == 0)
            return std::nullopt;
        if (configurationPendingLocked() || pendingCount_ || recoveryPending_ || recoveryRequired_ || !controller_ ||
            !runtimeStableLocked())
            return std::nullopt;
        if (hold.probe(receipt.worker) != NativeStreamProcessState::running) return std::nullopt;

        const zorvane::vdisplay::ControllerSnapshot snapshot = controller_->snapshot();
        // One or two outputs are accepted, exactly as many as targets_, which keeps targets_[i] in
        // range in the loop below.
        if (!snapshot.started || snapshot.faulted || snapshot.outputs.empty() || snapshot.outputs.size() > 2 ||
            snapshot.outputs.size() != targets_.size())
            return std::nullopt;
        NativeStreamLaunchReceipt r;
        r.stream = receipt.sessionId;
        r.operation = receipt.profileOperation;
        r.deviceInstanceId = receipt.deviceInstanceId;
        r.session = receipt.windowsSessionId;
        r.service = receipt.service;
        r.worker = receipt.worker;
        r.scope = receipt.scope;
        r.entry.servicePid = receipt.service.processId;
        r.entry.generation = receipt.leaseGeneration;
        r.lease = snapshot.outputs.front().leaseId;
        // Outputs are matched by position: output i must be target i and monitor i, and all must
        // share the first output's lease. Target ids become "0" and "1". Adapter and target
        // numbers come from the controller, sizes from targets_.
        for (std::size_t i = 0; i < snapshot.outputs.size(); ++i) {
            const auto& output = snapshot.outputs[i];
            if (output.outputId != targets_[i].outputId || output.outputId != monitorIds_[i] ||
                output.leaseId != r.lease)
                return std::nullopt;
            r.outputs.push_back({output.outputId, output.slot});
            NativeDisplayTarget target;
            target.id = std::to_string(i);
            target.adapterLow = output.adapterLow;
            target.adapterHigh = output.adapterHigh;
            target.target = output.targetId;
            target.width = targets_[i].width;
            target.height = targets_[i].height;
            r.entry.targets.push_back(target);
        }
        // Only a process reported as gone counts as gone for the writer; any other state, not just
        // running, gives false.
        const NativeStreamProcessProbe probe = hold.probe;
        return writeStreamLaunchRecord(*hold.launch, *hold.profile, r, [probe](const NativeStreamProcessIdentity& p) {
            return probe(p) == NativeStreamProcessState::gone;
        });
    } catch (...) {
        return std::nullopt;
    }
}

// Gives the display back for a profile that never got as far as being prepared. Unlike
// releaseLease, it lets unpreparedProfileReleasable judge the records before the key is cleared,
// so a refusal there keeps the reservation.
bool NativeDisplayService::releaseUnpreparedStreamProfile(const StreamProfileKey& key, std::uint32_t generation,
                                                          bool launchExpected, bool releaseAllowed) {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
        const NativeStreamProfileHoldAccess& hold = access_.profileHold;
        if (reservationKey_.empty() || reservationKey_ != key.sessionId || key.deviceInstanceId != deviceInstanceId_ ||
            generation != generation_ || !hold.profile || !hold.launch || !hold.selfIdentity)
            return false;
        const NativeStreamSessionKey session{key.sessionId, key.profileOperation, key.deviceInstanceId,
                                             key.windowsSessionId};
        if (!unpreparedProfileReleasable(*hold.profile, *hold.launch, session, generation, hold.selfIdentity(),
                                         launchExpected, releaseAllowed, hold.probe))
            return false;
        reservationKey_.clear();
        // The key is already cleared here, so false from a failed publication does not mean that
        // the display is still reserved.
        return publishStateLocked(controllerStartedLocked(), false);
    } catch (...) {
        return false;
    }
}

}  // namespace host
