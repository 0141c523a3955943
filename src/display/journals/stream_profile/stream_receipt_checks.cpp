/*
 * Decides whether a resize receipt, the stored profile, the runtime journal and the observed
 * displays tell one story. Two helpers do the core work: they put back the fields that a later
 * revision may have changed and compare the resulting text with the receipt's profileBefore. The
 * public checks add comparisons of requests, leases, scopes and digests, and most turn an
 * exception into false. The last two functions start from the journal files and pick the check by
 * the kind of receipt.
 */
#include "display/journals/stream_profile/stream_receipt_checks.h"

#include <optional>

#include "display/journals/runtime_record.h"
#include "display/journals/topology_baseline_record.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/path_fingerprints.h"
#include "foundation/text/text.h"

namespace host {
namespace {

// These are also the two phases in which a valid profile may hold an open resize.
bool isActiveOrRecovery(NativeStreamProfilePhase phase) {
    return phase == NativeStreamProfilePhase::active || phase == NativeStreamProfilePhase::recovery;
}

// The profile's text is profileBefore, or with allowStopped the same profile after a later stop.
bool precedes(const NativeStreamProfileRecord& profile, const std::string& profileBefore, bool allowStopped) {
    // Parsing comes first even when the texts turn out equal, so a profileBefore that isn't a
    // valid canonical profile throws; the calling methods turn that into false.
    const NativeStreamProfileRecord before = parseNativeStreamProfile(profileBefore);
    if (nativeStreamProfileJson(profile) == profileBefore) return true;
    if (!allowStopped || !isActiveOrRecovery(profile.phase) || !profile.stopRequested || before.revision >= profile.revision)
        return false;
    // A stop may change the phase, the stop flag and the revision. Say profileBefore is active at
    // revision 5 and the profile is in recovery at revision 6 with the stop set: with these three
    // put back the texts must be equal, so a changed lease or resize still fails.
    NativeStreamProfileRecord copy = profile;
    copy.phase = before.phase;
    copy.stopRequested = before.stopRequested;
    copy.revision = before.revision;
    return nativeStreamProfileJson(copy) == profileBefore;
}

// The profile is profileBefore with its resize closed in a later revision and the given lease.
bool succeeds(const NativeStreamProfileRecord& profile, const std::string& profileBefore, const NativeDisplayLease& lease,
              bool leaseFromBefore) {
    const NativeStreamProfileRecord before = parseNativeStreamProfile(profileBefore);
    // The closed resize leaves its number behind. If profileBefore had resize 4 open at revision
    // 7, a successor has no resize, still has resizeSequence 4 and is at revision 8 or later.
    if (profile.resize || profile.phase == NativeStreamProfilePhase::prepared || profile.revision <= before.revision ||
        profile.resizeSequence != before.resizeSequence || !sameDisplayLease(profile.current, lease))
        return false;
    NativeStreamProfileRecord copy = profile;
    // A track commit moves the profile to a new lease, so the old one is put back before the
    // comparison. A cancel leaves the field alone, which forces the current lease to equal the one
    // in profileBefore too.
    if (leaseFromBefore) copy.current = before.current;
    copy.resize = before.resize;
    copy.phase = before.phase;
    copy.stopRequested = before.stopRequested;
    copy.revision = before.revision;
    return nativeStreamProfileJson(copy) == profileBefore;
}

// The runtime journal is stable at the lease: same device, generation and outputs, no change open.
bool runtimeStableAt(const std::string& runtimeText, const std::string& deviceInstanceId, const NativeDisplayLease& lease) {
    // Throws on a runtime text that can't be parsed; the callers here run it inside their own try
    // blocks.
    const NativeDisplayRuntimeRecord runtime = parseNativeDisplayRuntime(runtimeText);
    return runtime.deviceInstanceId == deviceInstanceId && runtime.phase == "stable" && runtime.baselineSha256.empty() &&
           leaseMatchesRuntime(runtime, lease);
}

// Every leased output is driven by an active path whose source sits at its placement and size.
bool outputsShownAt(const NativeCcdData& topology, const NativeDisplayLease& lease,
                    const std::vector<NativeOutputPlacement>& placements) {
    // Placements and targets are matched by position in their lists, so unequal lengths are
    // refused before indexing.
    if (placements.size() != lease.targets.size()) return false;
    for (std::size_t i = 0; i < lease.targets.size(); ++i) {
        const NativeDisplayTarget& target = lease.targets[i];
        const DisplayConfigPath* found = nullptr;
        // A target id is only meaningful together with its adapter, so both LUID halves are
        // compared as well. Inactive paths are passed over because they show nothing.
        for (const DisplayConfigPath& path : topology.paths) {
            if (pathActive(path) && path.targetInfo.adapterId.LowPart == target.adapterLow &&
                path.targetInfo.adapterId.HighPart == target.adapterHigh && path.targetInfo.id == target.target) {
                found = &path;
                break;
            }
        }
        if (found == nullptr) return false;
        const DisplayConfigSourceMode& mode = ccdSourceMode(topology, *found);
        // The position comes from the placement and the size from the lease. A 1280 by 720 target
        // placed at 1920,0 needs a source mode at exactly 1920,0 with that size.
        if (mode.position.x != placements[i].x || mode.position.y != placements[i].y || mode.width != target.width ||
            mode.height != target.height)
            return false;
    }
    return true;
}

}  // namespace

bool NativeStreamProfileRecord::precedesViewportCommit(const NativeStreamViewportCommit& receipt, bool allowStopped) const {
    try {
        // Looks only at the receipt's profileBefore text. The rest of the receipt is not validated
        // here, unlike in the cancel variant below.
        return precedes(*this, receipt.profileBefore, allowStopped);
    } catch (...) {
        return false;
    }
}

bool NativeStreamProfileRecord::precedesTrackCommit(const NativeStreamTrackCommitEvidence& receipt, bool allowStopped) const {
    try {
        return precedes(*this, receipt.profileBefore, allowStopped);
    } catch (...) {
        return false;
    }
}

bool NativeStreamProfileRecord::precedesViewportCancel(const NativeStreamViewportCancelEvidence& receipt,
                                                       bool allowStopped) const {
    try {
        // An invalid receipt throws here and so counts as not preceding.
        validateViewportCancelRecord(receipt);
        return precedes(*this, receipt.profileBefore, allowStopped);
    } catch (...) {
        return false;
    }
}

bool NativeStreamProfileRecord::succeedsTrackCommit(const NativeStreamTrackCommitEvidence& receipt) const {
    try {
        validateTrackCommitRecord(receipt);
        // The profile must already hold the receipt's after lease, while profileBefore still held
        // the earlier one; the last argument allows for that difference.
        return succeeds(*this, receipt.profileBefore, receipt.after, true);
    } catch (...) {
        return false;
    }
}

bool NativeStreamProfileRecord::succeedsViewportCancel(const NativeStreamViewportCancelEvidence& receipt) const {
    try {
        validateViewportCancelRecord(receipt);
        return succeeds(*this, receipt.profileBefore, receipt.current, false);
    } catch (...) {
        return false;
    }
}

// Has no try block of its own, so exceptions from the receipt checks reach the caller;
// confirmsTrackResize turns them into false.
bool trackCommitMatchesResize(const NativeStreamViewportReceipt& receipt, const NativeTrackResize& request,
                              const std::string& baselineText, const NativeStreamProfileRecord& profile,
                              const std::string& runtimeText) {
    if (const auto* commit = std::get_if<NativeStreamTrackCommitEvidence>(&receipt)) {
        // Only a rolled-back commit counts here. The digest ties the receipt to the exact runtime
        // text, so even a later runtime record with the same outputs is refused.
        return commit->rollback && commit->request == request && commit->matchesBaseline(baselineText, {}) &&
               profile.succeedsTrackCommit(*commit) && sha256Hex(runtimeText) == commit->runtimeSha256;
    }
    if (const auto* cancel = std::get_if<NativeStreamViewportCancelEvidence>(&receipt)) {
        // A cancel can be for a viewport or a track request; the pointer is null when it holds the
        // other kind.
        const auto* tracks = std::get_if<NativeTrackResize>(&cancel->request);
        return tracks != nullptr && *tracks == request && profile.succeedsViewportCancel(*cancel) &&
               sha256Hex(runtimeText) == cancel->runtimeSha256;
    }
    // A viewport commit ends up here, as it can't settle a track request.
    return false;
}

bool NativeStreamProfileRecord::confirmsTrackResize(const NativeTrackResize& request, const NativeStreamViewportReceipt& receipt,
                                                    const std::string& runtimeText, const std::string& baselineText,
                                                    const NativeDisplayLease& lease) const {
    try {
        // The resize has to be closed already and no stop requested. This is the opposite of the
        // consistency checks below, which need the resize still open.
        if (phase != NativeStreamProfilePhase::active || resize || stopRequested || stream != request.sessionId) return false;
        if (!sameDisplayLease(current, lease)) return false;
        if (!trackCommitMatchesResize(receipt, request, baselineText, *this, runtimeText)) return false;
        return runtimeStableAt(runtimeText, deviceInstanceId, lease);
    } catch (...) {
        return false;
    }
}

bool NativeStreamProfileRecord::viewportCommitConsistent(const NativeStreamProfileEvidence& evidence,
                                                         const StreamResize& request, const NativeStreamViewportCommit& commit,
                                                         const std::string& runtimeText, bool allowStopped) const {
    try {
        validateViewportCommitRecord(commit);
        // The resize must still be pending, and both operation ids must agree: the profile's own
        // and that of the resize.
        if (!resize || stream != request.sessionId || deviceInstanceId != commit.deviceInstanceId ||
            operation != commit.profileOperation || resize->operation != commit.resizeOperation)
            return false;
        // The profile stores only a digest of the request, so the request's canonical fields are
        // hashed again to show it is the one the resize was opened for.
        if (sha256Hex(streamResizeFields(request)) != resize->requestSha256) return false;
        if (!precedesViewportCommit(commit, allowStopped) || !(request == commit.request)) return false;
        // The profile is still on the lease from before the change while the displays are already
        // on the one after it, so each is compared with its own side of the commit.
        if (!sameDisplayLease(current, commit.before) || !sameDisplayLease(evidence.lease, commit.after) ||
            !commit.scope.matches(evidence.scope))
            return false;
        if (sha256Hex(runtimeText) != commit.runtimeSha256) return false;
        if (!runtimeStableAt(runtimeText, commit.deviceInstanceId, evidence.lease)) return false;
        // With allowStopped the displays are judged as restoring (2), otherwise as active (1). The
        // last argument is true because the observed lease has moved on and the profile's current
        // lease hasn't.
        return matchesEvidence(evidence, allowStopped ? 2 : 1, true);
    } catch (...) {
        return false;
    }
}

// Follows the viewport commit check, with two additions: the commit must fit the topology baseline
// and the owned layout, and each output must be seen at its committed placement.
bool trackCommitConsistent(const NativeStreamProfileRecord& profile, const NativeStreamProfileEvidence& evidence,
                           const NativeTrackResize& request, const NativeStreamTrackCommitEvidence& commit,
                           const std::string& runtimeText, const std::string& baselineText, bool allowStopped,
                           const NativeOwnedPlacements& ownedLayout) {
    try {
        if (!commit.matchesBaseline(baselineText, ownedLayout) || !profile.resize) return false;
        if (profile.stream != request.sessionId || profile.deviceInstanceId != commit.deviceInstanceId ||
            profile.operation != commit.profileOperation || profile.resize->operation != commit.resizeOperation)
            return false;
        if (sha256Hex(nativeTrackResizeFields(request)) != profile.resize->requestSha256) return false;
        if (!profile.precedesTrackCommit(commit, allowStopped) || !(request == commit.request)) return false;
        if (!sameDisplayLease(profile.current, commit.before) || !sameDisplayLease(evidence.lease, commit.after)) return false;
        if (!commit.scope.matches(evidence.scope)) return false;
        if (sha256Hex(runtimeText) != commit.runtimeSha256) return false;
        if (!runtimeStableAt(runtimeText, commit.deviceInstanceId, evidence.lease)) return false;
        // The leases carry sizes but the positions come from the commit's placements, so this
        // compares the observed topology with both.
        if (!outputsShownAt(evidence.topology, evidence.lease, commit.placements)) return false;
        return profile.matchesEvidence(evidence, allowStopped ? 2 : 1, true);
    } catch (...) {
        return false;
    }
}

bool viewportCancelConsistent(const NativeStreamProfileRecord& profile, const NativeStreamProfileEvidence& evidence,
                              const NativeResizeRequest& request, const NativeStreamViewportCancelEvidence& cancel,
                              const std::string& runtimeText, bool allowStopped) {
    try {
        // The kind of request is compared before the text, so two requests of different kinds
        // can't pass on equal text.
        if (request.index() != cancel.request.index() ||
            canonicalResizeRequestText(request) != canonicalResizeRequestText(cancel.request))
            return false;
        if (!profile.precedesViewportCancel(cancel, allowStopped)) return false;
        // A cancelled resize has no before and after: the one lease in the receipt must be the
        // lease observed now.
        if (!sameDisplayLease(evidence.lease, cancel.current)) return false;
        if (sha256Hex(runtimeText) != cancel.runtimeSha256) return false;
        if (!cancel.scope.equivalent(evidence.scope)) return false;
        if (!runtimeStableAt(runtimeText, cancel.deviceInstanceId, cancel.current)) return false;
        const NativeBaselineRecord baseline = parseNativeTopologyBaseline(cancel.baseline);
        // Fingerprints of the foreign paths are taken from the active part of the saved baseline
        // and of the current topology. Any difference means displays outside the lease changed in
        // the meantime, and the cancel is not confirmed.
        const auto before = foreignPathFingerprints(compactActiveCcd(baseline.topology.ccd), {});
        const auto now = foreignPathFingerprints(compactActiveCcd(evidence.topology), {});
        if (before != now) return false;
        // Judged as active even with allowStopped, and with the current lease included, since a
        // cancel leaves the lease where it was.
        return profile.matchesEvidence(evidence, 1, false);
    } catch (...) {
        return false;
    }
}

// A narrower check than the consistency functions above: it compares profile text, lease and
// runtime digest and doesn't look at the observed topology. A later stop is accepted for all three
// kinds of receipt.
bool receiptAppliedToProfile(const NativeStreamViewportReceipt& receipt, const NativeRuntimeJournalAccess& baselineFile,
                             const NativeStreamProfileRecord& profile, const NativeDisplayLease& lease,
                             const std::string& runtimeText, const NativeOwnedPlacements& ownedLayout) {
    if (const auto* commit = std::get_if<NativeStreamTrackCommitEvidence>(&receipt)) {
        // Only a track commit needs the baseline, so the file isn't read for the other kinds. The
        // read is outside the try block: a missing file gives false, but an exception from the
        // read goes to the caller.
        const std::optional<std::string> baseline = baselineFile.read();
        if (!baseline) return false;
        try {
            return commit->matchesBaseline(*baseline, ownedLayout) && profile.precedesTrackCommit(*commit, true) &&
                   sameDisplayLease(commit->after, lease) && sha256Hex(runtimeText) == commit->runtimeSha256;
        } catch (...) {
            return false;
        }
    }
    try {
        if (const auto* commit = std::get_if<NativeStreamViewportCommit>(&receipt)) {
            return profile.precedesViewportCommit(*commit, true) && sameDisplayLease(commit->after, lease) &&
                   sha256Hex(runtimeText) == commit->runtimeSha256;
        }
        // The other two kinds have returned by now, so a cancel is what is left in the receipt.
        const auto& cancel = std::get<NativeStreamViewportCancelEvidence>(receipt);
        return profile.precedesViewportCancel(cancel, true) && sameDisplayLease(cancel.current, lease) &&
               sha256Hex(runtimeText) == cancel.runtimeSha256;
    } catch (...) {
        return false;
    }
}

bool resizeReceiptConfirmsProfile(const NativeRuntimeJournalAccess& receiptFile,
                                  const NativeRuntimeJournalAccess& runtimeFile,
                                  const NativeRuntimeJournalAccess& baselineFile, const NativeStreamProfileRecord& profile,
                                  const NativeDisplayLease& lease, const NativeOwnedPlacements& ownedLayout) {
    // With no resize open there is nothing for a receipt to confirm, and the files aren't read.
    if (!profile.resize) return false;
    // Both texts are needed. As with the baseline, an exception raised by a read itself is passed
    // on, while a receipt that can't be parsed gives false.
    const std::optional<std::string> receiptText = receiptFile.read();
    const std::optional<std::string> runtimeText = runtimeFile.read();
    if (!receiptText || !runtimeText) return false;
    NativeStreamViewportReceipt receipt;
    try {
        receipt = parseViewportReceipt(*receiptText);
    } catch (...) {
        return false;
    }
    return receiptAppliedToProfile(receipt, baselineFile, profile, lease, *runtimeText, ownedLayout);
}

}  // namespace host
