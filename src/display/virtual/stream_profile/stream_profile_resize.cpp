// A stream profile's resizes: the record of a resize in flight and its settlement. A resize moves
// the virtual display's lease, so the profile takes the new lease only on the service's receipt
// that it journalled the same change; without that proof the profile goes to recovery.
#include <stdexcept>
#include <utility>

#include "display/journals/stream_profile/stream_receipt_checks.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/owned_layout.h"
#include "display/topology/path_fingerprints.h"
#include "display/topology/topology_baseline.h"
#include "display/virtual/stream_profile/stream_profile_worker.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr const char* kResizeRecovery = "native_stream_profile_recovery_required";

std::string requestDigest(const NativeResizeRequest& request) {
    return sha256Hex(canonicalResizeRequestText(request));
}

const std::string& requestSession(const NativeResizeRequest& request) {
    return std::visit([](const auto& r) -> const std::string& { return r.sessionId; }, request);
}

std::vector<NativeOutputPlacement> ownedPlacements(const NativeTopologyBaseline& baseline,
                                                   std::span<const NativeTrack> tracks) {
    return validateOwnedLayout(baseline, tracks).layout;
}

}  // namespace

bool ConsoleStreamProfileWorker::recordInFlight(const std::string& requestSha256, const std::string& resizeId) {
    // A fresh operation for every resize, even one that repeats a resizeId.
    const std::string operation = sha256Hex(toUtf8(randomHexToken()) + resizeId);
    profileKey_ = journal_.recordResize(*profileKey_, operation, requestSha256);
    // The profile takes no other change until this one settles.
    active_ = false;
    const std::optional<NativeStreamProfileRecord> now = journal_.currentRecord();
    if (!profileKey_ || !now) return false;
    profileRecord_ = *now;
    return true;
}

bool ConsoleStreamProfileWorker::beginViewport(const StreamResize& request) {
    if (!active_ || !profileKey_) return false;
    try {
        if (!streamResizeRoundTrips(request) || request.sessionId != profileRecord_.stream || profileRecord_.resize)
            return false;
        if (!checkEvidence(false)) return false;
        if (recordInFlight(sha256Hex(streamResizeFields(request)), request.resizeId)) return true;
    } catch (...) {
        active_ = false;
    }
    reason_ = kResizeRecovery;
    return false;
}

bool ConsoleStreamProfileWorker::abandonResize() {
    const std::optional<NativeStreamProfileKey> key = journal_.activeKey();
    if (key) {
        profileKey_ = journal_.enterRecovery(*key);
        if (profileKey_)
            if (const auto now = journal_.currentRecord()) profileRecord_ = *now;
    }
    reason_ = kResizeRecovery;
    active_ = false;
    return false;
}

bool ConsoleStreamProfileWorker::completeViewport(const StreamResize& request, bool changeMayHaveApplied) {
    profileStage_ = 1;
    resizeUnapplied_ = false;
    try {
        if (!profileKey_ || !profileRecord_.resize ||
            profileRecord_.resize->requestSha256 != sha256Hex(streamResizeFields(request))) {
            // Not this profile's resize: its record is left as it stands.
            reason_ = kResizeRecovery;
            active_ = false;
            return false;
        }
        resizeUnapplied_ = !changeMayHaveApplied;
        profileStage_ = 2;
        const NativeStreamProfileEvidence evidence = stableEvidence(false);
        if (sameDisplayLease(evidence.lease, profileRecord_.current)) {
            profileStage_ = 3;
            if (!cancelUnchangedViewport(request, evidence)) return abandonResize();
        } else {
            profileStage_ = 4;
            const auto receipt = access_.readViewportCommit ? access_.readViewportCommit() : std::nullopt;
            profileStage_ = 5;
            if (!receipt ||
                !profileRecord_.viewportCommitConsistent(evidence, request, receipt->first, receipt->second, false))
                return abandonResize();
            profileStage_ = 6;
            const NativeStreamProfileJournal::ResizeCheck check =
                [&](const NativeStreamProfileRecord& r, const NativeStreamProfileEvidence& e) {
                    return r.viewportCommitConsistent(e, request, receipt->first, receipt->second, false);
                };
            profileKey_ = journal_.commitResize(*profileKey_, evidence, check);
        }
        profileStage_ = 7;
        const std::optional<NativeStreamProfileRecord> now = journal_.currentRecord();
        if (!profileKey_ || !now) return abandonResize();
        profileRecord_ = *now;
        active_ = journal_.readyForChange();
        if (active_) {
            profileStage_ = 0;
            resizeUnapplied_ = false;
            reason_.clear();
        }
        return active_;
    } catch (...) {
        return abandonResize();
    }
}

bool ConsoleStreamProfileWorker::beginTracks(const NativeTrackResize& request) {
    if (!active_ || !profileKey_) return false;
    try {
        if (!trackResizeRoundTrips(request) || request.topologyEpoch < 2 || request.sessionId != profileRecord_.stream ||
            profileRecord_.resize || request.tracks.size() != profileRecord_.current.targets.size())
            return false;
        const NativeStreamProfileEvidence evidence = captureEvidence(access_.topology.query(), false);
        if (!profileRecord_.matchesEvidence(evidence, 1, false)) return false;
        // The layout must fit the displays as they stand before anything is recorded.
        NativeTopologyBaseline baseline =
            validateTopologyBaseline(compactActiveCcd(evidence.topology), profileRecord_.current.targets, "0");
        validateOwnedLayout(baseline, request.tracks);
        if (recordInFlight(sha256Hex(nativeTrackResizeFields(request)), request.resizeId)) {
            tracksBaseline_ = std::move(baseline);
            return true;
        }
    } catch (...) {
        active_ = false;
    }
    reason_ = kResizeRecovery;
    return false;
}

bool ConsoleStreamProfileWorker::completeTracks(const NativeTrackResize& request, bool applied) {
    resizeUnapplied_ = false;
    try {
        if (!profileKey_ || !tracksBaseline_ || !profileRecord_.resize ||
            profileRecord_.resize->requestSha256 != sha256Hex(nativeTrackResizeFields(request)))
            return abandonResize();
        const NativeStreamProfileEvidence evidence = stableEvidence(false);
        const std::optional<NativeStreamTrackCommitEvidence> receipt =
            access_.readTrackCommit ? access_.readTrackCommit() : std::nullopt;
        const bool leaseMoved = !sameDisplayLease(evidence.lease, profileRecord_.current);
        if (!leaseMoved && !applied) {
            // Nothing reached the displays: the service is told so, and every path is where the
            // change found it.
            if (foreignPathFingerprints(compactActiveCcd(tracksBaseline_->ccd), {}) !=
                foreignPathFingerprints(compactActiveCcd(evidence.topology), {}))
                return abandonResize();
            if (!cancelUnchangedViewport(request, evidence)) return abandonResize();
        } else {
            // A change that reports success must not have a receipt that rolled it back, nor the
            // other way round.
            if (!receipt || receipt->rollback == applied ||
                !trackCommitConsistent(profileRecord_, evidence, request, *receipt, receipt->runtimeText,
                                       receipt->baselineText, false, ownedPlacements))
                return abandonResize();
            const NativeStreamProfileJournal::ResizeCheck check = [&](const NativeStreamProfileRecord& r,
                                                                      const NativeStreamProfileEvidence& e) {
                return trackCommitConsistent(r, e, request, *receipt, receipt->runtimeText, receipt->baselineText,
                                             false, ownedPlacements);
            };
            profileKey_ = leaseMoved ? journal_.commitResize(*profileKey_, evidence, check)
                                     : journal_.clearResize(*profileKey_, evidence, check);
        }
        const std::optional<NativeStreamProfileRecord> now = journal_.currentRecord();
        if (!profileKey_ || !now) return abandonResize();
        profileRecord_ = *now;
        tracksBaseline_.reset();
        active_ = journal_.readyForChange();
        if (active_) reason_.clear();
        return active_;
    } catch (...) {
        return abandonResize();
    }
}

std::optional<NativeStreamProfileJournal::ResizeCheck> ConsoleStreamProfileWorker::takeResizeReceipt(
    const NativeDisplayLease& lease) {
    const NativeStreamProfileEvidence evidence = stableEvidence(true);
    std::optional<NativeStreamTrackCommitEvidence> track = access_.readTrackCommit ? access_.readTrackCommit() : std::nullopt;
    std::optional<std::pair<NativeStreamViewportCommit, std::string>> viewport =
        access_.readViewportCommit ? access_.readViewportCommit() : std::nullopt;
    const bool trackHolds = track && trackCommitConsistent(profileRecord_, evidence, track->request, *track,
                                                           track->runtimeText, track->baselineText, true,
                                                           ownedPlacements);
    const bool viewportHolds = viewport && profileRecord_.viewportCommitConsistent(
                                               evidence, viewport->first.request, viewport->first, viewport->second, true);
    // A moved lease needs exactly one receipt that accounts for it.
    if (!sameDisplayLease(lease, profileRecord_.current) && trackHolds == viewportHolds) return std::nullopt;
    if (trackHolds)
        viewport.reset();
    else
        track.reset();
    profileRecord_.current = lease;
    return NativeStreamProfileJournal::ResizeCheck(
        [track, viewport](const NativeStreamProfileRecord& r, const NativeStreamProfileEvidence& e) {
            if (!r.resize) return false;
            if (sameDisplayLease(e.lease, r.current)) return r.matchesEvidence(e, 2, false);
            if (track)
                return trackCommitConsistent(r, e, track->request, *track, track->runtimeText, track->baselineText,
                                             true, ownedPlacements);
            if (viewport)
                return r.viewportCommitConsistent(e, viewport->first.request, viewport->first, viewport->second, true);
            return false;
        });
}

bool ConsoleStreamProfileWorker::cancelUnchangedViewport(const NativeResizeRequest& request,
                                                         const NativeStreamProfileEvidence& evidence) {
    if (!profileKey_ || !access_.buildViewportCancel || !access_.sessionReady || !access_.sessionReady(false))
        return false;
    const std::optional<NativeStreamViewportCancelEvidence> cancel =
        access_.buildViewportCancel(profileRecord_, request, evidence);
    if (!cancel) return false;
    const NativeStreamProfileEvidence fresh = stableEvidence(false);
    if (!viewportCancelConsistent(profileRecord_, fresh, request, *cancel, cancel->runtimeText, false)) return false;
    const NativeStreamProfileJournal::ResizeCheck check = [&](const NativeStreamProfileRecord& r,
                                                              const NativeStreamProfileEvidence& e) {
        return viewportCancelConsistent(r, e, request, *cancel, cancel->runtimeText, false);
    };
    profileKey_ = journal_.clearResize(*profileKey_, fresh, check);
    return profileKey_.has_value();
}

bool ConsoleStreamProfileWorker::holdsConsoleBinding(const NativeResizeRequest& request,
                                                     const NativeConsoleBinding& binding) {
    try {
        const NativeStreamProfileRecord& r = profileRecord_;
        if (!profileKey_ || !r.resize || r.phase != NativeStreamProfilePhase::active || r.stopRequested ||
            r.stream != requestSession(request))
            return false;
        if (requestDigest(request) != r.resize->requestSha256) return false;
        if (!sameStreamConsoleIdentity(binding, r.console)) return false;
        if (!journal_.storedIntact(*profileKey_)) return false;
        if (!access_.sessionReady || !access_.sessionReady(false) || !access_.launchCheck ||
            !access_.launchCheck(r, false))
            return false;
        if (!access_.currentProcessScope || !r.scope.matches(access_.currentProcessScope())) return false;
        const auto uuid = normalizeGuidText(access_.readMachineUuid());
        const auto adapter = access_.adapterIdentity(r.console.adapter.adapterLuid);
        if (!uuid || !adapter || *uuid != r.console.machineUuid) return false;
        NativeConsoleBinding rebound = r.console;
        rebound.adapter = *adapter;
        if (!sameStreamConsoleIdentity(rebound, r.console) || !journal_.storedIntact(*profileKey_)) return false;
        return access_.sessionReady(false);
    } catch (...) {
        return false;
    }
}

std::optional<NativeConsoleBinding> ConsoleStreamProfileWorker::consoleBindingFor(
    const NativeResizeRequest& request, const NativeTopologyBaseline& baseline) {
    try {
        const std::string selector = std::holds_alternative<NativeTrackResize>(request)
                                         ? std::string("0")
                                         : std::get<StreamResize>(request).monitor;
        const NativeStreamProfileRecord r = profileRecord_;
        if (!holdsConsoleBinding(request, r.console) || baseline.replacedMonitor != selector) return std::nullopt;
        const NativeStreamProfileEvidence evidence = stableEvidence(false);
        if (!sameDisplayLease(evidence.lease, r.current) || baseline.targets.size() != r.current.targets.size())
            return std::nullopt;
        if (foreignPathFingerprints(compactActiveCcd(evidence.topology), {}) !=
            foreignPathFingerprints(baseline.ccd, {}))
            return std::nullopt;
        const NativeTopologyBaseline again = validateTopologyBaseline(baseline.ccd, baseline.targets, selector);
        if (again.layout.size() != baseline.layout.size()) return std::nullopt;
        for (std::size_t i = 0; i < again.layout.size(); ++i) {
            const NativeOutputPlacement& a = again.layout[i];
            const NativeOutputPlacement& b = baseline.layout[i];
            if (a.id != b.id || a.x != b.x || a.y != b.y || a.primary != b.primary) return std::nullopt;
        }
        for (std::size_t i = 0; i < baseline.targets.size(); ++i) {
            const NativeDisplayTarget& a = baseline.targets[i];
            const NativeDisplayTarget& b = r.current.targets[i];
            if (a.id != b.id || a.adapterHigh != b.adapterHigh || a.adapterLow != b.adapterLow || a.target != b.target ||
                a.width != b.width || a.height != b.height)
                return std::nullopt;
        }
        return r.console;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace host
