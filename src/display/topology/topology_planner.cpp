#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/path_fingerprints.h"
#include "display/topology/topology_plan.h"

namespace host {
namespace {

[[noreturn]] void planFails(const char* reason) { throw std::runtime_error(reason); }

const NativeDisplayTarget* targetWithId(std::span<const NativeDisplayTarget> targets, const std::string& id) {
    for (const auto& t : targets)
        if (t.id == id) return &t;
    return nullptr;
}

const NativeOutputPlacement* placementWithId(std::span<const NativeOutputPlacement> layout, const std::string& id) {
    for (const auto& l : layout)
        if (l.id == id) return &l;
    return nullptr;
}

// Copies one path's modes from its origin into the candidate, each (origin, index) pair once.
struct PlannedModes {
    NativeCcdData& out;
    std::map<std::pair<int, std::uint32_t>, std::uint32_t> seen;

    std::uint32_t add(int origin, const NativeCcdData& from, std::uint32_t index, std::uint32_t kind) {
        if (index >= from.modes.size() || from.modes[index].infoType != kind)
            throw std::runtime_error("native_topology_mode_invalid");
        const auto [it, fresh] = seen.try_emplace({origin, index}, static_cast<std::uint32_t>(out.modes.size()));
        if (fresh) out.modes.push_back(from.modes[index]);
        return it->second;
    }

    void copy(int origin, const NativeCcdData& from, DisplayConfigPath p) {
        const std::uint32_t s = add(origin, from, sourceModeIndex(p), kModeSource);
        const std::uint32_t t = add(origin, from, targetModeIndex(p), kModeTarget);
        if (pathVirtual(p)) {
            std::uint32_t image = p.targetInfo.modeInfoIdx & 0xFFFF;
            if (image != kNoHalf) image = add(origin, from, image, kModeDesktopImage);
            p.sourceInfo.modeInfoIdx = (s << 16) | (p.sourceInfo.modeInfoIdx & 0xFFFF);
            p.targetInfo.modeInfoIdx = (t << 16) | image;
        } else {
            p.sourceInfo.modeInfoIdx = s;
            p.targetInfo.modeInfoIdx = t;
        }
        out.paths.push_back(p);
    }
};

}  // namespace

NativeTopologyPlan planNativeTopology(const NativeTopologyBaseline& baseline, const NativeCcdData& current,
                                      std::span<const NativeDisplayTarget> targets,
                                      std::span<const NativeOutputPlacement> exactLayout) {
    if (current.paths.size() > kMaxQueryPaths || current.modes.size() > kMaxQueryModes)
        planFails("native_topology_plan_invalid");
    for (const DisplayConfigPath& p : current.paths)
        if (pathActive(p) && pathEndsAtTarget(p, baseline.targets) && !pathEndsAtTarget(p, targets))
            planFails("native_topology_departure_pending");
    NativeCcdData foreign = ccdWithoutTargets(baseline.ccd, baseline.targets);
    if (!foreignTopologyUnchanged(baseline, current, targets)) {
        auto resized = foreignTopologyAfterResize(baseline, foreign, ccdWithoutTargets(current, targets), targets);
        if (!resized) planFails("native_topology_foreign_changed");
        foreign = std::move(*resized);
    }
    NativeCcdData candidate;
    PlannedModes modes{candidate, {}};
    for (DisplayConfigPath p : current.paths) {
        if (!pathActive(p)) {
            p.sourceInfo.modeInfoIdx = kNoIndex;
            p.targetInfo.modeInfoIdx = kNoIndex;
            candidate.paths.push_back(p);
        } else if (pathEndsAtTarget(p, targets)) {
            modes.copy(0, current, p);
        }
    }
    for (const DisplayConfigPath& p : foreign.paths) modes.copy(1, foreign, p);

    std::vector<NativeOutputPlacement> placements;
    for (const auto& t : targets) {
        const NativeOutputPlacement* b = placementWithId(baseline.layout, t.id);
        placements.push_back(b ? *b : NativeOutputPlacement{t.id, kNotPlaced, kNotPlaced, false});
    }
    const NativeDisplayTarget* r = targetWithId(baseline.targets, baseline.replacedMonitor);
    const NativeDisplayTarget* q = targetWithId(targets, baseline.replacedMonitor);
    const NativeOutputPlacement* s = placementWithId(baseline.layout, baseline.replacedMonitor);
    if (r && s && s->primary && !q && !placements.empty()) {
        placements.front().x = placements.front().y = 0;
        placements.front().primary = true;
    }
    if (r && q && s) {
        for (NativeOutputPlacement& p : placements) {
            if (p.id == s->id || p.primary) continue;
            const NativeOutputPlacement* b = placementWithId(baseline.layout, p.id);
            if (!b) continue;
            auto fit = [](std::int64_t v) {
                if (v < INT32_MIN || v > INT32_MAX) planFails("native_topology_plan_invalid");
                return static_cast<std::int32_t>(v);
            };
            if (std::int64_t{b->x} == std::int64_t{s->x} + r->width && b->y == s->y)
                p.x = fit(std::int64_t{s->x} + q->width);
            if (std::int64_t{b->y} == std::int64_t{s->y} + r->height && b->x == s->x)
                p.y = fit(std::int64_t{s->y} + q->height);
        }
    }
    if (!exactLayout.empty()) {
        if (exactLayout.size() != targets.size()) planFails("native_topology_plan_invalid");
        placements.assign(exactLayout.begin(), exactLayout.end());
    }
    NativeTopologyPlan plan = buildNativeTopologyPlan(candidate, targets, placements);
    if (!exactLayout.empty())
        for (const NativeOutputPlacement& l : plan.layout) {
            const NativeOutputPlacement* e = placementWithId(exactLayout, l.id);
            if (!e || e->x != l.x || e->y != l.y || e->primary != l.primary)
                planFails("native_topology_exact_layout_failed");
        }
    std::vector<DisplayConfigPath> ordered;
    std::vector<bool> taken(plan.paths.size(), false);
    for (const DisplayConfigPath& b : baseline.ccd.paths) {
        if (!pathActive(b)) continue;
        const NativeDisplayTarget* owner = nullptr;
        for (const auto& t : baseline.targets)
            if (pathEndsAtTarget(b, std::span<const NativeDisplayTarget>(&t, 1))) owner = &t;
        const NativeDisplayTarget* wantedTarget = owner ? targetWithId(targets, owner->id) : nullptr;
        for (std::size_t i = 0; i < plan.paths.size(); ++i) {
            if (taken[i]) continue;
            const DisplayConfigPath& p = plan.paths[i];
            const bool match = owner ? (wantedTarget &&
                                        pathEndsAtTarget(p, std::span<const NativeDisplayTarget>(wantedTarget, 1)))
                                     : samePathIdentity(p, b);
            if (match) {
                ordered.push_back(p);
                taken[i] = true;
            }
        }
    }
    for (std::size_t i = 0; i < plan.paths.size(); ++i)
        if (!taken[i]) ordered.push_back(plan.paths[i]);
    plan.paths = std::move(ordered);
    return plan;
}

NativeTopologyPlan planNativeCount(const NativeTopologyBaseline& baseline, const NativeCcdData& current,
                                   std::span<const NativeDisplayTarget> targets) {
    NativeTopologyPlan plan = planNativeTopology(baseline, current, targets, {});
    if (desktopConnected(plan.paths, plan.modes)) return plan;
    if (baseline.targets.size() != 2 || targets.size() != 1 || plan.layout.size() != 1 || plan.layout[0].primary)
        planFails("native_count_topology_disconnected");
    const std::int64_t wx = plan.layout[0].x, wy = plan.layout[0].y;
    const std::int64_t w = targets[0].width, h = targets[0].height;
    std::optional<NativeTopologyPlan> best;
    std::int64_t bestDistance = 0;
    auto tryAt = [&](std::int64_t x, std::int64_t y) {
        if (w == 0 || h == 0 || x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX ||
            x + w > INT32_MAX || y + h > INT32_MAX)
            return;
        const NativeOutputPlacement exact{targets[0].id, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), false};
        try {
            NativeTopologyPlan candidate = planNativeTopology(baseline, current, targets, std::span(&exact, 1));
            const std::int64_t distance = (x > wx ? x - wx : wx - x) + (y > wy ? y - wy : wy - y);
            if (desktopConnected(candidate.paths, candidate.modes) && (!best || distance < bestDistance)) {
                best = std::move(candidate);
                bestDistance = distance;
            }
        } catch (const std::exception&) {
        }
    };
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::int32_t>> seen;
    const std::span<const NativeDisplayTarget> requested = targets;
    for (const DisplayConfigPath& p : plan.paths) {
        if (!pathActive(p) || pathEndsAtTarget(p, requested)) continue;
        const auto key = std::tuple{p.sourceInfo.id, p.sourceInfo.adapterId.LowPart, p.sourceInfo.adapterId.HighPart};
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        const std::uint32_t i = sourceModeIndex(p);
        if (i >= plan.modes.size() || plan.modes[i].infoType != kModeSource || plan.modes[i].id != p.sourceInfo.id ||
            !sameLuid(plan.modes[i].adapterId, p.sourceInfo.adapterId))
            planFails("native_topology_mode_invalid");
        const auto& m = plan.modes[i].sourceMode;
        const std::int64_t X = m.position.x, Y = m.position.y, W = m.width, H = m.height;
        for (const std::int64_t y : {Y, Y + H - h, std::clamp(wy, Y - h + 1, Y + H - 1)}) {
            tryAt(X + W, y);
            tryAt(X - w, y);
        }
        for (const std::int64_t x : {X, X + W - w, std::clamp(wx, X - w + 1, X + W - 1)}) {
            tryAt(x, Y + H);
            tryAt(x, Y - h);
        }
    }
    if (!best) planFails("native_count_topology_disconnected");
    return std::move(*best);
}

}  // namespace host
