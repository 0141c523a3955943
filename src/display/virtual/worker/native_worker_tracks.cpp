#include "display/virtual/worker/native_worker_tracks.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "display/journals/topology_baseline_record.h"
#include "display/topology/console_profile/stream_profile_layout.h"
#include "display/topology/owned_layout.h"
#include "display/topology/path_fingerprints.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/topology/topology_apply.h"
#include "display/topology/topology_baseline.h"
#include "display/topology/topology_plan.h"
#include "display/topology/topology_verification.h"
#include "display/virtual/native/native_display_state.h"
#include "display/virtual/worker/native_worker_checks.h"

namespace host {

namespace {

[[noreturn]] void fail(const char* code) { throw std::runtime_error(code); }

bool isTrueFlag(const Json& object, std::string_view name) {
    const Json& member = jsonMember(&object, name);
    return member.isBool() && std::get<bool>(member);
}

double numberOrZero(const Json& object, std::string_view name) {
    const Json& member = jsonMember(&object, name);
    return member.isNumber() ? std::get<double>(member) : 0.0;
}

class TracksChange {
public:
    TracksChange(const Json& description, const NativeTrackResize& request, NativeWorkerTrackAccess access,
                 const StreamResizeBudget& budget, bool initial)
        : description_(description), request_(request), access_(std::move(access)), budget_(budget),
          local_(budget.shortened(kNativeRollbackReserveMs)), initial_(initial) {}

    NativeWorkerTrackResult run() {
        try {
            mainSequence();
            return result_;
        } catch (...) {
        }
        if (rollbackOwed_ && baseline_ && layout_) {
            result_.rollbackAttempted = true;
            try {
                rollback();
            } catch (...) {
            }
        }
        if (rollbackOwed_ && !result_.restored) markNativeChangeUnrestored(result_.display);
        return result_;
    }

private:
    bool mayChange() {
        try {
            if (budget_.spent() || !access_.alive() || !access_.topology.interactive()) return false;
            return !binding_ || (access_.consoleProfileMatches && access_.consoleProfileMatches(*binding_));
        } catch (...) {
            return false;
        }
    }

    Json leaseCheck(bool pending) {
        Json snapshot = access_.nativeState();
        if (!mayChange() || !nativeLeaseHeld(snapshot, leaseKey_, pending)) fail("native_display_change_pending");
        return snapshot;
    }

    NativeTopologyPlan plan(const NativeCcdData& ccd, const std::vector<NativeDisplayTarget>& targets,
                            const std::vector<NativeOutputPlacement>& layout) {
        if (!baseline_) fail("native_topology_baseline_required");
        if (binding_) {
            if (!mayChange()) fail("native_stream_console_profile_changed");
            return planWithSuppressedConsole(*baseline_, ccd, targets, *binding_, layout);
        }
        return planNativeTopology(*baseline_, ccd, targets, layout);
    }

    void apply(const std::vector<NativeOutputPlacement>& layout, const StreamResizeBudget& b) {
        NativeTopologyAccess guarded = access_.topology;
        guarded.interactive = [this] {
            try {
                leaseCheck(true);
                return true;
            } catch (...) {
                return false;
            }
        };
        const std::vector<NativeDisplayTarget> targets = parseNativeDisplayTargets(leaseCheck(true));
        if (b.spent()) fail("resize_failed");
        const std::int64_t left = b.deadlineMs - b.clock();
        const auto limit = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 0, kNativeApplyLimitMs));
        const NativeTopologyResult r =
            applyNativeTopology(targets, guarded, limit, {}, &*baseline_, layout,
                                [this, targets, layout](const NativeCcdData& ccd) { return plan(ccd, targets, layout); });
        if (!r.ok) fail("native_display_topology_mismatch");
    }

    DisplayState verify(bool pending, const std::vector<NativeOutputPlacement>& layout) {
        const std::vector<NativeDisplayTarget> targets = parseNativeDisplayTargets(leaseCheck(pending));
        const DisplayState state = access_.displayState();
        leaseCheck(pending);
        if (static_cast<bool>(state.configurationPending) != pending || state.remoteSession || state.recoveryRequired ||
            state.rebootRequired || !baseline_ || !layout_)
            fail("native_display_not_ready");
        DisplayState settled = state;
        settled.configurationPending = 0;
        if (!virtualDisplayReady(settled) || state.monitors.size() != targets.size()) fail("native_display_not_ready");
        const NativeCcdData ccd = access_.topology.query();
        const NativeTopologyPlan planned = plan(ccd, targets, layout);
        if (!verifyPlannedTopology(planned, activeCcdExcludingTargets(planned), ccd))
            fail("native_display_topology_mismatch");
        const std::vector<CaptureMonitor> monitors = access_.monitors();
        if (foreignMonitorSet(monitors, state) != foreignMonitorSet(monitorsBefore_, stateBefore_))
            fail("native_display_topology_mismatch");
        for (const NativeDisplayTarget& t : targets) {
            const auto display = std::find_if(state.monitors.begin(), state.monitors.end(), [&](const DisplayMonitor& d) {
                return d.id == t.id && d.width == t.width && d.height == t.height;
            });
            const auto place = std::find_if(layout.begin(), layout.end(),
                                            [&](const NativeOutputPlacement& p) { return p.id == t.id; });
            if (display == state.monitors.end() || place == layout.end() || place->x != display->left ||
                place->y != display->top || place->primary != display->primary ||
                !selectsOneOwnedMonitor(settled, t.id, monitors))
                fail("native_display_topology_mismatch");
        }
        leaseCheck(pending);
        return state;
    }

    void checkPlaceInSession() {
        if (initial_) {
            bool firstEpochs = request_.topologyEpoch == 1;
            for (const NativeTrack& t : request_.tracks) firstEpochs = firstEpochs && t.epoch == 1;
            bool same = false;
            try {
                same = initialSourceTrackResize(description_) == request_;
            } catch (...) {
            }
            if (jsonString(&jsonMember(&description_, "type")) != "session.start" || !firstEpochs ||
                jsonHasMember(description_, "requestId") || jsonHasMember(description_, "resizeId") || !same)
                fail("invalid_initial_track_request");
        } else if (!initialSourceTrackResize(description_).isFollowedBy(request_)) {
            fail("stale_topology");
        }
    }

    void mainSequence() {
        if (local_.spent()) fail("resize_failed");
        if (!trackResizeRoundTrips(request_) || !mayChange() ||
            jsonString(&jsonMember(&description_, "mode")) != "stream" ||
            jsonString(&jsonMember(&description_, "mediaProtocol")) != "tracks-v1" ||
            jsonString(&jsonMember(&description_, "sessionId")) != request_.sessionId)
            fail("invalid_track_request");
        checkPlaceInSession();

        stateBefore_ = access_.displayState();
        result_.display = stateBefore_;
        const Json snapshot = access_.nativeState();
        leaseKey_ = nativeDisplayStateSignature(snapshot);
        if (!virtualDisplayReady(stateBefore_) || stateBefore_.remoteSession ||
            isTrueFlag(snapshot, "configurationPending"))
            fail("native_display_not_ready");
        monitorsBefore_ = access_.monitors();
        for (const DisplayMonitor& d : stateBefore_.monitors)
            if (!selectsOneOwnedMonitor(stateBefore_, d.id, monitorsBefore_)) fail("native_display_topology_mismatch");

        const std::vector<NativeDisplayTarget> targets = parseNativeDisplayTargets(snapshot);
        const NativeCcdData ccd = access_.topology.query();
        std::string replaced;
        for (const DisplayMonitor& d : stateBefore_.monitors)
            if (d.primary) {
                replaced = d.id;
                break;
            }
        if (replaced.empty() && !targets.empty()) replaced = targets.front().id;
        baseline_ = validateTopologyBaseline(ccd, targets, replaced);
        layout_ = validateOwnedLayout(*baseline_, request_.tracks).layout;
        if (access_.consoleProfile) {
            std::optional<NativeConsoleBinding> binding;
            bool matches = false;
            try {
                binding = access_.consoleProfile(*baseline_);
                matches = binding && access_.consoleProfileMatches && access_.consoleProfileMatches(*binding);
            } catch (...) {
                matches = false;
            }
            if (!matches) fail("native_stream_console_profile_changed");
            binding_ = binding;
        }
        if (!verifyPlannedTopology(buildNativeTopologyPlan(ccd, targets, baseline_->layout), ccd, ccd))
            fail("native_display_topology_mismatch");
        NativeBaselineRecord record;
        record.deviceInstanceId = jsonString(&jsonMember(&snapshot, "deviceInstanceId"));
        const Json& generation = jsonMember(&snapshot, "generation");
        record.generation = generation.isNumber() ? static_cast<std::uint32_t>(std::get<double>(generation)) : 0;
        record.topology = *baseline_;
        record.scope = access_.recoveryScope(*baseline_);
        const std::string baselineText = nativeTopologyBaselineJson(record);
        if (pathFingerprints(baseline_->ccd, {}) != pathFingerprints(access_.topology.query(), {}))
            fail("native_display_topology_mismatch");
        leaseCheck(false);

        const NativeWorkerViewportReply prepared =
            access_.request("worker.native.tracks.resize.prepare", leaseKey_, false, baselineText, local_);
        rollbackOwed_ = prepared.sent && (!prepared.answered || prepared.driverChangeAttempted || prepared.pending ||
                                          prepared.recoveryRequired);
        if (!nativeReplyAgreed(prepared, true)) fail("native_change_rejected");
        leaseKey_ = nativeDisplayStateSignature(prepared.snapshot);

        apply(*layout_, local_);
        verify(true, *layout_);
        const NativeWorkerViewportReply committed =
            access_.request("worker.native.tracks.resize.commit", leaseKey_, true, "", local_);
        if (!nativeReplyAgreed(committed, false) || nativeDisplayStateSignature(committed.snapshot) != leaseKey_)
            fail("native_change_rejected");
        result_.display = verify(false, *layout_);
        result_.stream = rewrittenDescription();
        result_.ok = true;
        result_.reason.clear();
    }

    Json rewrittenDescription() const {
        Json stream = description_;
        Json canonical = parseControlJson("{" + nativeTrackResizeFields(request_) + "}");
        auto& members = std::get<JsonObject>(stream);
        for (const char* name : {"requestId", "resizeId", "topologyEpoch", "fps", "tracks"})
            members.insert_or_assign(name, std::get<JsonObject>(canonical).at(name));
        if (initial_) {
            members.erase("requestId");
            members.erase("resizeId");
        }
        std::uint32_t widest = 0, tallest = 0;
        for (const NativeTrack& t : request_.tracks) {
            widest = std::max(widest, t.width);
            tallest = std::max(tallest, t.height);
        }
        setJsonNumber(stream, "maxWidth", std::max(numberOrZero(description_, "maxWidth"), double(widest)));
        setJsonNumber(stream, "maxHeight", std::max(numberOrZero(description_, "maxHeight"), double(tallest)));
        return stream;
    }

    void rollback() {
        const NativeWorkerViewportReply back =
            access_.request("worker.native.tracks.resize.rollback", "", false, "", budget_);
        if (!nativeReplyAgreed(back, true)) return;
        leaseKey_ = nativeDisplayStateSignature(back.snapshot);
        if (!sameTargetSizes(parseNativeDisplayTargets(leaseCheck(true)), baseline_->targets)) return;
        apply(baseline_->layout, budget_);
        verify(true, baseline_->layout);
        const NativeWorkerViewportReply restored =
            access_.request("worker.native.tracks.resize.restored", leaseKey_, true, "", budget_);
        if (!nativeReplyAgreed(restored, false) || nativeDisplayStateSignature(restored.snapshot) != leaseKey_) return;
        result_.display = verify(false, baseline_->layout);
        result_.restored = true;
    }

    const Json& description_;
    NativeTrackResize request_;
    NativeWorkerTrackAccess access_;
    StreamResizeBudget budget_;
    StreamResizeBudget local_;
    bool initial_;
    NativeWorkerTrackResult result_;
    std::string leaseKey_;
    std::optional<NativeTopologyBaseline> baseline_;
    std::optional<std::vector<NativeOutputPlacement>> layout_;
    std::optional<NativeConsoleBinding> binding_;
    DisplayState stateBefore_;
    std::vector<CaptureMonitor> monitorsBefore_;
    bool rollbackOwed_ = false;
};

}  // namespace

NativeWorkerTrackResult applyNativeWorkerTracks(const Json& description, const NativeTrackResize& request,
                                                NativeWorkerTrackAccess access, const StreamResizeBudget& budget,
                                                bool initial) {
    try {
        return TracksChange(description, request, std::move(access), budget, initial).run();
    } catch (...) {
        return NativeWorkerTrackResult{};
    }
}

}  // namespace host
