#include "display/virtual/worker/native_worker_viewport.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "display/journals/topology_baseline_record.h"
#include "display/topology/console_profile/stream_profile_layout.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/owned_monitor_selection.h"
#include "display/topology/path_fingerprints.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/topology/topology_apply.h"
#include "display/topology/topology_baseline.h"
#include "display/topology/topology_plan.h"
#include "display/topology/topology_verification.h"
#include "display/virtual/native/native_display_state.h"
#include "display/virtual/worker/native_worker_checks.h"
#include "foundation/text/text.h"

namespace host {

namespace {

constexpr std::uint32_t kStateWaitMs = 10000;
constexpr std::uint64_t kVerifyWindowMs = 1500;
constexpr std::uint64_t kRetryWindowMs = 1500;
constexpr int kMaxRetries = 3;
constexpr int kSleepsPerRetry = 5;

[[noreturn]] void fail(const char* code) { throw std::runtime_error(code); }

bool isTrue(const Json& object, std::string_view key) {
    const Json& value = jsonMember(&object, key);
    return value.isBool() && std::get<bool>(value);
}

class ViewportChange {
public:
    ViewportChange(const StreamResize& resize, const std::string& monitorId, NativeWorkerViewportAccess access,
                   const StreamResizeBudget& budget)
        : resize_(resize), monitorId_(monitorId), access_(std::move(access)), budget_(budget) {}

    WorkerViewportResult run(const Json& description) {
        StreamResizeAccess resizeAccess{
            [this](std::uint32_t waitMs) { return readViewportDisplayState(waitMs); }, access_.monitors,
            access_.consoleReady, access_.administrator,
            [this](const std::u16string&, int width, int height, std::uint32_t waitMs) {
                return applyNativeViewportStep(width, height, waitMs);
            }};
        result_ = applyWorkerStreamResize(description, resize_, monitorId_, std::move(resizeAccess), budget_);
        if (result_.ok) {
            try {
                commit();
                return result_;
            } catch (const NativeTopologyWindowsError& e) {
                failedStage_ = stage_;
                windowsError_ = e.code;
            } catch (...) {
                failedStage_ = stage_;
            }
            result_.ok = false;
            result_.reason = "display_change_failed";
        }
        applied_ = false;
        if (driverChangePossible_ && baseline_ && stateBefore_) rollback();
        if (!result_.details.isObject()) result_.details = JsonObject{};
        JsonObject& details = std::get<JsonObject>(result_.details);
        details["rollbackAttempted"] = rollbackAttempted_;
        details["rollbackSucceeded"] = rollbackSucceeded_;
        details["driverChangePossible"] = driverChangePossible_;
        if (rollbackSucceeded_) {
            details["configurationPending"] = false;
            details["recoveryRequired"] = false;
        } else if (driverChangePossible_) {
            result_.display.activeDisplay = 0;
            result_.display.viewportProvisioning = 0;
            result_.display.recoveryRequired = 1;
            details["recoveryRequired"] = true;
        }
        result_.nativeStage = failedStage_ != 0 ? failedStage_ : stage_;
        result_.nativeError = windowsError_;
        result_.nativeReason = reasonNumber_;
        result_.consoleReturned = consoleReturned_;
        const bool untouched = !driverChangePossible_ && !rollbackAttempted_ && result_.nativeStage <= 2;
        result_.unchanged = untouched;
        result_.restored = !untouched && rollbackAttempted_ && rollbackSucceeded_;
        return result_;
    }

private:
    // Whether this worker may still change displays: the budget holds, it is the console's
    // administrator, and a bound console profile is still the session's.
    bool viewportChangeAllowed() const {
        try {
            if (budget_.spent()) return false;
            if (!access_.consoleReady() || !access_.administrator() || !access_.topology.interactive()) return false;
            if (!binding_) return true;
            return access_.consoleProfileMatches && access_.consoleProfileMatches(*binding_);
        } catch (...) {
            return false;
        }
    }

    Json readLeasedNativeState(const std::string& leaseKey, bool pending) const {
        Json snapshot = access_.nativeState();
        if (!viewportChangeAllowed()) fail("native_display_change_pending");
        const Json& flag = jsonMember(&snapshot, "configurationPending");
        if (nativeDisplayStateSignature(snapshot) != leaseKey || !flag.isBool() || std::get<bool>(flag) != pending)
            fail("native_display_change_pending");
        return snapshot;
    }

    // The topology application stops as soon as the service's state no longer carries this lease
    // with a change pending.
    NativeTopologyAccess leaseGuardedTopologyAccess(const std::string& leaseKey) const {
        NativeTopologyAccess guarded = access_.topology;
        guarded.interactive = [this, leaseKey] {
            try {
                readLeasedNativeState(leaseKey, true);
                return true;
            } catch (...) {
                return false;
            }
        };
        return guarded;
    }

    NativeTopologyPlan planViewportTopology(std::span<const NativeDisplayTarget> targets, const NativeCcdData& ccd) {
        if (!baseline_) fail("native_topology_baseline_required");
        if (!binding_) return planNativeTopology(*baseline_, ccd, targets, {});
        if (!viewportChangeAllowed()) fail("native_stream_console_profile_changed");
        NativeTopologyPlan plan = planWithSuppressedConsole(*baseline_, ccd, targets, *binding_, {});
        for (const DisplayConfigPath& p : ccd.paths)
            if ((p.flags & kPathActive) && sameLuid(p.sourceInfo.adapterId, binding_->sourceAdapter) &&
                sameLuid(p.targetInfo.adapterId, binding_->targetAdapter) && p.sourceInfo.id == binding_->source &&
                p.targetInfo.id == binding_->target)
                consoleReturned_ = true;
        return plan;
    }

    NativeTopologyPlanner plannerFor(std::vector<NativeDisplayTarget> targets) {
        return [this, targets = std::move(targets)](const NativeCcdData& ccd) { return planViewportTopology(targets, ccd); };
    }

    DisplayState verifyAppliedViewport(std::uint32_t waitMs, const std::string& leaseKey, bool pending) {
        if (!baseline_ || !stateBefore_) fail("native_display_not_ready");
        const std::uint64_t deadline = access_.topology.now() + std::min<std::uint64_t>(waitMs, kVerifyWindowMs);
        for (;;) {
            const std::vector<NativeDisplayTarget> targets = parseNativeDisplayTargets(readLeasedNativeState(leaseKey, pending));
            const NativeCcdData ccd = access_.topology.query();
            const NativeTopologyPlan plan = planViewportTopology(targets, ccd);
            if (!verifyPlannedTopology(plan, activeCcdExcludingTargets(plan), ccd)) fail("native_display_topology_mismatch");
            try {
                return verifiedState(waitMs, leaseKey, pending, targets);
            } catch (...) {
                if (viewportChangeAllowed() && access_.topology.now() < deadline) {
                    access_.topology.sleep();
                    continue;
                }
                throw;
            }
        }
    }

    DisplayState verifiedState(std::uint32_t waitMs, const std::string& leaseKey, bool pending,
                               const std::vector<NativeDisplayTarget>& targets) {
        const DisplayState state = access_.displayState(budget_.take(waitMs, 0));
        budget_.take(1, 0);
        readLeasedNativeState(leaseKey, pending);
        if (static_cast<bool>(state.configurationPending) != pending || state.remoteSession || state.recoveryRequired ||
            state.rebootRequired)
            fail("native_display_not_ready");
        DisplayState result = state;
        result.configurationPending = 0;
        if (!virtualDisplayReady(result) || result.monitors.size() != targets.size()) fail("native_display_not_ready");
        const std::vector<CaptureMonitor> monitors = access_.monitors();
        if (monitorsOutsideDisplayState(monitors, result) != monitorsOutsideDisplayState(monitorsBefore_, *stateBefore_))
            fail("native_display_topology_mismatch");
        for (const NativeDisplayTarget& t : targets) {
            const auto now = std::find_if(result.monitors.begin(), result.monitors.end(), [&](const DisplayMonitor& d) {
                return d.id == t.id && d.width == t.width && d.height == t.height;
            });
            const auto was = std::find_if(stateBefore_->monitors.begin(), stateBefore_->monitors.end(),
                                          [&](const DisplayMonitor& d) { return d.id == t.id; });
            if (now == result.monitors.end() || was == stateBefore_->monitors.end() || now->primary != was->primary ||
                !selectsOneOwnedMonitor(result, t.id, monitors))
                fail("native_display_topology_mismatch");
        }
        readLeasedNativeState(leaseKey, pending);
        if (pending) {
            result.viewportProvisioning = 1;
            result.error.clear();
        }
        return result;
    }

    // The stream resize's display state: the verified applied viewport once the change is on
    // screen, the plain state (provisioning only when the service holds no change) before it.
    DisplayState readViewportDisplayState(std::uint32_t waitMs) {
        if (applied_) return verifyAppliedViewport(waitMs, leaseKey_, true);
        DisplayState state = access_.displayState(waitMs);
        const Json snapshot = access_.nativeState();
        if (viewportChangeAllowed() && !isTrue(snapshot, "configurationPending") && !isTrue(snapshot, "recoveryRequired")) {
            nativeDisplayStateSignature(snapshot);
            if (virtualDisplayReady(state) && !state.remoteSession) state.viewportProvisioning = 1;
        }
        return state;
    }

    [[noreturn]] void reject(std::uint32_t number) {
        if (reasonNumber_ == 0) reasonNumber_ = number;
        fail("native_viewport_rejected");
    }

    // A failure inside a numbered step records the step's number, or 2 for a Windows error.
    template <class Step>
    auto numbered(std::uint32_t number, Step&& step) {
        try {
            return step();
        } catch (const NativeTopologyWindowsError&) {
            if (reasonNumber_ == 0) reasonNumber_ = 2;
            throw;
        } catch (...) {
            if (reasonNumber_ == 0) reasonNumber_ = number;
            throw;
        }
    }

    void leaseCheck() {
        if (!viewportChangeAllowed()) reject(kViewportChangeNotAllowed);
        numbered(kViewportLeaseCheckFailed, [&] { return readLeasedNativeState(leaseKey_, false); });
    }

    // Everything before the prepare: the checks that may be retried while the display settles.
    std::string checkedBaselineText() {
        reasonNumber_ = 0;
        binding_.reset();
        baseline_.reset();
        stateBefore_.reset();
        stage_ = 1;
        const Json snapshot = numbered(kViewportLeaseUnreadable, [&] {
            Json s = access_.nativeState();
            leaseKey_ = nativeDisplayStateSignature(s);
            return s;
        });
        const Json& pendingFlag = jsonMember(&snapshot, "configurationPending");
        if (!pendingFlag.isBool() || std::get<bool>(pendingFlag)) reject(kViewportConfigurationPending);
        stage_ = 2;
        numbered(kViewportStateUnreadable, [&] {
            if (budget_.spent()) fail("resize_failed");
            stateBefore_ = access_.displayState(budget_.take(kStateWaitMs, 0));
            monitorsBefore_ = access_.monitors();
            return 0;
        });
        if (stateBefore_->remoteSession) reject(kViewportRemoteSession);
        if (!virtualDisplayReady(*stateBefore_)) reject(kViewportDisplayNotReady);
        if (std::none_of(stateBefore_->monitors.begin(), stateBefore_->monitors.end(),
                         [&](const DisplayMonitor& d) { return d.id == monitorId_; }))
            reject(kViewportMonitorMissing);
        if (!numbered(kViewportSelectionNotSingle, [&] {
                return selectOwnedMonitors(*stateBefore_, monitorId_, monitorsBefore_).monitors.size() == 1;
            }))
            reject(kViewportSelectionNotSingle);
        const NativeCcdData ccd = numbered(kViewportTopologyUnverified, [&] { return access_.topology.query(); });
        const std::vector<NativeDisplayTarget> targets =
            numbered(kViewportTargetsUnreadable, [&] { return parseNativeDisplayTargets(snapshot); });
        baseline_ = numbered(kViewportTopologyUnverified, [&] { return validateTopologyBaseline(ccd, targets, monitorId_); });
        if (access_.consoleProfile) {
            binding_ = numbered(kViewportConsoleBindingMissing, [&] { return access_.consoleProfile(*baseline_); });
            if (!binding_) reject(kViewportConsoleBindingMissing);
            if (!access_.consoleProfileMatches || !access_.consoleProfileMatches(*binding_)) {
                reasonNumber_ = topologyReasonCode("native_stream_console_profile_changed");
                fail("native_stream_console_profile_changed");
            }
        }
        NativeTopologyPlan plan;
        try {
            plan = buildNativeTopologyPlan(ccd, targets, baseline_->layout);
        } catch (const std::exception& e) {
            if (reasonNumber_ == 0) reasonNumber_ = topologyReasonCode(e.what());
            throw;
        }
        std::string why;
        if (!verifyPlannedTopology(plan, ccd, ccd, &why)) {
            reasonNumber_ = topologyReasonCode(why.empty() ? "native_topology_failed" : why);
            fail("native_display_topology_mismatch");
        }
        leaseCheck();
        NativeBaselineRecord record;
        record.scope = numbered(kViewportScopeFailed, [&] { return access_.recoveryScope(*baseline_); });
        const std::string text = numbered(kViewportBaselineTextFailed, [&] {
            record.deviceInstanceId = jsonString(&jsonMember(&snapshot, "deviceInstanceId"));
            const Json& generation = jsonMember(&snapshot, "generation");
            record.generation = generation.isNumber() ? static_cast<std::uint32_t>(std::get<double>(generation)) : 0;
            record.topology = *baseline_;
            return nativeTopologyBaselineJson(record);
        });
        const bool unmoved = numbered(kViewportTopologyUnverified, [&] {
            return pathFingerprints(baseline_->ccd, {}) == pathFingerprints(access_.topology.query(), {});
        });
        if (!unmoved) {
            reasonNumber_ = topologyReasonCode("native_topology_changed");
            fail("native_display_topology_mismatch");
        }
        leaseCheck();
        return text;
    }

    bool mayRetry(int retries, std::uint64_t deadline) {
        if (reasonNumber_ == kViewportChangeNotAllowed || reasonNumber_ == kViewportBudgetSpent ||
            reasonNumber_ == topologyReasonCode("native_stream_console_profile_changed") || retries >= kMaxRetries)
            return false;
        try {
            if (access_.topology.now() >= deadline) return false;
            budget_.take(1, 0);
        } catch (...) {
            return false;
        }
        return viewportChangeAllowed();
    }

    DisplayHelperOutput applyNativeViewportStep(int width, int height, std::uint32_t waitMs) {
        DisplayHelperOutput out;
        try {
            if (budget_.spent()) reject(kViewportBudgetSpent);
            if (!viewportChangeAllowed()) reject(kViewportChangeNotAllowed);
            if (width != static_cast<int>(resize_.width) || height != static_cast<int>(resize_.height))
                reject(kViewportSizeDiffers);
            const std::uint64_t retryDeadline = access_.topology.now() + kRetryWindowMs;
            std::string baselineText;
            for (int retries = 0;; ++retries) {
                try {
                    baselineText = checkedBaselineText();
                    break;
                } catch (...) {
                    if (!mayRetry(retries, retryDeadline)) {
                        if (reasonNumber_ == 0) reasonNumber_ = kViewportUnrecordedFailure;
                        throw;
                    }
                    for (int i = 0; i < kSleepsPerRetry && access_.topology.now() < retryDeadline; ++i)
                        access_.topology.sleep();
                }
            }

            stage_ = 3;
            driverChangePossible_ = true;
            const NativeWorkerViewportReply prepared =
                access_.request("worker.native.resize.prepare", leaseKey_, false, baselineText);
            driverChangePossible_ = prepared.sent && (!prepared.answered || prepared.driverChangeAttempted ||
                                                      prepared.pending || prepared.recoveryRequired);
            if (!nativeReplyAgreed(prepared, true)) fail("native_change_rejected");
            leaseKey_ = nativeDisplayStateSignature(prepared.snapshot);
            const Json snapshot = readLeasedNativeState(leaseKey_, true);
            stage_ = 4;
            const std::vector<NativeDisplayTarget> targets = parseNativeDisplayTargets(snapshot);
            const NativeTopologyResult applied =
                applyNativeTopology(targets, leaseGuardedTopologyAccess(leaseKey_),
                                    budget_.take(std::min<std::uint32_t>(waitMs, kStateWaitMs), 20000), {}, &*baseline_,
                                    {}, plannerFor(targets));
            if (!applied.ok) {
                if (failedStage_ == 0) {
                    windowsError_ = applied.systemError;
                    reasonNumber_ = topologyReasonCode(applied.reason);
                }
                fail("native_display_topology_mismatch");
            }
            stage_ = 5;
            applied_ = true;
            const DisplayState verified = verifyAppliedViewport(budget_.take(kStateWaitMs, 0), leaseKey_, true);
            const auto entry = std::find_if(verified.monitors.begin(), verified.monitors.end(),
                                            [&](const DisplayMonitor& d) { return d.id == monitorId_; });
            if (entry == verified.monitors.end()) fail("native_display_not_ready");
            out.exitCode = 0;
            out.output = JsonObject{{"viewportApplied", true},
                                    {"foreignGeometryVerified", true},
                                    {"configurationPending", false},
                                    {"recoveryRequired", false},
                                    {"width", width},
                                    {"height", height},
                                    {"refreshRate", 60},
                                    {"targetMonitorId", entry->id},
                                    {"targetDisplayDeviceName", entry->displayDeviceName}};
            return out;
        } catch (const NativeTopologyWindowsError& e) {
            if (failedStage_ == 0) {
                failedStage_ = stage_;
                windowsError_ = e.code;
            }
        } catch (...) {
            if (failedStage_ == 0) failedStage_ = stage_;
        }
        applied_ = false;
        out.output = JsonObject{{"viewportApplied", false},
                                {"configurationPending", driverChangePossible_},
                                {"recoveryRequired", driverChangePossible_}};
        return out;
    }

    void commit() {
        stage_ = 5;
        if (budget_.spent()) fail("resize_failed");
        verifyAppliedViewport(budget_.take(kStateWaitMs, 0), leaseKey_, true);
        stage_ = 6;
        const NativeWorkerViewportReply committed = access_.request("worker.native.resize.commit", leaseKey_, true, "");
        if (!nativeReplyAgreed(committed, false) || nativeDisplayStateSignature(committed.snapshot) != leaseKey_)
            fail("native_change_rejected");
        stage_ = 7;
        result_.display = verifyAppliedViewport(budget_.take(kStateWaitMs, 0), leaseKey_, false);
        stage_ = 8;
        Json stream = result_.stream;
        applyCaptureSelection(stream, result_.display, access_.monitors());
        result_.stream = std::move(stream);
        result_.consoleReturned = consoleReturned_;
    }

    void rollback() {
        rollbackAttempted_ = true;
        try {
            const NativeWorkerViewportReply back = access_.request("worker.native.resize.rollback", "", false, "");
            if (!nativeReplyAgreed(back, true)) fail("native_change_rejected");
            leaseKey_ = nativeDisplayStateSignature(back.snapshot);
            const std::vector<NativeDisplayTarget> targets =
                parseNativeDisplayTargets(readLeasedNativeState(leaseKey_, true));
            const std::vector<NativeDisplayTarget>& wanted = baseline_->targets;
            const bool sameTargets =
                targets.size() == wanted.size() &&
                std::equal(targets.begin(), targets.end(), wanted.begin(), [](const auto& a, const auto& b) {
                    return a.id == b.id && a.width == b.width && a.height == b.height;
                });
            if (!sameTargets) fail("native_display_topology_mismatch");
            const NativeTopologyResult applied =
                applyNativeTopology(targets, leaseGuardedTopologyAccess(leaseKey_), budget_.take(kStateWaitMs, 11000),
                                    {}, &*baseline_, {}, plannerFor(targets));
            if (!applied.ok) fail("native_display_topology_mismatch");
            verifyAppliedViewport(budget_.take(kStateWaitMs, 0), leaseKey_, true);
            const NativeWorkerViewportReply restored =
                access_.request("worker.native.resize.restored", leaseKey_, true, "");
            if (!nativeReplyAgreed(restored, false) || nativeDisplayStateSignature(restored.snapshot) != leaseKey_)
                fail("native_change_rejected");
            result_.display = verifyAppliedViewport(budget_.take(kStateWaitMs, 0), leaseKey_, false);
            rollbackSucceeded_ = true;
        } catch (...) {
            DisplayState& d = result_.display;
            d.activeDisplay = 0;
            d.viewportProvisioning = 0;
            d.recoveryRequired = 1;
            d.configurationPending = 1;
            d.error = "native_topology_recovery_required";
        }
    }

    StreamResize resize_;
    std::string monitorId_;
    NativeWorkerViewportAccess access_;
    StreamResizeBudget budget_;
    WorkerViewportResult result_;
    std::string leaseKey_;
    std::optional<NativeTopologyBaseline> baseline_;
    std::optional<NativeConsoleBinding> binding_;
    std::optional<DisplayState> stateBefore_;
    std::vector<CaptureMonitor> monitorsBefore_;
    std::uint32_t stage_ = 1;
    std::uint32_t failedStage_ = 0;
    std::uint32_t windowsError_ = 0;
    std::uint32_t reasonNumber_ = 0;
    bool driverChangePossible_ = false;
    bool applied_ = false;
    bool consoleReturned_ = false;
    bool rollbackAttempted_ = false;
    bool rollbackSucceeded_ = false;
};

}  // namespace

WorkerViewportResult applyNativeWorkerViewport(const Json& description, const StreamResize& resize,
                                               const std::string& monitorId, NativeWorkerViewportAccess access,
                                               const StreamResizeBudget& budget) {
    try {
        return ViewportChange(resize, monitorId, std::move(access), budget).run(description);
    } catch (...) {
        WorkerViewportResult result;
        result.nativeStage = 1;
        result.unchanged = true;
        return result;
    }
}

}  // namespace host
