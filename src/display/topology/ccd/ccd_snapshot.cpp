#include "display/topology/ccd/ccd_snapshot.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

namespace host {
namespace {

[[noreturn]] void modeInvalid() { throw std::runtime_error("native_topology_mode_invalid"); }
[[noreturn]] void topologyMismatch() { throw std::runtime_error("native_display_topology_mismatch"); }

constexpr std::int64_t kInt32Max = 2147483647;

std::uint32_t lowHalf(std::uint32_t word) { return word & 0xFFFFu; }
std::uint32_t highHalf(std::uint32_t word) { return word >> 16; }

bool modeBelongsTo(const DisplayConfigMode& m, std::uint32_t kind, DisplayConfigLuid adapter, std::uint32_t id) {
    return m.infoType == kind && m.id == id && sameLuid(m.adapterId, adapter);
}

}  // namespace

bool operator==(const NativeCcdData& a, const NativeCcdData& b) {
    return a.paths.size() == b.paths.size() && a.modes.size() == b.modes.size() &&
           (a.paths.empty() || std::memcmp(a.paths.data(), b.paths.data(), a.paths.size() * sizeof(DisplayConfigPath)) == 0) &&
           (a.modes.empty() || std::memcmp(a.modes.data(), b.modes.data(), a.modes.size() * sizeof(DisplayConfigMode)) == 0);
}

NativeCcdData queryNativeCcd(const NativeCcdQueryAccess& access, std::uint32_t flags) {
    for (int attempt = 1;; ++attempt) {
        std::uint32_t pathCount = 0, modeCount = 0;
        if (const std::int32_t r = access.bufferSizes(flags, pathCount, modeCount); r != 0)
            throw NativeTopologyWindowsError(static_cast<std::uint32_t>(r));
        if (pathCount > kMaxQueryPaths || modeCount > kMaxQueryModes) throw NativeTopologyWindowsError(111);
        NativeCcdData data;
        // Value-initialised records are zero-filled, so unwritten bytes compare equal later.
        data.paths.resize(pathCount);
        data.modes.resize(modeCount);
        if (pathCount) std::memset(static_cast<void*>(data.paths.data()), 0, pathCount * sizeof(DisplayConfigPath));
        if (modeCount) std::memset(static_cast<void*>(data.modes.data()), 0, modeCount * sizeof(DisplayConfigMode));
        std::uint32_t returnedPaths = pathCount, returnedModes = modeCount;
        const std::int32_t r = access.query(flags, returnedPaths, data.paths.data(), returnedModes, data.modes.data());
        if (r == 122) {
            if (attempt == 3) throw NativeTopologyWindowsError(122);
            continue;
        }
        if (r != 0) throw NativeTopologyWindowsError(static_cast<std::uint32_t>(r));
        if (returnedPaths > pathCount || returnedModes > modeCount) throw NativeTopologyWindowsError(13);
        data.paths.resize(returnedPaths);
        data.modes.resize(returnedModes);
        return data;
    }
}

std::size_t unpackVirtualModeIndices(std::span<DisplayConfigPath> paths, std::span<const DisplayConfigMode> modes) {
    const std::size_t n = modes.size();
    std::size_t rewritten = 0;
    for (DisplayConfigPath& p : paths) {
        if (!pathActive(p) || pathVirtual(p)) continue;
        const std::uint32_t s = p.sourceInfo.modeInfoIdx, t = p.targetInfo.modeInfoIdx;
        if (s < n || t < n) continue;
        if (lowHalf(s) != kNoHalf || lowHalf(t) != kNoHalf) continue;
        const std::uint32_t sh = highHalf(s), th = highHalf(t);
        if (sh >= n || th >= n) continue;
        if (!modeBelongsTo(modes[sh], kModeSource, p.sourceInfo.adapterId, p.sourceInfo.id)) continue;
        if (!modeBelongsTo(modes[th], kModeTarget, p.targetInfo.adapterId, p.targetInfo.id)) continue;
        p.sourceInfo.modeInfoIdx = sh;
        p.targetInfo.modeInfoIdx = th;
        ++rewritten;
    }
    return rewritten;
}

NativeCcdData compactActiveCcd(const NativeCcdData& data) {
    NativeCcdData out;
    std::map<std::uint32_t, std::uint32_t> mapped;
    auto map = [&](std::uint32_t index, std::uint32_t kind) {
        if (index >= data.modes.size() || data.modes[index].infoType != kind) modeInvalid();
        auto [it, fresh] = mapped.try_emplace(index, static_cast<std::uint32_t>(out.modes.size()));
        if (fresh) out.modes.push_back(data.modes[index]);
        return it->second;
    };
    for (DisplayConfigPath p : data.paths) {
        if (!pathActive(p)) continue;
        const std::uint32_t s = map(sourceModeIndex(p), kModeSource);
        const std::uint32_t t = map(targetModeIndex(p), kModeTarget);
        if (pathVirtual(p)) {
            std::uint32_t image = lowHalf(p.targetInfo.modeInfoIdx);
            if (image != kNoHalf) image = map(image, kModeDesktopImage);
            p.sourceInfo.modeInfoIdx = (s << 16) | lowHalf(p.sourceInfo.modeInfoIdx);
            p.targetInfo.modeInfoIdx = (t << 16) | image;
        } else {
            p.sourceInfo.modeInfoIdx = s;
            p.targetInfo.modeInfoIdx = t;
        }
        out.paths.push_back(p);
    }
    return out;
}

bool pathActive(const DisplayConfigPath& path) { return (path.flags & kPathActive) != 0; }
bool pathVirtual(const DisplayConfigPath& path) { return (path.flags & kPathVirtualMode) != 0; }
std::uint32_t sourceModeIndex(const DisplayConfigPath& p) {
    return pathVirtual(p) ? highHalf(p.sourceInfo.modeInfoIdx) : p.sourceInfo.modeInfoIdx;
}
std::uint32_t targetModeIndex(const DisplayConfigPath& p) {
    return pathVirtual(p) ? highHalf(p.targetInfo.modeInfoIdx) : p.targetInfo.modeInfoIdx;
}

const DisplayConfigSourceMode& ccdSourceMode(const NativeCcdData& data, const DisplayConfigPath& path) {
    const std::uint32_t i = sourceModeIndex(path);
    if (i >= data.modes.size() || !modeBelongsTo(data.modes[i], kModeSource, path.sourceInfo.adapterId, path.sourceInfo.id))
        modeInvalid();
    return data.modes[i].sourceMode;
}

const DisplayConfigTargetMode& ccdTargetMode(const NativeCcdData& data, const DisplayConfigPath& path) {
    const std::uint32_t i = targetModeIndex(path);
    if (i >= data.modes.size() || !modeBelongsTo(data.modes[i], kModeTarget, path.targetInfo.adapterId, path.targetInfo.id))
        modeInvalid();
    return data.modes[i].targetMode;
}

const DisplayConfigMode& ccdModeAt(const NativeCcdData& data, std::uint32_t index, std::uint32_t kind) {
    if (index >= data.modes.size() || data.modes[index].infoType != kind) modeInvalid();
    return data.modes[index];
}

const DisplayConfigMode& ccdModeChecked(const NativeCcdData& data, std::uint32_t index, std::uint32_t noneMarker,
                                        std::uint32_t kind, DisplayConfigLuid adapter, std::uint32_t id,
                                        std::uint32_t stage, bool checkIdentity) {
    NativeCcdIssue issue{kind + 10 * stage, index, kind, 0, 0};
    auto fail = [&](std::uint32_t code) {
        issue.issue = code;
        throw NativeActivationCcdError("native_topology_mode_invalid", issue);
    };
    if (index == noneMarker) fail(1);
    if (index >= data.modes.size()) fail(2);
    const DisplayConfigMode& m = data.modes[index];
    issue.observed = m.infoType;
    if (m.infoType != kind) fail(3);
    if (checkIdentity && (m.id != id || !sameLuid(m.adapterId, adapter))) fail(4);
    return m;
}

bool ccdModeInfoEqual(const DisplayConfigMode& a, const DisplayConfigMode& b) {
    if (a.infoType != b.infoType || a.id != b.id || !sameLuid(a.adapterId, b.adapterId)) return false;
    switch (a.infoType) {
        case kModeSource: {
            const auto &x = a.sourceMode, &y = b.sourceMode;
            return x.width == y.width && x.height == y.height && x.pixelFormat == y.pixelFormat &&
                   x.position.x == y.position.x && x.position.y == y.position.y;
        }
        case kModeTarget: {
            const auto &x = a.targetMode.targetVideoSignalInfo, &y = b.targetMode.targetVideoSignalInfo;
            return x.pixelRate == y.pixelRate && x.hSyncFreq.Numerator == y.hSyncFreq.Numerator &&
                   x.hSyncFreq.Denominator == y.hSyncFreq.Denominator && x.vSyncFreq.Numerator == y.vSyncFreq.Numerator &&
                   x.vSyncFreq.Denominator == y.vSyncFreq.Denominator && x.activeSize.cx == y.activeSize.cx &&
                   x.activeSize.cy == y.activeSize.cy && x.totalSize.cx == y.totalSize.cx &&
                   x.totalSize.cy == y.totalSize.cy && x.videoStandard == y.videoStandard &&
                   x.scanLineOrdering == y.scanLineOrdering;
        }
        case kModeDesktopImage: {
            const auto &x = a.desktopImageInfo, &y = b.desktopImageInfo;
            auto rectEq = [](const DisplayConfigRect& r, const DisplayConfigRect& s) {
                return r.left == s.left && r.top == s.top && r.right == s.right && r.bottom == s.bottom;
            };
            return x.PathSourceSize.x == y.PathSourceSize.x && x.PathSourceSize.y == y.PathSourceSize.y &&
                   rectEq(x.DesktopImageRegion, y.DesktopImageRegion) && rectEq(x.DesktopImageClip, y.DesktopImageClip);
        }
        default:
            return false;
    }
}

bool sameLuid(DisplayConfigLuid a, DisplayConfigLuid b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }
bool sameSource(const DisplayConfigPath& a, const DisplayConfigPath& b) {
    return a.sourceInfo.id == b.sourceInfo.id && sameLuid(a.sourceInfo.adapterId, b.sourceInfo.adapterId);
}
bool sameTarget(const DisplayConfigPath& a, const DisplayConfigPath& b) {
    return a.targetInfo.id == b.targetInfo.id && sameLuid(a.targetInfo.adapterId, b.targetInfo.adapterId);
}
bool samePathIdentity(const DisplayConfigPath& a, const DisplayConfigPath& b) { return sameSource(a, b) && sameTarget(a, b); }

CcdPathAttributes ccdPathAttributes(const DisplayConfigPath& p) {
    const auto& t = p.targetInfo;
    return CcdPathAttributes{{pathVirtual(p) ? lowHalf(p.sourceInfo.modeInfoIdx) : kNoHalf,
                              static_cast<std::uint32_t>(t.scanLineOrdering), t.refreshRate.Denominator,
                              t.refreshRate.Numerator, static_cast<std::uint32_t>(t.scaling),
                              static_cast<std::uint32_t>(t.rotation), static_cast<std::uint32_t>(t.outputTechnology),
                              static_cast<std::uint32_t>(t.targetAvailable), t.statusFlags, p.sourceInfo.statusFlags,
                              p.flags}};
}

bool sameAdapter(const NativeDisplayTarget& a, const NativeDisplayTarget& b) {
    return a.adapterLow == b.adapterLow && a.adapterHigh == b.adapterHigh;
}

std::optional<CcdRect> sourceModeRect(const DisplayConfigSourceMode& m) {
    if (m.width == 0 || m.height == 0) return std::nullopt;
    const std::int64_t right = std::int64_t{m.position.x} + m.width, bottom = std::int64_t{m.position.y} + m.height;
    if (right > kInt32Max || bottom > kInt32Max) return std::nullopt;
    return CcdRect{m.position.x, m.position.y, static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom)};
}

bool pathEndsAtTarget(const DisplayConfigPath& path, std::span<const NativeDisplayTarget> targets) {
    for (const NativeDisplayTarget& t : targets)
        if (path.targetInfo.adapterId.LowPart == t.adapterLow && path.targetInfo.adapterId.HighPart == t.adapterHigh &&
            path.targetInfo.id == t.target)
            return true;
    return false;
}

namespace {

bool endsAt(const DisplayConfigPath& p, const NativeDisplayTarget& t) {
    return pathEndsAtTarget(p, std::span<const NativeDisplayTarget>(&t, 1));
}

bool overlaps(const CcdRect& a, const CcdRect& b) {
    return std::max(a.left, b.left) < std::min(a.right, b.right) && std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

}  // namespace

std::vector<OwnedDisplay> ownedDisplayList(std::span<const NativeDisplayTarget> targets,
                                           std::span<const DisplayConfigPath> paths,
                                           std::span<const DisplayConfigMode> modes, const SourceNameLookup& sourceName) {
    if (targets.empty() || targets.size() > 2 || paths.size() > 64 || modes.size() > 256) topologyMismatch();
    NativeCcdData data{{paths.begin(), paths.end()}, {modes.begin(), modes.end()}};
    unpackVirtualModeIndices(data.paths, data.modes);
    auto sourceRect = [&](const DisplayConfigPath& p) -> std::optional<CcdRect> {
        const std::uint32_t i = sourceModeIndex(p);
        if (i >= data.modes.size() ||
            !modeBelongsTo(data.modes[i], kModeSource, p.sourceInfo.adapterId, p.sourceInfo.id))
            topologyMismatch();
        return sourceModeRect(data.modes[i].sourceMode);
    };
    std::vector<OwnedDisplay> out;
    std::vector<CcdRect> rects;
    for (const NativeDisplayTarget& t : targets) {
        std::optional<OwnedDisplay> entry;
        int matched = 0;
        for (const DisplayConfigPath& p : data.paths) {
            if (!pathActive(p) || p.targetInfo.targetAvailable == 0 || !endsAt(p, t)) continue;
            const auto rect = sourceRect(p);
            const auto& mode = data.modes[sourceModeIndex(p)].sourceMode;
            if (mode.width != t.width || mode.height != t.height || !rect) topologyMismatch();
            ++matched;
            entry = OwnedDisplay{t.id, sourceName(p), rect->left, rect->top, mode.width, mode.height,
                                 rect->left == 0 && rect->top == 0};
        }
        if (matched != 1) topologyMismatch();
        if (entry->displayDeviceName.size() < 11 || entry->displayDeviceName.rfind("\\\\.\\DISPLAY", 0) != 0)
            topologyMismatch();
        const CcdRect rect{entry->left, entry->top, static_cast<std::int32_t>(entry->left + std::int64_t{entry->width}),
                           static_cast<std::int32_t>(entry->top + std::int64_t{entry->height})};
        for (std::size_t k = 0; k < out.size(); ++k)
            if (out[k].id == entry->id || out[k].displayDeviceName == entry->displayDeviceName || overlaps(rects[k], rect))
                topologyMismatch();
        out.push_back(*entry);
        rects.push_back(rect);
    }
    for (const DisplayConfigPath& p : data.paths) {
        if (!pathActive(p) || pathEndsAtTarget(p, targets)) continue;
        const auto rect = sourceRect(p);
        if (!rect) topologyMismatch();
        for (const CcdRect& r : rects)
            if (overlaps(r, *rect)) topologyMismatch();
    }
    return out;
}

}  // namespace host
