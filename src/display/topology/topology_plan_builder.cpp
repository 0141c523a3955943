#include "display/topology/topology_plan.h"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/readiness/display_readiness.h"

namespace host {
namespace {

[[noreturn]] void planInvalid() { throw std::runtime_error("native_topology_plan_invalid"); }
[[noreturn]] void modeInvalid() { throw std::runtime_error("native_topology_mode_invalid"); }

constexpr std::int64_t kMax32 = 2147483647;

struct Rect64 {
    std::int64_t left, top, right, bottom;
};

bool overlap(const Rect64& a, const Rect64& b) {
    return std::max(a.left, b.left) < std::min(a.right, b.right) && std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

using SourceKey = std::tuple<std::uint32_t, std::uint32_t, std::int32_t>;
SourceKey sourceKey(const DisplayConfigPath& p) {
    return {p.sourceInfo.id, p.sourceInfo.adapterId.LowPart, p.sourceInfo.adapterId.HighPart};
}

bool endsAt(const DisplayConfigPath& p, const NativeDisplayTarget& t) {
    return pathEndsAtTarget(p, std::span<const NativeDisplayTarget>(&t, 1));
}

// Copies the candidate's modes into the plan, each once, merging equal modes of one identity.
struct ModeCopier {
    const NativeCcdData& candidate;
    NativeTopologyPlan& plan;
    std::map<std::uint32_t, std::uint32_t> byIndex;
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::int32_t, std::uint32_t>, std::uint32_t> byIdentity;

    std::uint32_t add(std::uint32_t index, std::uint32_t kind) {
        if (index >= candidate.modes.size() || candidate.modes[index].infoType != kind) modeInvalid();
        if (const auto it = byIndex.find(index); it != byIndex.end()) return it->second;
        const DisplayConfigMode& m = candidate.modes[index];
        const auto key = std::tuple{m.id, m.adapterId.LowPart, m.adapterId.HighPart, m.infoType};
        std::uint32_t out;
        if (const auto it = byIdentity.find(key); it == byIdentity.end()) {
            out = static_cast<std::uint32_t>(plan.modes.size());
            plan.modes.push_back(m);
            byIdentity.emplace(key, out);
        } else if (ccdModeInfoEqual(plan.modes[it->second], m)) {
            out = it->second;
        } else {
            modeInvalid();
        }
        byIndex.emplace(index, out);
        return out;
    }
};

}  // namespace

NativeTopologyPlan buildNativeTopologyPlan(const NativeCcdData& candidate, std::span<const NativeDisplayTarget> targets,
                                           std::span<const NativeOutputPlacement> placements) {
    if (targets.empty() || targets.size() > 2 || candidate.paths.size() > kMaxQueryPaths ||
        candidate.modes.size() > kMaxQueryModes || placements.size() > 2)
        planInvalid();
    for (std::size_t j = 0; j < targets.size(); ++j) {
        if (targets[j].id != std::to_string(j) || !validDisplaySize(targets[j].width, targets[j].height)) planInvalid();
        for (std::size_t k = 0; k < j; ++k)
            if (sameAdapter(targets[j], targets[k]) && targets[j].target == targets[k].target) planInvalid();
    }
    for (std::size_t j = 0; j < placements.size(); ++j) {
        const auto& p = placements[j];
        if ((p.id != "0" && p.id != "1") || (p.primary && (p.x != 0 || p.y != 0))) planInvalid();
        for (std::size_t k = 0; k < j; ++k)
            if (placements[k].id == p.id) planInvalid();
    }
    std::vector<SourceKey> foreignSources;
    std::vector<Rect64> occupied;
    bool originTaken = false;
    for (std::size_t i = 0; i < candidate.paths.size(); ++i) {
        const DisplayConfigPath& p = candidate.paths[i];
        if (!pathActive(p)) continue;
        if (p.targetInfo.targetAvailable == 0) planInvalid();
        for (std::size_t j = 0; j < i; ++j)
            if (pathActive(candidate.paths[j]) && sameTarget(candidate.paths[j], p)) planInvalid();
        const auto rect = sourceModeRect(ccdSourceMode(candidate, p));
        if (!rect) planInvalid();
        if (pathEndsAtTarget(p, targets)) continue;
        ccdTargetMode(candidate, p);
        foreignSources.push_back(sourceKey(p));
        occupied.push_back(Rect64{rect->left, rect->top, rect->right, rect->bottom});
        if (rect->left == 0 && rect->top == 0) originTaken = true;
    }
    auto isForeignSource = [&](const DisplayConfigPath& p) {
        return std::find(foreignSources.begin(), foreignSources.end(), sourceKey(p)) != foreignSources.end();
    };
    std::vector<std::vector<std::size_t>> candidates(targets.size());
    for (std::size_t j = 0; j < targets.size(); ++j) {
        const NativeDisplayTarget& t = targets[j];
        for (std::size_t i = 0; i < candidate.paths.size(); ++i) {
            const DisplayConfigPath& p = candidate.paths[i];
            if (!endsAt(p, t) || p.targetInfo.targetAvailable == 0) continue;
            if (p.sourceInfo.adapterId.LowPart != t.adapterLow || p.sourceInfo.adapterId.HighPart != t.adapterHigh) continue;
            if (isForeignSource(p)) continue;
            candidates[j].push_back(i);
        }
        std::stable_sort(candidates[j].begin(), candidates[j].end(), [&](std::size_t x, std::size_t y) {
            const DisplayConfigPath &a = candidate.paths[x], &b = candidate.paths[y];
            return std::tuple{!pathActive(a), a.sourceInfo.adapterId.HighPart, a.sourceInfo.adapterId.LowPart,
                              a.sourceInfo.id} < std::tuple{!pathActive(b), b.sourceInfo.adapterId.HighPart,
                                                            b.sourceInfo.adapterId.LowPart, b.sourceInfo.id};
        });
        if (candidates[j].empty()) planInvalid();
    }
    std::vector<std::size_t> chosen(targets.size());
    if (targets.size() == 1) {
        chosen[0] = candidates[0].front();
    } else {
        bool found = false;
        for (std::size_t a : candidates[0]) {
            for (std::size_t b : candidates[1])
                if (!sameSource(candidate.paths[a], candidate.paths[b])) {
                    chosen = {a, b};
                    found = true;
                    break;
                }
            if (found) break;
        }
        if (!found) planInvalid();
    }
    NativeTopologyPlan plan;
    plan.targets.assign(targets.begin(), targets.end());
    plan.layout.resize(targets.size());
    ModeCopier copier{candidate, plan, {}, {}};
    std::vector<std::size_t> activeCandidates;  // indexes in candidate.paths, in order
    for (std::size_t i = 0; i < candidate.paths.size(); ++i) {
        DisplayConfigPath p = candidate.paths[i];
        if (!pathActive(p)) continue;
        activeCandidates.push_back(i);
        if (pathEndsAtTarget(p, targets)) continue;
        const std::uint32_t s = copier.add(sourceModeIndex(p), kModeSource);
        const std::uint32_t t = copier.add(targetModeIndex(p), kModeTarget);
        if (pathVirtual(p)) {
            std::uint32_t image = p.targetInfo.modeInfoIdx & 0xFFFF;
            if (image != kNoHalf) image = copier.add(image, kModeDesktopImage);
            p.sourceInfo.modeInfoIdx = (s << 16) | (p.sourceInfo.modeInfoIdx & 0xFFFF);
            p.targetInfo.modeInfoIdx = (t << 16) | image;
        } else {
            p.sourceInfo.modeInfoIdx = s;
            p.targetInfo.modeInfoIdx = t;
        }
        plan.paths.push_back(p);
    }
    const bool anyActive = !activeCandidates.empty();
    std::vector<NativeOutputPlacement> wanted(targets.size());
    std::vector<bool> explicitPlacement(targets.size(), false);
    for (std::size_t j = 0; j < targets.size(); ++j) {
        const auto given = std::find_if(placements.begin(), placements.end(),
                                        [&](const NativeOutputPlacement& p) { return p.id == targets[j].id; });
        if (given != placements.end()) {
            wanted[j] = *given;
            explicitPlacement[j] = true;
            continue;
        }
        const DisplayConfigPath& c = candidate.paths[chosen[j]];
        wanted[j].id = targets[j].id;
        if (pathActive(c)) {
            const DisplayConfigMode& m = ccdModeAt(candidate, sourceModeIndex(c), kModeSource);
            if (m.id != c.sourceInfo.id || !sameLuid(m.adapterId, c.sourceInfo.adapterId)) modeInvalid();
            wanted[j].x = m.sourceMode.position.x;
            wanted[j].y = m.sourceMode.position.y;
            wanted[j].primary = wanted[j].x == 0 && wanted[j].y == 0;
        } else if (!anyActive && j == 0) {
            wanted[j].x = wanted[j].y = 0;
            wanted[j].primary = true;
        }
    }
    std::vector<std::size_t> order(targets.size());
    for (std::size_t j = 0; j < order.size(); ++j) order[j] = j;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return wanted[a].primary && !wanted[b].primary; });
    std::vector<DisplayConfigPath> owned(targets.size());
    for (const std::size_t j : order) {
        const NativeDisplayTarget& t = targets[j];
        const std::int64_t w = t.width, h = t.height;
        NativeOutputPlacement want = wanted[j];
        std::int64_t x = 0, y = 0;
        bool primary = false;
        if (want.primary && !originTaken) {
            const Rect64 r{0, 0, w, h};
            if (want.x != 0 || want.y != 0 || w == 0 || h == 0 || w > kMax32 || h > kMax32) planInvalid();
            for (const Rect64& o : occupied)
                if (overlap(o, r)) planInvalid();
            primary = true;
            originTaken = true;
        } else {
            if (want.primary) {
                if (explicitPlacement[j]) planInvalid();
                want.primary = false;
            }
            x = want.x;
            y = want.y;
            bool fits = w != 0 && h != 0 && x + w <= kMax32 && y + h <= kMax32;
            if (fits)
                for (const Rect64& o : occupied)
                    if (overlap(o, Rect64{x, y, x + w, y + h})) fits = false;
            if (!fits) {
                if (occupied.empty()) {
                    x = y = 0;
                } else {
                    const Rect64* right = &occupied.front();
                    for (const Rect64& o : occupied)
                        if (o.right > right->right) right = &o;
                    x = right->right;
                    y = right->top;
                    const Rect64 r{x, y, x + w, y + h};
                    if (w == 0 || h == 0 || x < INT32_MIN || y < INT32_MIN || r.right > kMax32 || r.bottom > kMax32)
                        planInvalid();
                    for (const Rect64& o : occupied)
                        if (overlap(o, r)) planInvalid();
                }
            }
            if (x == 0 && y == 0) {
                if (originTaken) planInvalid();
                primary = true;
                originTaken = true;
            }
        }
        occupied.push_back(Rect64{x, y, x + w, y + h});
        plan.layout[j] = NativeOutputPlacement{t.id, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), primary};
        const DisplayConfigPath& c = candidate.paths[chosen[j]];
        DisplayConfigMode mode;
        mode.infoType = kModeSource;
        mode.id = c.sourceInfo.id;
        mode.adapterId = c.sourceInfo.adapterId;
        mode.sourceMode.width = t.width;
        mode.sourceMode.height = t.height;
        mode.sourceMode.pixelFormat = 4;
        mode.sourceMode.position = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
        const std::uint32_t index = static_cast<std::uint32_t>(plan.modes.size());
        plan.modes.push_back(mode);
        DisplayConfigPath p = c;
        p.sourceInfo.modeInfoIdx = pathVirtual(c) ? (index << 16) | 0xFFFF : index;
        p.targetInfo.modeInfoIdx = kNoIndex;
        p.flags = (p.flags | kPathActive) & ~kPathBoostRefresh;
        p.targetInfo.rotation = 1;
        p.targetInfo.scaling = 1;
        p.targetInfo.refreshRate = {60, 1};
        p.targetInfo.scanLineOrdering = 1;
        owned[j] = p;
    }
    if (!originTaken) planInvalid();
    std::vector<bool> inserted(targets.size(), false);
    for (std::size_t n = 0; n < activeCandidates.size(); ++n) {
        const DisplayConfigPath& c = candidate.paths[activeCandidates[n]];
        for (std::size_t j = 0; j < targets.size(); ++j) {
            if (inserted[j] || !endsAt(c, targets[j])) continue;
            const std::size_t at = std::min(n, plan.paths.size());
            plan.paths.insert(plan.paths.begin() + static_cast<std::ptrdiff_t>(at), owned[j]);
            inserted[j] = true;
        }
    }
    for (std::size_t j = 0; j < targets.size(); ++j)
        if (!inserted[j]) plan.paths.push_back(owned[j]);
    if (plan.paths.size() > 64 || plan.modes.size() > 256) planInvalid();
    return plan;
}

bool desktopConnected(std::span<const DisplayConfigPath> paths, std::span<const DisplayConfigMode> modes) {
    std::vector<SourceKey> seen;
    std::vector<Rect64> rects;
    for (const DisplayConfigPath& p : paths) {
        if (!pathActive(p)) continue;
        if (std::find(seen.begin(), seen.end(), sourceKey(p)) != seen.end()) continue;
        seen.push_back(sourceKey(p));
        const std::uint32_t i = sourceModeIndex(p);
        if (i >= modes.size() || modes[i].infoType != kModeSource || modes[i].id != p.sourceInfo.id ||
            !sameLuid(modes[i].adapterId, p.sourceInfo.adapterId))
            modeInvalid();
        const auto& m = modes[i].sourceMode;
        const Rect64 r{m.position.x, m.position.y, std::int64_t{m.position.x} + m.width,
                       std::int64_t{m.position.y} + m.height};
        if (m.width == 0 || m.height == 0 || r.right > kMax32 || r.bottom > kMax32) return false;
        rects.push_back(r);
    }
    if (rects.empty()) return false;
    auto touch = [](const Rect64& a, const Rect64& b) {
        const bool vertical = std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
        const bool horizontal = std::max(a.left, b.left) < std::min(a.right, b.right);
        return ((a.right == b.left || b.right == a.left) && vertical) ||
               ((a.bottom == b.top || b.bottom == a.top) && horizontal);
    };
    std::vector<bool> reached(rects.size(), false);
    reached[0] = true;
    for (bool added = true; added;) {
        added = false;
        for (std::size_t i = 0; i < rects.size(); ++i) {
            if (reached[i]) continue;
            for (std::size_t j = 0; j < rects.size(); ++j)
                if (reached[j] && touch(rects[i], rects[j])) {
                    reached[i] = added = true;
                    break;
                }
        }
    }
    return std::all_of(reached.begin(), reached.end(), [](bool r) { return r; });
}

}  // namespace host
