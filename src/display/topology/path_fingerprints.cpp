#include "display/topology/path_fingerprints.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>

#include "display/topology/ccd/ccd_snapshot.h"

namespace host {
namespace {

std::int64_t u(std::uint32_t v) { return static_cast<std::int64_t>(v); }
std::int64_t s(std::int32_t v) { return static_cast<std::int64_t>(v); }
std::int64_t s(std::uint32_t v) { return static_cast<std::int64_t>(static_cast<std::int32_t>(v)); }

bool hasDesktopImage(const DisplayConfigPath& p) {
    return pathVirtual(p) && (p.targetInfo.modeInfoIdx & 0xFFFFu) != kNoHalf;
}


}  // namespace

PathFingerprint ccdPathFingerprint(const NativeCcdData& data, const DisplayConfigPath& p) {
    const DisplayConfigSourceMode& sm = ccdSourceMode(data, p);
    const DisplayConfigVideoSignal& tm = ccdTargetMode(data, p).targetVideoSignalInfo;
    if (tm.pixelRate > 9223372036854775807ull) throw std::runtime_error("native_topology_mode_invalid");
    const auto& si = p.sourceInfo;
    const auto& ti = p.targetInfo;
    PathFingerprint f{s(si.adapterId.HighPart), u(si.adapterId.LowPart), u(si.id), s(ti.adapterId.HighPart),
                      u(ti.adapterId.LowPart), u(ti.id), u(p.flags), s(ti.targetAvailable), s(ti.outputTechnology),
                      s(ti.rotation), s(ti.scaling), u(ti.refreshRate.Numerator), u(ti.refreshRate.Denominator),
                      s(ti.scanLineOrdering), u(sm.width), u(sm.height), s(sm.pixelFormat), s(sm.position.x),
                      s(sm.position.y), static_cast<std::int64_t>(tm.pixelRate), u(tm.hSyncFreq.Numerator),
                      u(tm.hSyncFreq.Denominator), u(tm.vSyncFreq.Numerator), u(tm.vSyncFreq.Denominator),
                      u(tm.activeSize.cx), u(tm.activeSize.cy), u(tm.totalSize.cx), u(tm.totalSize.cy),
                      u(tm.videoStandard), s(tm.scanLineOrdering)};
    if (!hasDesktopImage(p)) {
        f.push_back(0);
        return f;
    }
    f.push_back(1);
    const DisplayConfigMode& m = ccdModeAt(data, p.targetInfo.modeInfoIdx & 0xFFFFu, kModeDesktopImage);
    const auto& d = m.desktopImageInfo;
    for (const std::int64_t v :
         {s(m.adapterId.HighPart), s(m.adapterId.LowPart), s(m.id), s(d.PathSourceSize.x), s(d.PathSourceSize.y),
          s(d.DesktopImageRegion.left), s(d.DesktopImageRegion.top), s(d.DesktopImageRegion.right),
          s(d.DesktopImageRegion.bottom), s(d.DesktopImageClip.left), s(d.DesktopImageClip.top),
          s(d.DesktopImageClip.right), s(d.DesktopImageClip.bottom)})
        f.push_back(v);
    return f;
}

std::vector<PathFingerprint> pathFingerprints(const NativeCcdData& data, std::span<const NativeDisplayTarget> excluded) {
    std::vector<PathFingerprint> out;
    for (const DisplayConfigPath& p : data.paths)
        if (pathActive(p) && !pathEndsAtTarget(p, excluded)) out.push_back(ccdPathFingerprint(data, p));
    return out;
}

std::vector<PathFingerprint> foreignPathFingerprints(const NativeCcdData& data,
                                                     std::span<const NativeDisplayTarget> owned) {
    std::vector<PathFingerprint> out = pathFingerprints(data, owned);
    std::size_t k = 0;
    for (const DisplayConfigPath& p : data.paths) {
        if (!pathActive(p) || pathEndsAtTarget(p, owned)) continue;
        PathFingerprint& f = out[k++];
        f.push_back(u(p.sourceInfo.statusFlags));
        f.push_back(u(p.targetInfo.statusFlags));
        f.push_back(pathVirtual(p) ? u(p.sourceInfo.modeInfoIdx & 0xFFFFu) : 65535);
    }
    return out;
}

bool sameFingerprintSet(const std::vector<PathFingerprint>& a, const std::vector<PathFingerprint>& b) {
    return std::set<PathFingerprint>(a.begin(), a.end()) == std::set<PathFingerprint>(b.begin(), b.end());
}

NativeCcdData ccdWithoutTargets(const NativeCcdData& data, std::span<const NativeDisplayTarget> targets) {
    NativeCcdData out = compactActiveCcd(data);
    std::erase_if(out.paths, [&](const DisplayConfigPath& p) { return pathEndsAtTarget(p, targets); });
    return out;
}

NativeCcdData activeCcdExcludingTargets(const NativeTopologyPlan& plan) {
    NativeCcdData kept;
    kept.modes = plan.modes;
    for (const DisplayConfigPath& p : plan.paths)
        if (pathActive(p) && !pathEndsAtTarget(p, plan.targets)) kept.paths.push_back(p);
    return compactActiveCcd(kept);
}

bool ccdPathsPresentIn(const NativeCcdData& a, const NativeCcdData& b) {
    for (const DisplayConfigPath& p : a.paths) {
        const bool found = std::any_of(b.paths.begin(), b.paths.end(), [&](const DisplayConfigPath& q) {
            return q.targetInfo.targetAvailable != 0 && samePathIdentity(p, q);
        });
        if (!found) return false;
    }
    return true;
}

bool foreignTopologyUnchanged(const NativeTopologyBaseline& baseline, const NativeCcdData& current,
                              std::span<const NativeDisplayTarget> requested) {
    const NativeCcdData a = ccdWithoutTargets(baseline.ccd, baseline.targets);
    NativeCcdData b = ccdWithoutTargets(current, requested);
    const auto fa = pathFingerprints(a, {});
    if (sameFingerprintSet(fa, pathFingerprints(b, {}))) return true;
    const bool replacedPrimary = std::any_of(baseline.layout.begin(), baseline.layout.end(), [&](const auto& l) {
        return l.id == baseline.replacedMonitor && l.primary;
    });
    if (!replacedPrimary || a.paths.empty() || b.paths.empty() || a.paths.size() != b.paths.size()) return false;
    const DisplayConfigPath& first = a.paths.front();
    const auto partner = std::find_if(b.paths.begin(), b.paths.end(),
                                      [&](const DisplayConfigPath& q) { return samePathIdentity(first, q); });
    if (partner == b.paths.end()) return false;
    const auto& pa = ccdSourceMode(a, first).position;
    const auto& pb = ccdSourceMode(b, *partner).position;
    const std::int64_t dx = std::int64_t{pb.x} - pa.x, dy = std::int64_t{pb.y} - pa.y;
    if (dx == 0 && dy == 0) return false;
    const NativeDisplayTarget* replaced = nullptr;
    for (const auto& t : baseline.targets)
        if (t.id == baseline.replacedMonitor) replaced = &t;
    bool confirmed = false;
    for (const DisplayConfigPath& p : current.paths) {
        if (!pathActive(p)) continue;
        const auto& pos = ccdSourceMode(current, p).position;
        if (pos.x != 0 || pos.y != 0) continue;
        for (const DisplayConfigPath& q : baseline.ccd.paths) {
            if (!pathActive(q) || !samePathIdentity(p, q)) continue;
            if (replaced && pathEndsAtTarget(q, std::span<const NativeDisplayTarget>(replaced, 1))) continue;
            const auto& old = ccdSourceMode(baseline.ccd, q).position;
            if (old.x == -dx && old.y == -dy) confirmed = true;
        }
    }
    if (!confirmed) return false;
    std::set<std::uint32_t> moved;
    for (const DisplayConfigPath& p : b.paths) {
        const std::uint32_t i = sourceModeIndex(p);
        ccdSourceMode(b, p);
        if (!moved.insert(i).second) continue;
        auto& pos = b.modes[i].sourceMode.position;
        const std::int64_t x = std::int64_t{pos.x} - dx, y = std::int64_t{pos.y} - dy;
        if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) return false;
        pos.x = static_cast<std::int32_t>(x);
        pos.y = static_cast<std::int32_t>(y);
    }
    return sameFingerprintSet(fa, pathFingerprints(b, {}));
}

std::optional<NativeCcdData> foreignTopologyAfterResize(const NativeTopologyBaseline& baseline,
                                                        const NativeCcdData& f0, const NativeCcdData& f1,
                                                        std::span<const NativeDisplayTarget> requested) {
    const std::string& r = baseline.replacedMonitor;
    const NativeDisplayTarget* old = nullptr;
    const NativeDisplayTarget* now = nullptr;
    const NativeOutputPlacement* at = nullptr;
    for (const auto& t : baseline.targets)
        if (t.id == r) old = &t;
    for (const auto& t : requested)
        if (t.id == r) now = &t;
    for (const auto& l : baseline.layout)
        if (l.id == r) at = &l;
    if (!old || !now || !at || f0.paths.empty() || f0.paths.size() != f1.paths.size() ||
        (old->width == now->width && old->height == now->height))
        return std::nullopt;
    const std::int64_t dw = std::int64_t{now->width} - old->width, dh = std::int64_t{now->height} - old->height;
    NativeCcdData result = f0;
    std::map<std::uint32_t, std::pair<std::int32_t, std::int32_t>> placed;
    for (const DisplayConfigPath& p : f0.paths) {
        const DisplayConfigPath* partner = nullptr;
        int count = 0;
        for (const DisplayConfigPath& q : f1.paths)
            if (samePathIdentity(p, q)) {
                partner = &q;
                ++count;
            }
        if (count != 1) return std::nullopt;
        const auto& p0 = ccdSourceMode(f0, p).position;
        const auto& p1 = ccdSourceMode(f1, *partner).position;
        const std::int64_t x0 = p0.x, y0 = p0.y, x1 = p1.x, y1 = p1.y;
        const bool xOk = x1 == x0 || (x1 - x0 == dw && x0 >= std::int64_t{at->x} + old->width);
        const bool yOk = y1 == y0 || (y1 - y0 == dh && y0 >= std::int64_t{at->y} + old->height);
        if (!xOk || !yOk) return std::nullopt;
        const std::uint32_t i = sourceModeIndex(p);
        const auto [it, fresh] = placed.try_emplace(i, p1.x, p1.y);
        if (fresh) {
            result.modes[i].sourceMode.position = {p1.x, p1.y};
        } else if (it->second != std::pair{p1.x, p1.y}) {
            return std::nullopt;
        }
    }
    if (!sameFingerprintSet(pathFingerprints(f1, {}), pathFingerprints(result, {}))) return std::nullopt;
    return result;
}

}  // namespace host
