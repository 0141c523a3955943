#include "display/v2/v2_owned_operations.h"

#include <algorithm>
#include <stdexcept>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/v2/v2_restore.h"

namespace host {
namespace {

constexpr std::uint64_t kTargetWaitMs = 5000;
constexpr std::uint64_t kSettleWaitMs = 2000;

// Adds the elapsed milliseconds to a counter when it goes; nothing when the clock failed or ran
// backwards.
class StageTimer {
public:
    StageTimer(const DisplayV2Access& access, std::uint64_t& counter) : access_(access), counter_(counter) {
        try {
            start_ = access_.nowMs();
            valid_ = true;
        } catch (...) {
        }
    }
    ~StageTimer() {
        if (!valid_) return;
        try {
            const std::uint64_t end = access_.nowMs();
            if (end >= start_) counter_ += end - start_;
        } catch (...) {
        }
    }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    const DisplayV2Access& access_;
    std::uint64_t& counter_;
    std::uint64_t start_ = 0;
    bool valid_ = false;
};

std::uint64_t capped(const DisplayV2Access& a, std::uint64_t span, std::uint64_t deadline) {
    return std::min(a.nowMs() + span, deadline);
}

const NativeDisplayTarget* byId(std::span<const NativeDisplayTarget> targets, const std::string& id) {
    const auto t = std::find_if(targets.begin(), targets.end(), [&](const NativeDisplayTarget& n) { return n.id == id; });
    return t == targets.end() ? nullptr : &*t;
}

std::vector<NativeDisplayTarget> joined(std::span<const NativeDisplayTarget> a, std::span<const NativeDisplayTarget> b) {
    std::vector<NativeDisplayTarget> out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

bool hasPath(const NativeCcdData& snapshot, const NativeDisplayTarget& target) {
    return findOwnedTargetPath(snapshot, target, {}).has_value();
}

bool waitForTargets(const DisplayV2Session& session, std::span<const NativeDisplayTarget> targets,
                    std::uint64_t deadline) {
    const std::vector<NativeDisplayTarget> copy(targets.begin(), targets.end());
    return waitForTopology(session.access.poll(), deadline, [&](const NativeCcdData& snapshot) {
        return std::all_of(copy.begin(), copy.end(), [&](const NativeDisplayTarget& t) { return hasPath(snapshot, t); });
    });
}

// Validate and apply a plan, once as supplied and once more allowing Windows to adjust it; a
// success waits for the layout to settle.
struct ApplyState {
    std::int32_t pendingError = 0;
};
bool applyPlanned(DisplayV2Session& session, const NativeCcdData& plan, std::uint64_t deadline, ApplyState& state,
                  const std::function<bool(const NativeCcdData&)>& settled) {
    std::int32_t status = applyCcdConfig(session, plan, kSdcSupplied);
    if (status != 0) status = applyCcdConfig(session, plan, kSdcSuppliedAllowChanges);
    if (status != 0) {
        state.pendingError = status;
        session.access.pause();
        return false;
    }
    return waitForTopology(session.access.poll(), capped(session.access, kSettleWaitMs, deadline), settled);
}

// An attempt's snapshot; a query's Windows error is kept as the pending one and the attempt
// ends without a pause.
std::optional<NativeCcdData> attemptSnapshot(const DisplayV2Access& a, ApplyState& apply) {
    try {
        return a.queryCcd();
    } catch (const NativeTopologyWindowsError& e) {
        apply.pendingError = static_cast<std::int32_t>(e.code);
        return std::nullopt;
    }
}

// Up to three provider calls; an exception is no answer.
DisplayV2Targets retryProviderCall(DisplayV2Session& session, DisplayV2ChangeResult& result, std::uint64_t deadline,
                                   const std::function<DisplayV2Targets()>& call) {
    DisplayV2Targets answer;
    for (int attempt = 1;; ++attempt) {
        try {
            answer = call();
        } catch (...) {
            answer.reset();
        }
        if (answer || attempt >= 3 || session.access.nowMs() >= deadline || !session.access.shouldContinue()) break;
        ++result.sdkRetries;
        for (int i = 0; i < 4; ++i) session.access.pause();
    }
    return answer;
}

// What the attempt loops of the resize and the output sizes share after their settle loop.
void finishSettled(DisplayV2ChangeResult& result, bool settled, const DisplayV2Settle& settle, const ApplyState& apply,
                   const std::function<bool(const NativeCcdData&)>& predicate, const DisplayV2Session& session,
                   const std::vector<UnownedDisplayMode>& expected, std::span<const NativeDisplayTarget> owned,
                   const std::optional<DisplayV2Console>& console, const DisplayV2AdapterFilter& filter) {
    // The predicate writes its snapshots into the settle record the caller passed in.
    if (!settled) {
        try {
            settled = predicate(session.access.queryCcd());
        } catch (...) {
        }
    }
    const std::optional<NativeCcdData>& final = settle.settled ? settle.settled : settle.last;
    if (!settled && !final) {
        result.windowsError = apply.pendingError;
        if (apply.pendingError != 0)
            setDisplayV2Failure(result, 6, "display_v2_apply_failed");
        else
            setDisplayV2Failure(result, 7, "display_v2_verify_failed");
        return;
    }
    const std::uint32_t kind = foreignDisplayChange(expected, unownedDisplayModes(*final, owned, console, filter));
    if (kind != 0) {
        result.foreignChange = static_cast<std::int32_t>(kind);
        setDisplayV2Failure(result, 8, "display_v2_foreign_changed");
        return;
    }
    result.ok = true;
    result.stage = 0;
    result.windowsError = 0;
    result.reason.clear();
}

// The attempt loop of the resize and the output sizes, and their final checks: up to five
// tries of query, settle check, plan and apply. The plan reports whether it took an active
// console off.
using DisplayV2Planner = std::function<NativeCcdData(const NativeCcdData& current, bool& consoleActive)>;
using DisplayV2Predicate = std::function<bool(const NativeCcdData&)>;
void settleOwnedLayout(DisplayV2Session& session, DisplayV2ChangeResult& result, const NativeCcdData& baseline,
                       std::span<const NativeDisplayTarget> all, std::uint64_t deadline, bool reportConsoleRemoval,
                       DisplayV2Settle& settle, const DisplayV2Predicate& predicate, const DisplayV2Planner& planner) {
    const DisplayV2Access& a = session.access;
    ApplyState apply;
    bool settled = false;
    for (int attempt = 0; attempt < 5 && !settled; ++attempt) {
        if (!a.shouldContinue()) return setDisplayV2Failure(result, 1, "display_v2_ineligible");
        if (a.nowMs() >= deadline) break;
        const std::optional<NativeCcdData> snapshot = attemptSnapshot(a, apply);
        if (!snapshot) continue;
        const NativeCcdData& current = *snapshot;
        if (!session.console && session.considerConsole && a.findConsole) {
            try {
                session.console = a.findConsole(current, all);
            } catch (...) {
            }
        }
        if (predicate(current)) {
            settled = true;
            break;
        }
        NativeCcdData plan;
        bool consoleActive = false;
        try {
            plan = planner(current, consoleActive);
        } catch (const std::exception&) {
            settle.reason = "display_v2_plan_failed";
            a.pause();
            continue;
        }
        if (consoleActive && reportConsoleRemoval) result.consoleRemoved = true;
        settled = applyPlanned(session, plan, deadline, apply, predicate);
    }
    result.consoleIdentified = session.console.has_value();
    const std::vector<UnownedDisplayMode> expected = unownedDisplayModes(baseline, all, session.console, a.skipForeignAdapter);
    result.foreignCount = static_cast<std::int32_t>(expected.size());
    finishSettled(result, settled, settle, apply, predicate, session, expected, all, session.console,
                  a.skipForeignAdapter);
}

}  // namespace

void runOwnedDisplayCountChange(DisplayV2Session& session, DisplayV2ChangeResult& result,
                                const std::string& stateSession, std::uint32_t count, bool considerConsole,
                                std::uint64_t deadline, std::uint64_t restoreBudgetMs) {
    result = {};
    const DisplayV2Access& a = session.access;
    bool wroteNew = false;
    std::size_t keptCount = 0;
    try {
        if (count != 1 && count != 2) return setDisplayV2Failure(result, 9, "display_v2_count_invalid");
        if (!a.shouldContinue()) return setDisplayV2Failure(result, 1, "display_v2_ineligible");
        session.targets = a.readTargets();
        if (!byId(session.targets, "0")) return setDisplayV2Failure(result, 1, "display_v2_owned_missing");
        if (count == session.targets.size()) {
            result.ok = true;
            result.targets = session.targets;
            return;
        }
        if (!a.setCount) return setDisplayV2Failure(result, 4, "display_v2_sdk_unavailable");
        NativeCcdData baseline;
        if (!queryDisplayV2Snapshot(session, result, baseline)) return;
        identifyDisplayV2Console(session, result, baseline, considerConsole);
        for (const DisplayConfigPath& p : baseline.paths) {
            if (!pathActive(p)) continue;
            const bool owned = std::any_of(session.targets.begin(), session.targets.end(),
                                           [&](const NativeDisplayTarget& t) { return targetKeyOf(t) == targetKeyOf(p); });
            if (!owned) ++result.foreignCount;
        }
        if (!ensureDisplayV2StateRecorded(session, stateSession, baseline, &wroteNew))
            return setDisplayV2Failure(result, 3, "display_v2_state_unavailable");
        session.active = true;
        keptCount = session.targets.size();
        changeOwnedDisplayCount(session, result, baseline, count, deadline);
    } catch (...) {
        result.ok = false;
        if (result.stage == 0) result.stage = 9;
        if (result.reason.empty()) result.reason = "display_v2_internal";
    }
    if (session.active) {
        if (result.ok) {
            session.active = false;
            result.stateKept = wroteNew ? !clearDisplayV2State(session) : true;
        } else {
            if (result.sdkCountCalled && a.setCount) {
                try {
                    if (DisplayV2Targets back = a.setCount(static_cast<std::uint32_t>(keptCount)))
                        session.targets = *back;
                } catch (...) {
                }
            }
            result.restore = restoreDisplayV2Topology(session, restoreBudgetMs);
            result.restoreAttempted = true;
            result.stateKept = displayV2StateKept(session);
        }
    }
    result.targets = session.targets;
}

void changeOwnedDisplayCount(DisplayV2Session& session, DisplayV2ChangeResult& result, const NativeCcdData& baseline,
                             std::uint32_t count, std::uint64_t deadline) {
    const DisplayV2Access& a = session.access;
    const std::vector<NativeDisplayTarget> before = session.targets;
    result.sdkCountCalled = true;
    DisplayV2Targets answer;
    try {
        answer = a.setCount(count);
    } catch (...) {
        answer.reset();
    }
    if (!answer) return setDisplayV2Failure(result, 4, "display_v2_sdk_count_failed");
    session.targets = sortedTargetsById(*answer);
    const NativeDisplayTarget* oldPrimary = byId(before, "0");
    const auto& t = session.targets;
    const bool shaped = t.size() == count && t[0].id == "0" && (count == 1 || t[1].id == "1") && oldPrimary &&
                        t[0].width == oldPrimary->width && t[0].height == oldPrimary->height;
    if (!shaped) return setDisplayV2Failure(result, 4, "display_v2_sdk_count_mismatch");
    const std::vector<NativeDisplayTarget> all = joined(before, session.targets);

    if (!waitForTargets(session, session.targets, capped(a, kTargetWaitMs, deadline)))
        return setDisplayV2Failure(result, 5, "display_v2_owned_target_unavailable");
    const std::vector<UnownedDisplayMode> expected = unownedDisplayModes(baseline, all, std::nullopt, {});

    DisplayV2Settle settle;
    ApplyState apply;
    auto predicate = [&](const NativeCcdData& snapshot) {
        return countLayoutSettled(snapshot, session.targets, all, expected, settle);
    };
    bool settled = false;
    for (int attempt = 0; attempt < 3 && !settled; ++attempt) {
        if (!a.shouldContinue()) return setDisplayV2Failure(result, 1, "display_v2_ineligible");
        if (a.nowMs() >= deadline) break;
        const std::optional<NativeCcdData> snapshot = attemptSnapshot(a, apply);
        if (!snapshot) continue;
        const NativeCcdData& current = *snapshot;
        for (const DisplayConfigPath& p : current.paths) {
            if (!pathActive(p)) continue;
            const bool inUnion = std::any_of(all.begin(), all.end(),
                                             [&](const NativeDisplayTarget& n) { return targetKeyOf(n) == targetKeyOf(p); });
            const bool wasActive = std::any_of(baseline.paths.begin(), baseline.paths.end(), [&](const DisplayConfigPath& q) {
                return pathActive(q) && targetKeyOf(q) == targetKeyOf(p);
            });
            if (!inUnion && !wasActive) result.displaysReturned = true;
        }
        if (!session.console && session.considerConsole && a.findConsole) {
            try {
                session.console = a.findConsole(current, all);
            } catch (...) {
            }
        }
        // The first attempt always applies: a topology that looks right may still be Windows's
        // leftover of an earlier change.
        if (attempt > 0 && predicate(current)) {
            settled = true;
            break;
        }
        NativeCcdData plan;
        try {
            plan = planOwnedCountTopology(current, baseline, session.targets, all);
        } catch (const std::exception&) {
            settle.reason = "display_v2_plan_failed";
            a.pause();
            continue;
        }
        settled = applyPlanned(session, plan, deadline, apply, predicate);
    }
    result.consoleIdentified = session.console.has_value();
    result.foreignCount = static_cast<std::int32_t>(expected.size());
    finishSettled(result, settled, settle, apply, predicate, session, expected, all, std::nullopt, {});
    if (!result.ok) return;
    if (a.captureAvailable) {
        bool available = false;
        try {
            available = a.captureAvailable(session.targets);
        } catch (...) {
        }
        if (!available) return setDisplayV2Failure(result, 7, "display_v2_capture_unavailable");
    }
}

void resizePrimaryOwnedDisplay(DisplayV2Session& session, DisplayV2ChangeResult& result,
                               const NativeCcdData& baseline, std::uint32_t width, std::uint32_t height,
                               std::uint64_t deadline, bool reportConsoleRemoval,
                               const DisplayV2TargetList& previousTargets) {
    const DisplayV2Access& a = session.access;
    const std::vector<NativeDisplayTarget> before = previousTargets ? *previousTargets : session.targets;
    const NativeDisplayTarget* primary = byId(session.targets, "0");
    if (!primary) return setDisplayV2Failure(result, 1, "display_v2_owned_missing");
    if (primary->width != width || primary->height != height) {
        StageTimer timer(a, result.sdkMs);
        if (!a.resizeOutput) return setDisplayV2Failure(result, 4, "display_v2_sdk_unavailable");
        DisplayV2Targets answer =
            retryProviderCall(session, result, deadline, [&] { return a.resizeOutput("0", width, height); });
        if (!answer) return setDisplayV2Failure(result, 4, "display_v2_sdk_resize_failed");
        session.targets = *answer;
    }
    StageTimer timer(a, result.topologyMs);
    primary = byId(session.targets, "0");
    if (!primary || primary->width != width || primary->height != height)
        return setDisplayV2Failure(result, 4, "display_v2_sdk_size_mismatch");
    const NativeDisplayTarget target = *primary;
    const std::vector<NativeDisplayTarget> all = joined(before, session.targets);
    if (!waitForTargets(session, std::span(&target, 1), capped(a, kTargetWaitMs, deadline)))
        return setDisplayV2Failure(result, 5, "display_v2_owned_target_unavailable");

    DisplayV2Settle settle;
    auto predicate = [&](const NativeCcdData& snapshot) {
        return resizeTopologySettled(snapshot, target, baseline, all, session.console, a.skipForeignAdapter, settle);
    };
    settleOwnedLayout(session, result, baseline, all, deadline, reportConsoleRemoval, settle, predicate,
                      [&](const NativeCcdData& current, bool& consoleActive) {
                          return planOwnedResizeTopology(current, baseline, target, all, session.console, &consoleActive,
                                                         a.skipForeignAdapter);
                      });
}

void applyOwnedOutputSizes(DisplayV2Session& session, DisplayV2ChangeResult& result, const NativeCcdData& baseline,
                           std::span<const DisplayV2Output> outputs, std::uint64_t deadline, bool reportConsoleRemoval,
                           const DisplayV2TargetList& previousTargets) {
    const DisplayV2Access& a = session.access;
    const std::vector<NativeDisplayTarget> before = previousTargets ? *previousTargets : session.targets;
    std::vector<DisplayV2Output> changed;
    for (const DisplayV2Output& o : outputs) {
        const NativeDisplayTarget* t = byId(session.targets, o.id);
        if (!t) return setDisplayV2Failure(result, 1, "display_v2_owned_missing");
        if (t->width != o.width || t->height != o.height) changed.push_back(o);
    }
    if (!changed.empty()) {
        if (!a.resizeOutputs || (changed.size() < 2 && a.resizeOutput)) {
            if (!a.resizeOutput) return setDisplayV2Failure(result, 4, "display_v2_sdk_unavailable");
            for (const DisplayV2Output& o : changed) {
                DisplayV2Targets answer =
                    retryProviderCall(session, result, deadline, [&] { return a.resizeOutput(o.id, o.width, o.height); });
                if (!answer) return setDisplayV2Failure(result, 4, "display_v2_sdk_resize_failed");
                session.targets = *answer;
            }
        } else {
            DisplayV2Targets answer =
                retryProviderCall(session, result, deadline, [&] { return a.resizeOutputs(std::span(changed)); });
            if (!answer) return setDisplayV2Failure(result, 4, "display_v2_sdk_resize_failed");
            session.targets = *answer;
        }
    }
    std::vector<NativeDisplayTarget> matched;
    for (const DisplayV2Output& o : outputs) {
        const NativeDisplayTarget* t = byId(session.targets, o.id);
        if (!t || t->width != o.width || t->height != o.height) break;
        matched.push_back(*t);
    }
    if (outputs.size() != session.targets.size() || matched.size() != outputs.size())
        return setDisplayV2Failure(result, 4, "display_v2_sdk_size_mismatch");
    const std::vector<NativeDisplayTarget> all = joined(before, session.targets);
    if (!waitForTargets(session, matched, capped(a, kTargetWaitMs, deadline)))
        return setDisplayV2Failure(result, 5, "display_v2_owned_target_unavailable");

    DisplayV2Settle settle;
    const std::vector<DisplayV2Output> wanted(outputs.begin(), outputs.end());
    auto predicate = [&](const NativeCcdData& snapshot) {
        return outputsTopologySettled(snapshot, wanted, matched, all, baseline, session.console, a.skipForeignAdapter,
                                      settle);
    };
    settleOwnedLayout(session, result, baseline, all, deadline, reportConsoleRemoval, settle, predicate,
                      [&](const NativeCcdData& current, bool& consoleActive) {
                          return planOwnedOutputsTopology(current, baseline, wanted, matched, all, session.console,
                                                          &consoleActive, a.skipForeignAdapter);
                      });
}

void runWithCaptureConfirmation(DisplayV2Session& session, DisplayV2ChangeResult& result,
                                const std::function<bool()>& confirmCapture, std::uint64_t deadline,
                                const std::function<void(DisplayV2ChangeResult&)>& operation) {
    for (int run = 1;; ++run) {
        operation(result);
        if (!result.ok) return;
        bool confirmed = false;
        if (!confirmCapture) return;
        try {
            confirmed = confirmCapture();
        } catch (...) {
        }
        if (confirmed) return;
        if (run >= 3 || session.access.nowMs() >= deadline || !session.access.shouldContinue()) break;
        ++result.confirmRetries;
        result.ok = false;
        session.access.pause();
    }
    setDisplayV2Failure(result, 7, "display_v2_capture_unavailable");
}

}  // namespace host
