#include "display/topology/topology_access.h"

#include <chrono>
#include <optional>
#include <thread>

#include "display/topology/activation_snapshot.h"

namespace host {
namespace {

constexpr std::uint32_t kSdcValidate = 0x40;
constexpr std::uint32_t kSdcApply = 0x80;
constexpr std::uint32_t kSdcUseSupplied = 0x20;


bool packedShape(const DisplayConfigPath& p, const std::vector<DisplayConfigMode>& modes) {
    const std::size_t n = modes.size();
    const std::uint32_t s = p.sourceInfo.modeInfoIdx, t = p.targetInfo.modeInfoIdx;
    if (s < n || t < n || (s & 0xFFFF) != kNoHalf || (t & 0xFFFF) != kNoHalf) return false;
    const std::uint32_t sh = s >> 16, th = t >> 16;
    if (sh >= n || th >= n) return false;
    const DisplayConfigMode &sm = modes[sh], &tm = modes[th];
    return sm.infoType == kModeSource && sm.id == p.sourceInfo.id && sameLuid(sm.adapterId, p.sourceInfo.adapterId) &&
           tm.infoType == kModeTarget && tm.id == p.targetInfo.id && sameLuid(tm.adapterId, p.targetInfo.adapterId);
}

struct WireConfigure {
    std::function<NativeCcdData()> rawQuery;
    NativeConfigure apply;
    struct Pending {
        NativeCcdData requested;
        NativeCcdData prepared;
        std::uint32_t flags = 0;
    };
    std::optional<Pending> pending;

    NativeCcdData repack(const NativeCcdData& s, std::uint32_t flags) {
        NativeCcdData p = s;
        if (!(flags & kSdcUseSupplied) || s.modes.empty()) return p;
        const NativeCcdData r = rawQuery();
        std::vector<DisplayConfigPath> collected;
        for (const DisplayConfigPath& q : r.paths) {
            if (!pathActive(q) || pathVirtual(q) || !packedShape(q, r.modes)) continue;
            std::size_t same = 0;
            for (const DisplayConfigPath& o : r.paths)
                if (pathActive(o) && samePathIdentity(o, q)) ++same;
            if (same == 1) collected.push_back(q);
        }
        const std::size_t n = p.modes.size();
        for (DisplayConfigPath& path : p.paths) {
            if (!pathActive(path) || pathVirtual(path)) continue;
            bool wanted = false;
            for (const DisplayConfigPath& c : collected) wanted = wanted || samePathIdentity(c, path);
            if (!wanted) continue;
            const std::uint32_t si = path.sourceInfo.modeInfoIdx, ti = path.targetInfo.modeInfoIdx;
            if (si >= n || ti >= n || si >= 0xFFFF || ti >= 0xFFFF) continue;
            const DisplayConfigMode &sm = p.modes[si], &tm = p.modes[ti];
            if (sm.infoType != kModeSource || sm.id != path.sourceInfo.id ||
                !sameLuid(sm.adapterId, path.sourceInfo.adapterId))
                continue;
            if (tm.infoType != kModeTarget || tm.id != path.targetInfo.id ||
                !sameLuid(tm.adapterId, path.targetInfo.adapterId))
                continue;
            path.sourceInfo.modeInfoIdx = (si << 16) | 0xFFFF;
            path.targetInfo.modeInfoIdx = (ti << 16) | 0xFFFF;
        }
        return p;
    }

    std::int32_t operator()(const NativeCcdData& s, std::uint32_t flags) {
        const bool validate = flags & kSdcValidate, apply_ = flags & kSdcApply;
        if (validate == apply_) return 87;
        try {
            NativeCcdData p = repack(s, flags);
            const std::uint32_t base = flags & ~(kSdcValidate | kSdcApply);
            if (apply_) {
                std::optional<Pending> armed = std::move(pending);
                pending.reset();
                if (!armed || armed->flags != base || !(armed->requested == s) || !(armed->prepared == p)) return 1237;
                return apply(armed->prepared, flags);
            }
            pending.reset();
            const std::int32_t r = apply(p, flags);
            if (r == 0) pending = Pending{s, std::move(p), base};
            return r;
        } catch (const NativeTopologyWindowsError& e) {
            pending.reset();
            return static_cast<std::int32_t>(e.code);
        } catch (...) {
            pending.reset();
            return 13;
        }
    }
};

}  // namespace

std::uint64_t NativeTopologyAccess::defaultNow() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void NativeTopologyAccess::defaultSleep() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

NativeConfigure nativeCcdWireConfigure(std::function<NativeCcdData()> rawQuery, NativeConfigure apply) {
    // A std::function copies its target, so a copy of the configure function copies the armed
    // validation with it.
    return WireConfigure{std::move(rawQuery), std::move(apply), std::nullopt};
}

NativeCcdData queryNativeActivationCcd(const NativeCcdQueryAccess& access) {
    NativeCcdQueryAccess active;
    active.bufferSizes = [&access](std::uint32_t, std::uint32_t& p, std::uint32_t& m) {
        return access.bufferSizes(kQueryActivePaths, p, m);
    };
    active.query = [&access](std::uint32_t, std::uint32_t& pc, DisplayConfigPath* p, std::uint32_t& mc,
                             DisplayConfigMode* m) { return access.query(kQueryActivePaths, pc, p, mc, m); };
    auto take = [](const NativeCcdQueryAccess& a) {
        NativeCcdData d = queryNativeCcd(a, kQueryAllPaths);
        unpackVirtualModeIndices(d.paths, d.modes);
        return d;
    };
    NativeCcdData first = take(active);
    NativeCcdData second = take(access);
    NativeCcdData third = take(active);
    return stableActivationCcd(first, second, third);
}

NativeTopologyAccess platformNativeTopologyAccess(std::function<bool()> interactive) {
    NativeTopologyAccess access;
    access.query = [] {
        NativeCcdData d = queryNativeCcd(platformNativeCcdQueryAccess(), kQueryAllPaths);
        unpackVirtualModeIndices(d.paths, d.modes);
        return d;
    };
    access.configure = nativeCcdWireConfigure([] { return queryNativeCcd(platformNativeCcdQueryAccess(), kQueryActivePaths); },
                                              platformSetDisplayConfig);
    access.interactive = std::move(interactive);
    return access;
}

}  // namespace host
