#include "display/virtual/worker/native_worker_count.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "display/journals/topology_baseline_record.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/topology/path_fingerprints.h"
#include "display/topology/topology_apply.h"
#include "display/topology/topology_baseline.h"
#include "display/topology/topology_plan.h"
#include "display/topology/topology_verification.h"
#include "display/virtual/native/native_display_state.h"
#include "display/virtual/worker/native_worker_checks.h"
#include "foundation/text/text.h"

namespace host {

namespace {

[[noreturn]] void fail(const char* code) { throw std::runtime_error(code); }

class CountChange {
public:
    CountChange(const NativeCountRequest& request, NativeWorkerCountAccess access, const StreamResizeBudget& budget)
        : request_(request), access_(std::move(access)), budget_(budget),
          local_(budget.shortened(kNativeRollbackReserveMs)) {}

    NativeWorkerCountResult run() {
        try {
            mainSequence();
            return result_;
        } catch (const NativeTopologyWindowsError& e) {
            result_.nativeStage = stage_;
            result_.nativeError = e.code;
        } catch (...) {
            result_.nativeStage = stage_;
        }
        if (rollbackOwed_ && baseline_) {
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
            return !budget_.spent() && access_.alive() && access_.topology.interactive();
        } catch (...) {
            return false;
        }
    }

    Json leaseCheck(bool pending) {
        Json snapshot = access_.nativeState();
        if (!mayChange() || !nativeLeaseHeld(snapshot, leaseKey_, pending)) fail("native_display_change_pending");
        return snapshot;
    }

    void apply(const StreamResizeBudget& b) {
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
        const NativeTopologyBaseline& baseline = *baseline_;
        const NativeTopologyResult r = applyNativeTopology(
            targets, guarded, limit, {}, &baseline, {},
            [&baseline, targets](const NativeCcdData& ccd) { return planNativeCount(baseline, ccd, targets); });
        if (!r.ok) {
            if (result_.nativeStage == 0) result_.nativeError = r.systemError;
            fail("native_display_topology_mismatch");
        }
    }

    DisplayState verify(bool pending) {
        const std::vector<NativeDisplayTarget> targets = parseNativeDisplayTargets(leaseCheck(pending));
        const DisplayState state = access_.displayState();
        leaseCheck(pending);
        if (static_cast<bool>(state.configurationPending) != pending || state.remoteSession || state.recoveryRequired ||
            state.rebootRequired || !baseline_)
            fail("native_display_not_ready");
        DisplayState settled = state;
        settled.configurationPending = 0;
        if (!virtualDisplayReady(settled) || state.monitors.size() != targets.size()) fail("native_display_not_ready");
        const NativeCcdData ccd = access_.topology.query();
        const NativeTopologyPlan plan = planNativeCount(*baseline_, ccd, targets);
        if (!verifyPlannedTopology(plan, activeCcdExcludingTargets(plan), ccd))
            fail("native_display_topology_mismatch");
        const std::vector<CaptureMonitor> monitors = access_.monitors();
        if (foreignMonitorSet(monitors, state) != foreignMonitorSet(monitorsBefore_, stateBefore_))
            fail("native_display_topology_mismatch");
        for (const NativeDisplayTarget& t : targets) {
            const auto display = std::find_if(state.monitors.begin(), state.monitors.end(), [&](const DisplayMonitor& d) {
                return d.id == t.id && d.width == t.width && d.height == t.height;
            });
            const auto place = std::find_if(plan.layout.begin(), plan.layout.end(),
                                            [&](const NativeOutputPlacement& p) { return p.id == t.id; });
            if (display == state.monitors.end() || place == plan.layout.end() || place->primary != display->primary ||
                !selectsOneOwnedMonitor(settled, t.id, monitors))
                fail("native_display_topology_mismatch");
        }
        leaseCheck(pending);
        return state;
    }

    void mainSequence() {
        stage_ = 1;
        if (local_.spent()) fail("resize_failed");
        if (!nativeCountRequestRoundTrips(request_) || !mayChange()) fail("native_count_unavailable");
        stateBefore_ = access_.displayState();
        result_.display = stateBefore_;
        const Json snapshot = access_.nativeState();
        leaseKey_ = nativeDisplayStateSignature(snapshot);
        const Json& pendingFlag = jsonMember(&snapshot, "configurationPending");
        if (!virtualDisplayReady(stateBefore_) || stateBefore_.remoteSession || !stateBefore_.monitorControlSupported ||
            (pendingFlag.isBool() && std::get<bool>(pendingFlag)))
            fail("native_count_unavailable");

        stage_ = 2;
        monitorsBefore_ = access_.monitors();
        for (const DisplayMonitor& d : stateBefore_.monitors)
            if (!selectsOneOwnedMonitor(stateBefore_, d.id, monitorsBefore_)) fail("native_display_topology_mismatch");
        if (stateBefore_.monitors.size() == static_cast<std::size_t>(request_.count)) {
            result_.display = access_.displayState();
            leaseCheck(false);
            const DisplayState& now = result_.display;
            if (!virtualDisplayReady(now) || now.monitors.size() != static_cast<std::size_t>(request_.count))
                fail("native_count_unavailable");
            const std::vector<CaptureMonitor> monitors = access_.monitors();
            for (const DisplayMonitor& d : now.monitors)
                if (!selectsOneOwnedMonitor(now, d.id, monitors)) fail("native_display_topology_mismatch");
            result_.ok = true;
            result_.reason.clear();
            return;
        }
        const std::vector<NativeDisplayTarget> targets = parseNativeDisplayTargets(snapshot);
        const NativeCcdData ccd = access_.topology.query();
        baseline_ = validateTopologyBaseline(ccd, targets, request_.count == 1 ? "1" : "0");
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

        stage_ = 3;
        const NativeWorkerViewportReply prepared =
            access_.request("worker.native.count.prepare", leaseKey_, false, baselineText, local_);
        rollbackOwed_ = prepared.sent && (!prepared.answered || prepared.driverChangeAttempted || prepared.pending ||
                                          prepared.recoveryRequired);
        if (!nativeReplyAgreed(prepared, true)) fail("native_count_rejected");
        leaseKey_ = nativeDisplayStateSignature(prepared.snapshot);

        stage_ = 4;
        apply(local_);
        stage_ = 5;
        verify(true);
        stage_ = 6;
        const NativeWorkerViewportReply committed = access_.request("worker.native.count.commit", leaseKey_, true, "", local_);
        if (!nativeReplyAgreed(committed, false) || nativeDisplayStateSignature(committed.snapshot) != leaseKey_)
            fail("native_count_rejected");
        stage_ = 7;
        result_.display = verify(false);
        result_.ok = true;
        result_.reason.clear();
        result_.nativeStage = 0;
    }

    void rollback() {
        const NativeWorkerViewportReply back = access_.request("worker.native.count.rollback", "", false, "", budget_);
        if (!nativeReplyAgreed(back, true)) return;
        leaseKey_ = nativeDisplayStateSignature(back.snapshot);
        if (!sameTargetSizes(parseNativeDisplayTargets(leaseCheck(true)), baseline_->targets)) return;
        apply(budget_);
        verify(true);
        const NativeWorkerViewportReply restored =
            access_.request("worker.native.count.restored", leaseKey_, true, "", budget_);
        if (!nativeReplyAgreed(restored, false) || nativeDisplayStateSignature(restored.snapshot) != leaseKey_) return;
        result_.display = verify(false);
        result_.restored = true;
    }

    NativeCountRequest request_;
    NativeWorkerCountAccess access_;
    StreamResizeBudget budget_;
    StreamResizeBudget local_;
    NativeWorkerCountResult result_;
    std::uint32_t stage_ = 0;
    std::string leaseKey_;
    std::optional<NativeTopologyBaseline> baseline_;
    DisplayState stateBefore_;
    std::vector<CaptureMonitor> monitorsBefore_;
    bool rollbackOwed_ = false;
};

}  // namespace

NativeWorkerCountResult applyNativeWorkerCount(const NativeCountRequest& request, NativeWorkerCountAccess access,
                                               const StreamResizeBudget& budget) {
    try {
        return CountChange(request, std::move(access), budget).run();
    } catch (...) {
        NativeWorkerCountResult result;
        result.nativeStage = 1;
        return result;
    }
}

}  // namespace host
