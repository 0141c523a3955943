#include "display/v2/v2_restore_plan.h"

#include <algorithm>
#include <set>
#include <utility>

#include "display/topology/ccd/ccd_snapshot.h"

namespace host {
namespace {

using AdapterKey = std::pair<std::int32_t, std::uint32_t>;

AdapterKey adapterOf(DisplayConfigLuid a) { return {a.HighPart, a.LowPart}; }

bool retired(const DisplayV2AdapterFilter& f, DisplayConfigLuid a) { return f && f(a); }

bool anyTargetKey(std::span<const NativeDisplayTarget> targets, const DisplayV2Key& key) {
    return std::any_of(targets.begin(), targets.end(), [&](const NativeDisplayTarget& t) { return targetKeyOf(t) == key; });
}

DisplayConfigLuid luidOf(const NativeDisplayTarget& t) { return {t.adapterLow, t.adapterHigh}; }

struct Remap {
    NativeDisplayTarget now;
    std::int32_t x, y;
    std::uint32_t recordedWidth, recordedHeight;
};

}  // namespace

DisplayV2IdentityResult verifyDisplayV2Identity(const DisplayV2State& state, const NativeCcdData& current,
                                                std::span<const NativeDisplayTarget> ownedNow,
                                                const DisplayV2AdapterFilter& isRetiredAdapter) {
    std::set<AdapterKey> recordedAdapters, currentAdapters;
    DisplayV2KeySet recordedTargets, available;
    for (const DisplayConfigPath& p : state.topology.paths) {
        if (!pathActive(p) || anyTargetKey(state.owned, targetKeyOf(p))) continue;
        if (retired(isRetiredAdapter, p.targetInfo.adapterId)) continue;
        recordedAdapters.insert(adapterOf(p.targetInfo.adapterId));
        recordedTargets.insert(targetKeyOf(p));
    }
    if (state.console) {
        recordedAdapters.insert(adapterOf(state.console->targetAdapter));
        recordedTargets.insert(targetKeyOf(*state.console));
    }
    for (const DisplayConfigPath& p : current.paths) {
        currentAdapters.insert(adapterOf(p.targetInfo.adapterId));
        if (p.targetInfo.targetAvailable) available.insert(targetKeyOf(p));
    }
    DisplayV2IdentityResult result;
    result.expectedAdapters = static_cast<std::uint32_t>(std::min<std::size_t>(recordedAdapters.size(), 64));
    for (const AdapterKey& a : recordedAdapters)
        if (!currentAdapters.count(a) && result.stale < 64) ++result.stale;
    if (result.stale > 0) return result;
    for (const DisplayV2Key& t : recordedTargets)
        if (anyTargetKey(ownedNow, t)) return result;
    if (state.console && !available.count(targetKeyOf(*state.console))) return result;
    for (const DisplayConfigPath& p : current.paths) {
        if (!pathActive(p)) continue;
        const DisplayV2Key key = targetKeyOf(p);
        if (anyTargetKey(ownedNow, key) || anyTargetKey(state.owned, key)) continue;
        if (retired(isRetiredAdapter, p.targetInfo.adapterId)) continue;
        if (!recordedTargets.count(key)) return result;
    }
    result.verified = true;
    return result;
}

NativeCcdData planDisplayV2Restore(const DisplayV2State& state, const NativeCcdData& current,
                                   std::span<const NativeDisplayTarget> ownedNow,
                                   std::vector<RestoreTarget>* restoreTargets,
                                   const DisplayV2AdapterFilter& isRetiredAdapter) {
    const DisplayV2IdentityResult check = verifyDisplayV2Identity(state, current, ownedNow, isRetiredAdapter);
    if (!check.verified) throw DisplayV2RestoreIdentityError(check.stale);
    std::vector<RestoreTarget> scratch;
    std::vector<RestoreTarget>& targets = restoreTargets ? *restoreTargets : scratch;
    targets.clear();
    NativeCcdData out;
    DisplayV2ModeMap map;
    DisplayV2KeySet used;

    std::vector<DisplayConfigPath> foreign;
    std::vector<Remap> remaps;
    for (const DisplayConfigPath& p : state.topology.paths) {
        if (!pathActive(p) || retired(isRetiredAdapter, p.targetInfo.adapterId)) continue;
        const DisplayV2Key key = targetKeyOf(p);
        const auto recorded = std::find_if(state.owned.begin(), state.owned.end(),
                                           [&](const NativeDisplayTarget& t) { return targetKeyOf(t) == key; });
        if (recorded != state.owned.end()) {
            const auto now = std::find_if(ownedNow.begin(), ownedNow.end(),
                                          [&](const NativeDisplayTarget& t) { return t.id == recorded->id; });
            if (now == ownedNow.end()) continue;
            const DisplayConfigSourceMode& m = ccdSourceMode(state.topology, p);
            remaps.push_back({*now, m.position.x, m.position.y, recorded->width, recorded->height});
            continue;
        }
        if (anyTargetKey(ownedNow, key)) continue;
        foreign.push_back(p);
    }
    appendForeignPaths(out, map, state.topology, foreign, current, used, [&](const DisplayConfigPath& p) {
        targets.push_back({p.targetInfo.adapterId, p.targetInfo.id, false, 0, 0});
    });
    for (const Remap& r : remaps) {
        const auto i = findOwnedTargetPath(current, r.now, used);
        if (!i) continue;
        used.insert(sourceKeyOf(current.paths[*i]));
        addSourceModePath(out, current.paths[*i], r.now.width, r.now.height, r.x, r.y, false);
        targets.push_back({luidOf(r.now), r.now.target, true, r.recordedWidth, r.recordedHeight});
    }
    std::int64_t edge = 0;
    for (const DisplayConfigPath& p : out.paths) {
        const DisplayConfigSourceMode& m = ccdSourceMode(out, p);
        if (!rectFitsInt32(m.position.x, m.position.y, m.width, m.height))
            throw std::runtime_error("display_v2_layout_bounds");
        edge = std::max<std::int64_t>(edge, std::int64_t{m.position.x} + m.width);
    }
    for (const NativeDisplayTarget& t : ownedNow) {
        const bool recorded = std::any_of(state.owned.begin(), state.owned.end(),
                                          [&](const NativeDisplayTarget& o) { return o.id == t.id; });
        if (recorded) continue;
        const auto i = findOwnedTargetPath(current, t, used);
        if (!i) continue;
        if (!rectFitsInt32(edge, 0, t.width, t.height)) throw std::runtime_error("display_v2_layout_bounds");
        used.insert(sourceKeyOf(current.paths[*i]));
        addSourceModePath(out, current.paths[*i], t.width, t.height, static_cast<std::int32_t>(edge), 0, false);
        edge += t.width;
        targets.push_back({luidOf(t), t.target, true, t.width, t.height});
    }
    if (out.paths.empty()) throw std::runtime_error("display_v2_restore_unavailable");
    return out;
}

std::optional<NativeCcdData> ccdWithRecordedConsole(const NativeCcdData& current, const DisplayV2Console& console,
                                                    const NativeCcdData* recorded) {
    NativeCcdData out;
    DisplayV2ModeMap map;
    DisplayV2KeySet used;
    std::int64_t edge = 0, edgeY = 0;
    bool any = false;
    for (const DisplayConfigPath& p : current.paths) {
        if (!pathActive(p)) continue;
        appendPath(out, map, current, p);
        used.insert(sourceKeyOf(p));
        const DisplayConfigSourceMode& m = ccdSourceMode(out, out.paths.back());
        if (!rectFitsInt32(m.position.x, m.position.y, m.width, m.height))
            throw std::runtime_error("display_v2_layout_bounds");
        const std::int64_t right = std::int64_t{m.position.x} + m.width;
        if (!any || right > edge) edge = right, edgeY = m.position.y;
        any = true;
    }
    DisplayConfigPath probe;
    probe.sourceInfo.adapterId = console.sourceAdapter;
    probe.sourceInfo.id = console.source;
    probe.targetInfo.adapterId = console.targetAdapter;
    probe.targetInfo.id = console.target;
    const auto i = findTargetPath(current, probe, used, nullptr);
    if (!i || !recorded) return std::nullopt;
    const auto path = std::find_if(recorded->paths.begin(), recorded->paths.end(), [&](const DisplayConfigPath& p) {
        return pathActive(p) && targetKeyOf(p) == targetKeyOf(console);
    });
    if (path == recorded->paths.end()) return std::nullopt;
    DisplayV2ModeMap recordedMap;
    DisplayConfigPath copy = *path;
    copy.sourceInfo.adapterId = current.paths[*i].sourceInfo.adapterId;
    copy.sourceInfo.id = current.paths[*i].sourceInfo.id;
    // Always a fresh source mode: it is moved and relabelled below.
    appendPathWithSource(out, recordedMap, *recorded, *path, copy);
    if (sourceKeyOf(*path) == sourceKeyOf(copy)) {
        const std::uint32_t shared = sourceModeIndex(out.paths.back());
        DisplayConfigMode fresh = out.modes[shared];
        out.modes.push_back(fresh);
        DisplayConfigPath& last = out.paths.back();
        const auto index = static_cast<std::uint32_t>(out.modes.size() - 1);
        last.sourceInfo.modeInfoIdx =
            pathVirtual(last) ? (index << 16) | (last.sourceInfo.modeInfoIdx & 0xFFFFu) : index;
    }
    DisplayConfigMode& mode = out.modes[sourceModeIndex(out.paths.back())];
    mode.adapterId = copy.sourceInfo.adapterId;
    mode.id = copy.sourceInfo.id;
    mode.sourceMode.position = {static_cast<std::int32_t>(any ? edge : 0), static_cast<std::int32_t>(any ? edgeY : 0)};
    if (!rectFitsInt32(mode.sourceMode.position.x, mode.sourceMode.position.y, mode.sourceMode.width,
                       mode.sourceMode.height))
        throw std::runtime_error("display_v2_layout_bounds");
    return out;
}

void countRestoreTargets(const std::function<NativeCcdData()>& queryCcd, DisplayV2RestoreCounts& result,
                         std::span<const RestoreTarget> restoreTargets, const std::optional<DisplayV2Console>& console) {
    result.expected = static_cast<std::uint32_t>(restoreTargets.size());
    try {
        const NativeCcdData ccd = queryCcd();
        for (const RestoreTarget& t : restoreTargets) {
            const DisplayV2Key key{t.adapter.HighPart, t.adapter.LowPart, t.target};
            const bool active = std::any_of(ccd.paths.begin(), ccd.paths.end(),
                                            [&](const DisplayConfigPath& p) { return pathActive(p) && targetKeyOf(p) == key; });
            if (active) continue;
            ++result.missing;
            if (t.owned) ++result.missingOwned;
        }
        result.consoleActive = console && hasActiveTarget(ccd, *console);
    } catch (...) {
    }
}

}  // namespace host
