#include "display/topology/console_profile/stream_profile_layout.h"

#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

#include "display/topology/ccd_snapshot.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/topology/path_fingerprints.h"

namespace host {
namespace {

constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();

void require(bool valid, const char* reason = "native_stream_profile_invalid") {
    if (!valid) throw std::runtime_error(reason);
}

using SourceKey = std::tuple<std::uint32_t, std::int32_t, std::uint32_t>;

SourceKey sourceKey(const DisplayConfigPath& p) {
    return {p.sourceInfo.adapterId.LowPart, p.sourceInfo.adapterId.HighPart, p.sourceInfo.id};
}

bool endsAt(const DisplayConfigPath& p, const NativeDisplayTarget& t) {
    return p.targetInfo.adapterId.LowPart == t.adapterLow && p.targetInfo.adapterId.HighPart == t.adapterHigh &&
           p.targetInfo.id == t.target;
}

struct Rect {
    std::int64_t left, top, right, bottom;
};

bool overlap(const Rect& a, const Rect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace

bool pathIsConsole(const DisplayConfigPath& p, const DisplayV2Console& console) {
    return sameLuid(p.sourceInfo.adapterId, console.sourceAdapter) && sameLuid(p.targetInfo.adapterId, console.targetAdapter) &&
           p.sourceInfo.id == console.source && p.targetInfo.id == console.target;
}

NativeCcdData validateStreamProfileTopology(const NativeCcdData& ccd, std::span<const NativeDisplayTarget> targets) {
    require(!ccd.paths.empty() && ccd.paths.size() <= 4096 && ccd.modes.size() <= 16384);
    require(!targets.empty() && targets.size() <= 2);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        require(targets[i].id == std::to_string(i) && validDisplaySize(targets[i].width, targets[i].height));
        for (std::size_t j = 0; j < i; ++j)
            require(!(sameAdapter(targets[i], targets[j]) && targets[i].target == targets[j].target));
    }
    NativeCcdData compact = compactActiveCcd(ccd);
    require(!compact.paths.empty() && compact.paths.size() <= 64 && compact.modes.size() <= 256);

    std::map<SourceKey, std::uint32_t> sourceModes;
    std::map<SourceKey, Rect> rects;
    std::set<SourceKey> origins, owned, foreign;
    std::vector<int> counted(targets.size(), 0);
    for (std::size_t i = 0; i < compact.paths.size(); ++i) {
        const DisplayConfigPath& p = compact.paths[i];
        require(p.targetInfo.targetAvailable != 0);
        for (std::size_t j = 0; j < i; ++j) require(!sameTarget(compact.paths[j], p));
        const DisplayConfigSourceMode& mode = ccdSourceMode(compact, p);
        ccdTargetMode(compact, p);
        require(mode.width != 0 && mode.height != 0 && std::int64_t{mode.position.x} + mode.width <= kI32Max &&
                std::int64_t{mode.position.y} + mode.height <= kI32Max);
        const SourceKey key = sourceKey(p);
        const auto [known, fresh] = sourceModes.try_emplace(key, sourceModeIndex(p));
        if (!fresh) require(ccdModeInfoEqual(compact.modes[known->second], compact.modes[sourceModeIndex(p)]));
        rects[key] = Rect{mode.position.x, mode.position.y, std::int64_t{mode.position.x} + mode.width,
                          std::int64_t{mode.position.y} + mode.height};
        if (mode.position.x == 0 && mode.position.y == 0) origins.insert(key);
        bool isOwned = false;
        for (std::size_t t = 0; t < targets.size(); ++t) {
            if (!endsAt(p, targets[t])) continue;
            isOwned = true;
            ++counted[t];
            require(p.sourceInfo.adapterId.LowPart == targets[t].adapterLow &&
                    p.sourceInfo.adapterId.HighPart == targets[t].adapterHigh && mode.width == targets[t].width &&
                    mode.height == targets[t].height && owned.insert(key).second);
        }
        if (!isOwned) foreign.insert(key);
    }
    require(origins.size() == 1);
    for (const int n : counted) require(n == 1);
    for (const SourceKey& key : owned) {
        require(foreign.count(key) == 0);
        for (const auto& [other, rect] : rects)
            if (other != key) require(!overlap(rects[key], rect));
    }
    foreignPathFingerprints(compact, {});
    return compact;
}

NativeCcdData NativeCcdData::shiftedCopy(const NativeCcdData& source, std::int64_t dx, std::int64_t dy) {
    constexpr std::int64_t kReach = 4294967295;
    require(dx >= -kReach && dx <= kReach && dy >= -kReach && dy <= kReach, "native_stream_profile_bounds");
    NativeCcdData copy = source;
    std::set<std::uint32_t> moved;
    for (const DisplayConfigPath& p : copy.paths) {
        require(pathActive(p));
        ccdSourceMode(copy, p);
        const std::uint32_t index = sourceModeIndex(p);
        if (!moved.insert(index).second) continue;
        DisplayConfigSourceMode& mode = copy.modes[index].sourceMode;
        const std::int64_t x = mode.position.x + dx;
        const std::int64_t y = mode.position.y + dy;
        require(mode.width != 0 && mode.height != 0 && x >= kI32Min && x <= kI32Max && y >= kI32Min && y <= kI32Max &&
                    x + mode.width <= kI32Max && y + mode.height <= kI32Max,
                "native_stream_profile_bounds");
        mode.position = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
    }
    return copy;
}

StreamProfileLayout streamProfileLayout(const NativeCcdData& ccd, std::span<const NativeDisplayTarget> targets) {
    StreamProfileLayout out;
    out.topology = validateStreamProfileTopology(ccd, targets);
    out.targets.assign(targets.begin(), targets.end());
    for (const DisplayConfigPath& p : out.topology.paths) {
        if (!endsAt(p, targets.front())) continue;
        const DisplayConfigSourceMode& origin = ccdSourceMode(out.topology, p);
        out.layout = validateStreamProfileTopology(
            NativeCcdData::shiftedCopy(out.topology, -std::int64_t{origin.position.x}, -std::int64_t{origin.position.y}),
            targets);
        return out;
    }
    throw std::runtime_error("native_stream_profile_invalid");
}

StreamProfileLayout streamProfileLayoutSuppressingConsole(const NativeCcdData& ccd,
                                                          std::span<const NativeDisplayTarget> targets,
                                                          const DisplayV2Console& console) {
    StreamProfileLayout out = streamProfileLayout(ccd, targets);
    constexpr const char* kSelection = "native_stream_console_selection_invalid";
    const DisplayConfigPath* path = nullptr;
    for (const DisplayConfigPath& p : out.topology.paths)
        if (pathIsConsole(p, console)) path = &p;
    require(path != nullptr, kSelection);
    for (const NativeDisplayTarget& t : targets) require(!endsAt(*path, t), kSelection);
    std::size_t sharing = 0;
    for (const DisplayConfigPath& p : out.topology.paths) sharing += sameSource(p, *path) ? 1 : 0;
    require(sharing == 1, kSelection);
    std::erase_if(out.layout.paths, [&](const DisplayConfigPath& p) { return pathIsConsole(p, console); });
    out.layout = validateStreamProfileTopology(out.layout, targets);
    out.suppressedConsole = console;
    return out;
}

void validateProfileCheckpoint(const StreamProfileLayout& profile) {
    for (const NativeCcdData* data : {&profile.topology, &profile.layout}) {
        require(data->paths.size() <= 64 && data->modes.size() <= 256);
        for (const DisplayConfigPath& p : data->paths) require(pathActive(p));
    }
    const StreamProfileLayout rebuilt =
        profile.suppressedConsole
            ? streamProfileLayoutSuppressingConsole(profile.topology, profile.targets, *profile.suppressedConsole)
            : streamProfileLayout(profile.topology, profile.targets);
    const NativeCcdData stored = validateStreamProfileTopology(profile.layout, profile.targets);
    require(foreignPathFingerprints(stored, {}) == foreignPathFingerprints(rebuilt.layout, {}),
            "native_stream_profile_checkpoint_mismatch");
}

NativeCcdData restoredProfileTopology(const StreamProfileLayout&, const NativeCcdData&, std::span<const NativeDisplayTarget>) {
    throw std::runtime_error("native_stream_profile_restore_unavailable");
}

}  // namespace host
