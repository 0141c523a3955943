#include "display/topology/activation_snapshot.h"

#include <map>
#include <stdexcept>
#include <tuple>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/path_fingerprints.h"

namespace host {
namespace {

[[noreturn]] void changed() { throw std::runtime_error("native_topology_changed"); }

using ModeIdentity = std::tuple<std::uint32_t, std::uint32_t, std::int32_t, std::uint32_t>;

ModeIdentity identityOf(const DisplayConfigMode& m) {
    return {m.id, m.adapterId.LowPart, m.adapterId.HighPart, m.infoType};
}

void remember(std::map<ModeIdentity, const DisplayConfigMode*>& seen, const DisplayConfigMode& m, std::uint32_t stage,
              std::uint32_t index) {
    const auto [it, fresh] = seen.try_emplace(identityOf(m), &m);
    if (!fresh && !ccdModeInfoEqual(*it->second, m))
        throw NativeActivationCcdError("native_topology_mode_invalid",
                                       NativeCcdIssue{stage, index, m.infoType, m.infoType, 5});
}

}  // namespace

void validateActivationSnapshot(const NativeCcdData& s, std::uint32_t phase) {
    if (s.paths.size() > kMaxQueryPaths || s.modes.size() > kMaxQueryModes)
        throw std::runtime_error("native_topology_plan_invalid");
    std::map<ModeIdentity, const DisplayConfigMode*> seen;
    for (std::size_t i = 0; i < s.paths.size(); ++i) {
        const DisplayConfigPath& p = s.paths[i];
        if (!pathActive(p) || p.targetInfo.targetAvailable == 0) changed();
        for (std::size_t j = 0; j < i; ++j)
            if (sameTarget(s.paths[j], p)) changed();
        const bool v = pathVirtual(p);
        const std::uint32_t none = v ? kNoHalf : kNoIndex;
        const std::uint32_t si = sourceModeIndex(p);
        const DisplayConfigMode& sm =
            ccdModeChecked(s, si, none, kModeSource, p.sourceInfo.adapterId, p.sourceInfo.id, phase, true);
        remember(seen, sm, phase * 10 + 1, si);
        const std::uint32_t ti = targetModeIndex(p);
        const DisplayConfigMode& tm =
            ccdModeChecked(s, ti, none, kModeTarget, p.targetInfo.adapterId, p.targetInfo.id, phase, true);
        if (static_cast<std::int64_t>(tm.targetMode.targetVideoSignalInfo.pixelRate) < 0)
            throw NativeActivationCcdError("native_topology_mode_invalid",
                                           NativeCcdIssue{phase * 10 + 2, ti, kModeTarget, kModeTarget, 7});
        remember(seen, tm, phase * 10 + 2, ti);
        const std::uint32_t di = p.targetInfo.modeInfoIdx & 0xFFFF;
        if (v && di != kNoHalf) {
            const DisplayConfigMode& dm = ccdModeChecked(s, di, kNoHalf, kModeDesktopImage, {}, 0, phase, false);
            remember(seen, dm, phase * 10 + 3, di);
        }
    }
}

NativeCcdData stableActivationCcd(const NativeCcdData& a, const NativeCcdData& b, const NativeCcdData& c) {
    validateActivationSnapshot(a, 1);
    validateActivationSnapshot(c, 3);
    if (b.paths.size() > kMaxQueryPaths || b.modes.size() > kMaxQueryModes)
        throw std::runtime_error("native_topology_plan_invalid");
    if (pathFingerprints(c, {}) != pathFingerprints(a, {}) || c.paths.size() != a.paths.size()) changed();
    for (std::size_t i = 0; i < a.paths.size(); ++i)
        if (!(ccdPathAttributes(c.paths[i]) == ccdPathAttributes(a.paths[i]))) changed();
    auto find = [&](const DisplayConfigPath& p) -> const DisplayConfigPath* {
        for (const DisplayConfigPath& q : a.paths)
            if (samePathIdentity(p, q)) return &q;
        return nullptr;
    };
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < a.paths.size(); ++i) {
        bool earlier = false;
        for (std::size_t j = 0; j < i; ++j) earlier = earlier || samePathIdentity(a.paths[i], a.paths[j]);
        if (!earlier) ++distinct;
    }
    NativeCcdData result = compactActiveCcd(a);
    std::size_t activeInB = 0;
    for (std::size_t i = 0; i < b.paths.size(); ++i) {
        const DisplayConfigPath& p = b.paths[i];
        for (std::size_t j = 0; j < i; ++j)
            if (samePathIdentity(b.paths[j], p)) changed();
        const DisplayConfigPath* d = find(p);
        if (!pathActive(p)) {
            if (d) changed();
            DisplayConfigPath copy = p;
            copy.sourceInfo.modeInfoIdx = kNoIndex;
            copy.targetInfo.modeInfoIdx = kNoIndex;
            result.paths.push_back(copy);
            continue;
        }
        ++activeInB;
        if (!d || !(ccdPathAttributes(*d) == ccdPathAttributes(p))) changed();
        auto compare = [&](std::uint32_t kind, std::uint32_t dIndex, std::uint32_t pIndex, std::uint32_t none) {
            const DisplayConfigMode& expected = ccdModeAt(a, dIndex, kind);
            if (pIndex == none || pIndex >= b.modes.size()) return;
            const DisplayConfigMode& m = b.modes[pIndex];
            const std::uint32_t stage = 20 + kind;
            if (m.infoType != kind)
                throw NativeActivationCcdError("native_topology_mode_invalid",
                                               NativeCcdIssue{stage, pIndex, kind, m.infoType, 3});
            if (m.id != expected.id || !sameLuid(m.adapterId, expected.adapterId))
                throw NativeActivationCcdError("native_topology_mode_invalid", NativeCcdIssue{stage, pIndex, kind, kind, 4});
            if (!ccdModeInfoEqual(m, expected))
                throw NativeActivationCcdError("native_topology_changed", NativeCcdIssue{stage, pIndex, kind, kind, 6});
        };
        const std::uint32_t none = pathVirtual(p) ? kNoHalf : kNoIndex;
        compare(kModeSource, sourceModeIndex(*d), sourceModeIndex(p), none);
        compare(kModeTarget, targetModeIndex(*d), targetModeIndex(p), none);
        const std::uint32_t pi = p.targetInfo.modeInfoIdx & 0xFFFF;
        if (pathVirtual(p) && pi != kNoHalf) {
            const std::uint32_t di = d->targetInfo.modeInfoIdx & 0xFFFF;
            if (!pathVirtual(*d) || di == kNoHalf) changed();
            compare(kModeDesktopImage, di, pi, kNoHalf);
        }
    }
    if (activeInB != distinct) changed();
    return result;
}

}  // namespace host
