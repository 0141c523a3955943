#include "display/topology/topology_apply.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/path_fingerprints.h"
#include "display/topology/topology_verification.h"

namespace host {
namespace {

constexpr std::array<std::string_view, 8> kPlanningReasons = {
    "native_topology_query_failed",     "native_topology_plan_invalid",       "native_topology_mode_invalid",
    "native_topology_apply_failed",     "native_topology_foreign_changed",    "native_topology_departure_pending",
    "native_topology_exact_layout_failed", "native_stream_console_profile_changed"};

struct ApplyFailed {};

}  // namespace

NativeTopologyResult applyNativeTopology(std::span<const NativeDisplayTarget> targets, NativeTopologyAccess access,
                                         std::uint32_t timeoutMs, std::span<const NativeOutputPlacement> placements,
                                         const NativeTopologyBaseline* baseline,
                                         std::span<const NativeOutputPlacement> exactLayout,
                                         NativeTopologyPlanner planner) {
    NativeTopologyResult result;
    const std::uint64_t limit = std::min<std::uint32_t>(timeoutMs, 10000);
    const std::uint64_t deadline = access.now() + limit;
    auto goOn = [&] { return timeoutMs != 0 && access.now() < deadline && access.interactive(); };
    NativeCcdData before;
    try {
        if (!exactLayout.empty() && !baseline) {
            result.reason = "native_topology_baseline_required";
            return result;
        }
        if (!goOn()) {
            result.reason = "interactive_console_required";
            return result;
        }
        const std::uint64_t settle = access.now() + std::min<std::uint64_t>(timeoutMs / 2, 1500);
        NativeTopologyPlan plan;
        for (;;) {
            try {
                before = access.query();
                if (planner) {
                    plan = planner(before);
                } else if (baseline) {
                    plan = planNativeTopology(*baseline, before, targets, exactLayout);
                } else {
                    plan = buildNativeTopologyPlan(before, targets, placements);
                }
                break;
            } catch (...) {
                if (baseline && goOn() && access.now() < settle) {
                    access.sleep();
                    continue;
                }
                throw;
            }
        }
        const NativeCcdData expected = baseline ? activeCcdExcludingTargets(plan) : before;
        if (verifyPlannedTopology(plan, expected, before)) {
            result.ok = true;
            result.reason.clear();
            return result;
        }
        if (!goOn()) {
            result.reason = "interactive_console_required";
            return result;
        }
        const NativeCcdData planned{plan.paths, plan.modes};
        if (const std::int32_t r = access.configure(planned, kConfigureValidate); r != 0) {
            result.reason = "native_topology_validate_failed";
            result.systemError = static_cast<std::uint32_t>(r);
            return result;
        }
        if (!goOn()) {
            result.reason = "interactive_console_required";
            return result;
        }
        const NativeCcdData now = access.query();
        bool moved = pathFingerprints(now, {}) != pathFingerprints(before, {});
        for (const DisplayConfigPath& p : plan.paths)
            moved = moved || std::none_of(now.paths.begin(), now.paths.end(), [&](const DisplayConfigPath& q) {
                        return q.targetInfo.targetAvailable != 0 && samePathIdentity(p, q);
                    });
        if (moved) {
            result.reason = "native_topology_changed";
            return result;
        }
        if (!goOn()) {
            result.reason = "interactive_console_required";
            return result;
        }
        result.attempted = true;
        if (const std::int32_t r = access.configure(planned, kConfigureApply); r != 0) {
            result.systemError = static_cast<std::uint32_t>(r);
            result.reason = "native_topology_apply_failed";
            throw ApplyFailed{};
        }
        const std::uint64_t verifyDeadline = deadline > 1000 ? deadline - 1000 : deadline;
        result.reason = "native_topology_not_applied";
        while (goOn()) {
            const NativeCcdData snapshot = access.query();
            if (verifyPlannedTopology(plan, expected, snapshot, &result.reason)) {
                result.ok = true;
                result.reason.clear();
                return result;
            }
            if (access.now() >= verifyDeadline) break;
            access.sleep();
        }
    } catch (const ApplyFailed&) {
    } catch (const NativeTopologyWindowsError& e) {
        result.reason = e.what()[0] ? e.what() : "Unknown exception";
        result.systemError = e.code;
    } catch (const std::exception& e) {
        const std::string_view text = e.what();
        result.reason = std::find(kPlanningReasons.begin(), kPlanningReasons.end(), text) != kPlanningReasons.end()
                            ? std::string(text)
                            : "native_topology_failed";
    } catch (...) {
        result.reason = "native_topology_failed";
    }
    if (!result.attempted) return result;
    result.recoveryRequired = true;
    if (baseline) return result;
    try {
        if (!goOn()) return result;
        const auto foreignBefore = pathFingerprints(before, targets);
        if (pathFingerprints(access.query(), targets) != foreignBefore) return result;
        const NativeCcdData restore = compactActiveCcd(before);
        if (restore.paths.empty()) return result;
        if (access.configure(restore, kConfigureValidate) != 0 || !goOn()) return result;
        const NativeCcdData q = access.query();
        if (pathFingerprints(q, targets) != foreignBefore || !ccdPathsPresentIn(restore, q)) return result;
        result.rollbackAttempted = true;
        if (access.configure(restore, kConfigureApply) != 0) return result;
        result.rollbackSucceeded = pathFingerprints(access.query(), {}) == pathFingerprints(before, {});
        result.recoveryRequired = !result.rollbackSucceeded;
    } catch (...) {
    }
    return result;
}

}  // namespace host
