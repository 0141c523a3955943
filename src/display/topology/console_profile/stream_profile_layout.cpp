#include "display/topology/console_profile/stream_profile_layout.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/topology/path_fingerprints.h"
#include "display/topology/topology_plan.h"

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

namespace {

bool atOrigin(const NativeCcdData& data, const DisplayConfigPath& p) {
    const DisplayConfigSourceMode& mode = ccdSourceMode(data, p);
    return mode.position.x == 0 && mode.position.y == 0;
}

const DisplayConfigPath* originPath(const StreamProfileLayout& profile) {
    for (const DisplayConfigPath& p : profile.topology.paths)
        if (atOrigin(profile.topology, p)) return &p;
    return nullptr;
}

// The stored origin monitor drove none of the stored owned targets.
bool originalPrimaryForeign(const StreamProfileLayout& profile) {
    const DisplayConfigPath* origin = originPath(profile);
    if (origin == nullptr) return false;
    for (const NativeDisplayTarget& t : profile.targets)
        if (endsAt(*origin, t)) return false;
    return true;
}

bool endsAtAny(const DisplayConfigPath& p, std::span<const NativeDisplayTarget> targets) {
    for (const NativeDisplayTarget& t : targets)
        if (endsAt(p, t)) return true;
    return false;
}

// The candidate is a faithful restore: valid, the original primary at the origin, the stored
// foreign paths exactly.
NativeCcdData checkedRestore(const StreamProfileLayout& profile, const NativeCcdData& candidate,
                             std::span<const NativeDisplayTarget> targets) {
    NativeCcdData valid = validateStreamProfileTopology(candidate, targets);
    require(originalPrimaryRestored(profile, valid, targets), "native_stream_profile_original_primary_changed");
    require(foreignPathFingerprints(valid, targets) == foreignPathFingerprints(profile.topology, profile.targets),
            "native_stream_profile_foreign_changed");
    return valid;
}

// The owned monitors placed against the block of foreign monitors: right, left, below, above.
NativeCcdData fallbackPlacement(const StreamProfileLayout& profile, const NativeCcdData& shifted,
                                std::span<const NativeDisplayTarget> targets) {
    constexpr const char* kUnavailable = "native_stream_profile_restore_layout_unavailable";
    Rect owned{kI32Max * 4, kI32Max * 4, kI32Min * 4, kI32Min * 4};
    Rect foreign = owned;
    bool anyForeign = false;
    for (const DisplayConfigPath& p : shifted.paths) {
        const DisplayConfigSourceMode& mode = ccdSourceMode(shifted, p);
        const Rect r{mode.position.x, mode.position.y, std::int64_t{mode.position.x} + mode.width,
                     std::int64_t{mode.position.y} + mode.height};
        Rect& box = endsAtAny(p, targets) ? owned : foreign;
        if (!endsAtAny(p, targets)) anyForeign = true;
        box = Rect{std::min(box.left, r.left), std::min(box.top, r.top), std::max(box.right, r.right),
                   std::max(box.bottom, r.bottom)};
    }
    require(anyForeign, kUnavailable);
    const std::pair<std::int64_t, std::int64_t> offsets[] = {{foreign.right - owned.left, 0},
                                                             {foreign.left - owned.right, 0},
                                                             {0, foreign.bottom - owned.top},
                                                             {0, foreign.top - owned.bottom}};
    for (const auto& [dx, dy] : offsets) {
        try {
            NativeCcdData copy = shifted;
            std::set<std::uint32_t> moved;
            for (const DisplayConfigPath& p : copy.paths) {
                if (!endsAtAny(p, targets)) continue;
                ccdSourceMode(copy, p);
                if (!moved.insert(sourceModeIndex(p)).second) continue;
                DisplayConfigSourceMode& mode = copy.modes[sourceModeIndex(p)].sourceMode;
                const std::int64_t x = mode.position.x + dx;
                const std::int64_t y = mode.position.y + dy;
                if (x < kI32Min || y < kI32Min || x + mode.width > kI32Max || y + mode.height > kI32Max)
                    throw std::runtime_error("native_stream_profile_bounds");
                mode.position = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
            }
            return checkedRestore(profile, copy, targets);
        } catch (const std::exception&) {
        }
    }
    throw std::runtime_error(kUnavailable);
}

}  // namespace

bool originalPrimaryRestored(const StreamProfileLayout& profile, const NativeCcdData& snapshot,
                             std::span<const NativeDisplayTarget> targets) {
    const DisplayConfigPath* origin = originPath(profile);
    if (origin == nullptr) return false;
    const NativeDisplayTarget* owned = nullptr;
    for (const NativeDisplayTarget& t : profile.targets)
        if (endsAt(*origin, t)) owned = &t;
    const NativeDisplayTarget* now = nullptr;
    if (owned != nullptr) {
        for (const NativeDisplayTarget& t : targets)
            if (t.id == owned->id) now = &t;
        if (now == nullptr) return false;
    }
    for (const DisplayConfigPath& p : snapshot.paths) {
        const bool same = now != nullptr ? endsAt(p, *now) : (sameTarget(p, *origin) && sameSource(p, *origin));
        if (same) return atOrigin(snapshot, p);
    }
    return false;
}

NativeCcdData reinsertSuppressedConsole(const StreamProfileLayout& profile, const NativeCcdData& current,
                                        const NativeCcdData& candidate) {
    require(profile.suppressedConsole.has_value(), "native_stream_console_selection_invalid");
    const DisplayV2Console& console = *profile.suppressedConsole;
    std::size_t n = profile.topology.paths.size();
    for (std::size_t i = 0; i < profile.topology.paths.size() && n == profile.topology.paths.size(); ++i)
        if (pathIsConsole(profile.topology.paths[i], console)) n = i;
    require(n < profile.topology.paths.size(), "native_stream_console_selection_invalid");
    const DisplayConfigPath& stored = profile.topology.paths[n];

    std::size_t available = 0;
    for (const DisplayConfigPath& p : current.paths)
        if (pathIsConsole(p, console) && p.targetInfo.targetAvailable != 0) ++available;
    require(available == 1, "native_stream_console_unavailable");
    for (const DisplayConfigPath& p : candidate.paths) {
        require(sourceKey(p) != sourceKey(stored) &&
                    !(sameLuid(p.targetInfo.adapterId, stored.targetInfo.adapterId) && p.targetInfo.id == stored.targetInfo.id),
                "native_stream_console_source_reused");
    }

    NativeCcdData copy = candidate;
    std::map<std::uint32_t, std::uint32_t> imported;
    const auto import = [&](std::uint32_t index, std::uint32_t kind) {
        const DisplayConfigMode& mode = ccdModeAt(profile.topology, index, kind);
        const auto [at, fresh] = imported.try_emplace(index, static_cast<std::uint32_t>(copy.modes.size()));
        if (fresh) copy.modes.push_back(mode);
        return at->second;
    };
    DisplayConfigPath path = stored;
    const std::uint32_t source = import(sourceModeIndex(stored), kModeSource);
    const std::uint32_t target = import(targetModeIndex(stored), kModeTarget);
    if (pathVirtual(stored)) {
        std::uint32_t image = stored.targetInfo.modeInfoIdx & 0xFFFF;
        if (image != kNoHalf) image = import(image, kModeDesktopImage);
        path.sourceInfo.modeInfoIdx = (source << 16) | (stored.sourceInfo.modeInfoIdx & 0xFFFF);
        path.targetInfo.modeInfoIdx = (target << 16) | image;
    } else {
        path.sourceInfo.modeInfoIdx = source;
        path.targetInfo.modeInfoIdx = target;
    }

    std::size_t lo = 0;
    std::size_t hi = copy.paths.size();
    for (std::size_t i = 0; i < profile.topology.paths.size(); ++i) {
        const DisplayConfigPath& other = profile.topology.paths[i];
        if (i == n || endsAtAny(other, profile.targets)) continue;
        std::size_t found = copy.paths.size();
        for (std::size_t j = 0; j < copy.paths.size() && found == copy.paths.size(); ++j)
            if (sameTarget(copy.paths[j], other) && sameSource(copy.paths[j], other)) found = j;
        require(found < copy.paths.size(), "native_stream_profile_foreign_changed");
        if (i < n) {
            lo = std::max(lo, found + 1);
        } else {
            hi = std::min(hi, found);
        }
    }
    require(hi >= lo, "native_stream_profile_foreign_changed");
    const std::size_t at = n < lo ? lo : (n > hi ? hi : n);
    copy.paths.insert(copy.paths.begin() + static_cast<std::ptrdiff_t>(at), path);
    return copy;
}

NativeCcdData restoredProfileTopology(const StreamProfileLayout& profile, const NativeCcdData& current,
                                      std::span<const NativeDisplayTarget> targets) {
    validateProfileCheckpoint(profile);
    const NativeCcdData now = validateStreamProfileTopology(current, targets);
    const std::vector<PathFingerprint> nowForeign = foreignPathFingerprints(now, targets);
    const std::vector<PathFingerprint> storedForeign = foreignPathFingerprints(profile.topology, profile.targets);
    // Already restored, with or without a console to bring back: restoring it again must not move
    // anything.
    if (storedForeign == nowForeign && originalPrimaryRestored(profile, now, targets)) return now;

    const DisplayConfigPath* firstOwned = nullptr;
    for (const DisplayConfigPath& p : profile.topology.paths) {
        if (endsAt(p, profile.targets.front())) {
            firstOwned = &p;
            break;
        }
    }
    require(firstOwned != nullptr);
    const DisplayConfigSourceMode& original = ccdSourceMode(profile.topology, *firstOwned);
    const std::int64_t x0 = original.position.x;
    const std::int64_t y0 = original.position.y;

    bool consoleOn = false;
    if (profile.suppressedConsole) {
        for (const DisplayConfigPath& p : now.paths) consoleOn = consoleOn || pathIsConsole(p, *profile.suppressedConsole);
        const std::vector<PathFingerprint> expected =
            consoleOn ? foreignPathFingerprints(NativeCcdData::shiftedCopy(profile.topology, -x0, -y0), profile.targets)
                      : foreignPathFingerprints(profile.layout, profile.targets);
        require(expected == nowForeign, "native_stream_profile_foreign_changed");
    } else {
        require(foreignPathFingerprints(profile.layout, profile.targets) == nowForeign, "native_stream_profile_foreign_changed");
    }

    const DisplayConfigPath* primary = nullptr;
    for (const DisplayConfigPath& p : now.paths) {
        if (endsAt(p, targets.front())) {
            primary = &p;
            break;
        }
    }
    require(primary != nullptr);
    require(atOrigin(now, *primary), "native_stream_profile_primary_changed");

    NativeCcdData restored = NativeCcdData::shiftedCopy(now, x0, y0);
    if (profile.suppressedConsole && !consoleOn) restored = reinsertSuppressedConsole(profile, current, restored);
    NativeCcdData valid;
    try {
        valid = validateStreamProfileTopology(restored, targets);
    } catch (const std::exception&) {
        if (!originalPrimaryForeign(profile)) throw;
        return fallbackPlacement(profile, restored, targets);
    }
    require(originalPrimaryRestored(profile, valid, targets), "native_stream_profile_original_primary_changed");
    require(foreignPathFingerprints(valid, targets) == storedForeign, "native_stream_profile_foreign_changed");
    return valid;
}

NativeTopologyPlan planWithSuppressedConsole(const NativeTopologyBaseline& baseline, const NativeCcdData& snapshot,
                                             std::span<const NativeDisplayTarget> targets,
                                             const NativeConsoleBinding& binding,
                                             std::span<const NativeOutputPlacement> exactLayout) {
    const std::optional<NativeConsoleBinding> console = canonicalStreamConsoleIdentity(binding);
    const auto changed = [](bool holds) { require(holds, "native_stream_console_profile_changed"); };
    changed(console.has_value());
    NativeCcdData withoutConsole = snapshot;
    withoutConsole.paths.clear();
    bool seen = false;
    for (const DisplayConfigPath& p : snapshot.paths) {
        const bool isConsole = pathActive(p) && sameLuid(p.targetInfo.adapterId, console->targetAdapter) &&
                               p.targetInfo.id == console->target;
        if (!isConsole) {
            withoutConsole.paths.push_back(p);
            continue;
        }
        changed(!seen && sameLuid(p.sourceInfo.adapterId, console->sourceAdapter) &&
                p.sourceInfo.id == console->source && p.targetInfo.targetAvailable != 0 &&
                !pathEndsAtTarget(p, targets));
        (void)ccdSourceMode(snapshot, p);
        (void)ccdTargetMode(snapshot, p);
        seen = true;
    }
    return planNativeTopology(baseline, withoutConsole, targets, exactLayout);
}

}  // namespace host
