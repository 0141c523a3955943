#include "display/v2/v2_restore.h"

#include <algorithm>
#include <stdexcept>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/v2/v2_restore_plan.h"

namespace host {
namespace {

constexpr std::uint64_t kOwnedWaitMs = 3000;
constexpr std::uint64_t kRestoreSettleMs = 2500;
constexpr std::uint64_t kConsoleWaitMs = 2000;
// SDC_TOPOLOGY_SUPPLIED | SDC_ALLOW_PATH_ORDER_CHANGES | SDC_VIRTUAL_MODE_AWARE.
constexpr std::uint32_t kSdcTopologySupplied = 0xA010;

std::uint64_t capped(const DisplayV2Access& a, std::uint64_t span, std::uint64_t deadline) {
    return std::min(a.nowMs() + span, deadline);
}

void quarantine(const DisplayV2Session& session) {
    try {
        if (session.access.store.quarantine) session.access.store.quarantine();
    } catch (...) {
    }
}

bool consolePathActive(const NativeCcdData& ccd, const DisplayV2Console& console) { return hasActiveTarget(ccd, console); }

bool waitForConsolePath(const DisplayV2Session& session, const DisplayV2Console& console, std::uint64_t deadline) {
    return waitForTopology(session.access.poll(), capped(session.access, kConsoleWaitMs, deadline),
                           [&](const NativeCcdData& ccd) { return consolePathActive(ccd, console); });
}

// Validate and apply as supplied, then once more allowing Windows to adjust it.
std::int32_t applyLadder(const DisplayV2Session& session, const NativeCcdData& plan) {
    const std::int32_t first = applyCcdConfig(session, plan, kSdcSupplied);
    if (first == 0) return 0;
    return applyCcdConfig(session, plan, kSdcSuppliedAllowChanges);
}

bool identityVerified(const DisplayV2Session& session, const DisplayV2State& record, const NativeCcdData& snapshot,
                      std::span<const NativeDisplayTarget> owned, std::uint32_t* stale) {
    const DisplayV2IdentityResult check = verifyDisplayV2Identity(record, snapshot, owned, session.access.isRetiredAdapter);
    if (stale) *stale = check.stale;
    return check.verified;
}

}  // namespace

RecordedDisplayV2Comparison compareRecordedOwned(const DisplayV2State& record,
                                                 std::span<const NativeDisplayTarget> ownedNow) {
    RecordedDisplayV2Comparison out;
    out.recorded = static_cast<std::uint32_t>(record.owned.size());
    for (const NativeDisplayTarget& r : record.owned) {
        const bool same = std::any_of(ownedNow.begin(), ownedNow.end(), [&](const NativeDisplayTarget& n) {
            return n.id == r.id && n.adapterLow == r.adapterLow && n.adapterHigh == r.adapterHigh && n.target == r.target;
        });
        if (!same) ++out.changed;
    }
    return out;
}

bool ensureDisplayV2StateRecorded(DisplayV2Session& session, const std::string& sessionId,
                                  const NativeCcdData& snapshot, bool* freshRecord) {
    if (freshRecord) *freshRecord = false;
    const DisplayV2Store& store = session.access.store;
    try {
        std::optional<std::string> text = store.read ? store.read() : std::nullopt;
        if (text) {
            DisplayV2State record = parseDisplayV2State(*text);
            const RecordedDisplayV2Comparison cmp = compareRecordedOwned(record, session.targets);
            // A record some of whose owned monitors are still there describes the topology to
            // go back to: a change of the same session, or a crash this session may undo.
            if (record.owned.empty() || cmp.changed < cmp.recorded) {
                if (!record.console && session.console) {
                    record.console = session.console;
                    return store.write && store.write(displayV2StateJson(record));
                }
                return true;
            }
        }
    } catch (...) {
        quarantine(session);
    }
    try {
        DisplayV2State fresh;
        fresh.session = sessionId;
        fresh.topology = activeCcdSubset(snapshot, session.access.isRetiredAdapter);
        fresh.owned = session.targets;
        fresh.console = session.console;
        const bool written = store.write && store.write(displayV2StateJson(fresh));
        if (written && freshRecord) *freshRecord = true;
        return written;
    } catch (...) {
        return false;
    }
}

bool clearDisplayV2State(const DisplayV2Session& session) {
    try {
        return session.access.store.remove && session.access.store.remove();
    } catch (...) {
        return false;
    }
}

bool restoreConsoleDisplayV2(DisplayV2Session& session, const DisplayV2Console& console,
                             const std::optional<DisplayV2State>& record, std::uint64_t deadline) {
    try {
        const DisplayV2Access& a = session.access;
        if (!a.shouldContinue()) return false;
        const NativeCcdData snapshot = a.queryCcd();
        if (record && !identityVerified(session, *record, snapshot, session.targets, nullptr)) return false;
        if (consolePathActive(snapshot, console)) return true;
        if (record) {
            if (const std::optional<NativeCcdData> plan = ccdWithRecordedConsole(snapshot, console, &record->topology)) {
                if (applyLadder(session, *plan) == 0) return waitForConsolePath(session, console, deadline);
            }
        }
        // From the present desktop: every active path, plus one path to the console's target,
        // and let Windows choose the modes.
        NativeCcdData plan;
        DisplayV2KeySet used;
        for (const DisplayConfigPath& p : snapshot.paths) {
            if (!pathActive(p)) continue;
            plan.paths.push_back(p);
            used.insert(sourceKeyOf(p));
        }
        const DisplayV2Key target = targetKeyOf(console);
        const DisplayV2Key recordedSource{console.sourceAdapter.HighPart, console.sourceAdapter.LowPart, console.source};
        const DisplayConfigPath* pick = nullptr;
        for (const DisplayConfigPath& p : snapshot.paths) {
            if (targetKeyOf(p) != target || !p.targetInfo.targetAvailable) continue;
            if (sourceKeyOf(p) == recordedSource) {
                pick = &p;
                break;
            }
            if (!pick && !containsSourceKey(used, sourceKeyOf(p))) pick = &p;
        }
        if (!pick) return false;
        DisplayConfigPath added = *pick;
        added.flags |= 1u;
        plan.paths.push_back(added);
        plan = withoutModes(std::move(plan));
        if (applyCcdConfig(session, plan, kSdcTopologySupplied) != 0) return false;
        return waitForConsolePath(session, console, deadline);
    } catch (...) {
        return false;
    }
}

DisplayV2RestoreResult restoreDisplayV2Topology(DisplayV2Session& session, std::uint64_t budgetMs) {
    DisplayV2RestoreResult result;
    session.active = false;
    const DisplayV2Access& a = session.access;
    std::uint64_t deadline = 0;
    std::optional<DisplayV2State> record;
    try {
        deadline = a.nowMs() + budgetMs;
        std::optional<std::string> text = a.store.read ? a.store.read() : std::nullopt;
        if (!text) return result;
        record = parseDisplayV2State(*text);
    } catch (...) {
        // An unreadable record cannot be planned; at most the console comes back.
        quarantine(session);
        if (session.console && restoreConsoleDisplayV2(session, *session.console, std::nullopt, deadline))
            result.outcome = 2;
        return result;
    }
    auto failed = [&](std::uint32_t stage, std::uint32_t error = 0) {
        result.outcome = 3;
        result.stage = stage;
        result.error = error;
        return result;
    };
    if (!a.shouldContinue()) return failed(1);
    const std::optional<DisplayV2Console> console = record->console ? record->console : session.console;
    result.consoleExpected = console && hasActiveTarget(record->topology, *console);
    NativeCcdData snapshot;
    try {
        session.targets = a.readTargets();
        snapshot = a.queryCcd();
        result.consoleActive = console && hasActiveTarget(snapshot, *console);
    } catch (const NativeTopologyWindowsError& e) {
        return failed(2, e.code);
    } catch (...) {
        return failed(2);
    }
    try {
        if (!identityVerified(session, *record, snapshot, session.targets, &result.stale)) {
            bool discard = false;
            try {
                discard = result.stale != 0 && a.discardAllowed && a.discardAllowed();
            } catch (...) {
            }
            if (discard) {
                quarantine(session);
                return result;
            }
            return failed(8);
        }
    } catch (...) {
        return failed(9);
    }

    std::vector<RestoreTarget> restoreTargets;
    try {
        // The owned monitors go back to their recorded sizes first.
        std::vector<DisplayV2Output> resized;
        auto differs = [&](const NativeDisplayTarget& r) {
            const auto now = std::find_if(session.targets.begin(), session.targets.end(),
                                          [&](const NativeDisplayTarget& n) { return n.id == r.id; });
            return now != session.targets.end() && (now->width != r.width || now->height != r.height);
        };
        for (const NativeDisplayTarget& r : record->owned)
            if (differs(r)) resized.push_back({r.id, r.width, r.height, 0, 0});
        if (resized.size() > 1 && a.resizeOutputs) {
            if (DisplayV2Targets answer = a.resizeOutputs(resized)) session.targets = *answer;
        }
        for (const DisplayV2Output& o : resized) {
            const NativeDisplayTarget r{o.id, 0, 0, 0, o.width, o.height};
            if (!differs(r) || !a.resizeOutput) continue;
            if (DisplayV2Targets answer = a.resizeOutput(o.id, o.width, o.height)) session.targets = *answer;
        }
        const std::vector<NativeDisplayTarget> owned = session.targets;
        waitForTopology(a.poll(), capped(a, kOwnedWaitMs, deadline), [&](const NativeCcdData& ccd) {
            return std::all_of(owned.begin(), owned.end(),
                               [&](const NativeDisplayTarget& t) { return findOwnedTargetPath(ccd, t, {}).has_value(); });
        });

        snapshot = a.queryCcd();
        const NativeCcdData plan =
            planDisplayV2Restore(*record, snapshot, owned, &restoreTargets, a.isRetiredAdapter);
        result.expected = static_cast<std::uint32_t>(restoreTargets.size());
        const std::vector<UnownedDisplayMode> expected = unownedDisplayModes(plan, owned, std::nullopt, {});
        std::vector<RestoreLayoutEntry> entries;
        for (const RestoreTarget& t : restoreTargets) entries.push_back({t.adapter, t.target, t.owned, t.width, t.height});

        result.error = static_cast<std::uint32_t>(applyLadder(session, plan));
        if (result.error == 0) {
            const bool settled = waitForTopology(a.poll(), capped(a, kRestoreSettleMs, deadline), [&](const NativeCcdData& ccd) {
                if (!activeTargetsMatch(ccd, entries)) return false;
                if (!sameDisplayModes(expected, unownedDisplayModes(ccd, owned, std::nullopt, {}))) return false;
                return !result.consoleExpected || (console && hasActiveTarget(ccd, *console));
            });
            if (settled && clearDisplayV2State(session)) {
                result.outcome = 1;
                result.consoleActive = console && result.consoleExpected;
                return result;
            }
            result.stage = settled ? 3 : 7;
        } else {
            result.stage = 6;
        }
    } catch (const DisplayV2RestoreIdentityError& e) {
        result.stale = e.stale;
        return failed(8);
    } catch (const NativeTopologyWindowsError& e) {
        return failed(2, e.code);
    } catch (...) {
        result.stage = 9;
    }

    DisplayV2RestoreCounts counts;
    countRestoreTargets(a.queryCcd ? a.queryCcd : std::function<NativeCcdData()>{}, counts, restoreTargets, console);
    result.expected = counts.expected;
    result.missing = counts.missing;
    result.missingOwned = counts.missingOwned;
    result.consoleActive = counts.consoleActive;
    if (result.consoleExpected && console) {
        const bool back = restoreConsoleDisplayV2(session, *console, record, deadline);
        result.fallback = back ? 1 : 2;
        if (back) {
            result.consoleActive = true;
            if (clearDisplayV2State(session)) {
                result.outcome = 2;
                return result;
            }
        }
    }
    result.outcome = 3;
    return result;
}

std::string displayV2RestoredJson(const DisplayV2RestoreResult& r) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return "{\"type\":\"worker.v2.restored\",\"outcome\":" + std::to_string(r.outcome) +
           ",\"stage\":" + std::to_string(r.stage) + ",\"error\":" + std::to_string(r.error) +
           ",\"expected\":" + std::to_string(r.expected) + ",\"missing\":" + std::to_string(r.missing) +
           ",\"missingOwned\":" + std::to_string(r.missingOwned) + ",\"fallback\":" + std::to_string(r.fallback) +
           ",\"consoleExpected\":" + b(r.consoleExpected) + ",\"consoleActive\":" + b(r.consoleActive) +
           ",\"stale\":" + std::to_string(r.stale) + ",\"remapped\":" + b(r.remapped) + "}";
}

}  // namespace host
