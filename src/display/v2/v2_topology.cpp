/*
 * Builds display topologies in which a session's owned monitors come first and the displays
 * recorded in a baseline are laid out beside them. A plan filters the baseline's active paths down
 * to the foreign ones, copies those with their modes into an empty result, picks a current path
 * for the owned targets, shifts the foreign part and then inserts the owned paths at the front.
 * One mode map and one set of used sources are shared by the steps of a plan. Foreign paths must
 * claim their sources before owned targets choose, and moveOrigin must run while the result holds
 * foreign paths only.
 */
#include "display/v2/v2_topology.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/readiness/display_readiness.h"

namespace host {
namespace {

// Kept in 64 bits so that a position plus a size can be compared with the limit without wrapping.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();

[[noreturn]] void fail(const char* code) { throw std::runtime_error(code); }

bool inInt32(std::int64_t v) { return v >= kInt32Min && v <= kInt32Max; }

// A virtual path packs two 16-bit values into one modeInfoIdx. On the source side the upper half
// is the source mode index; on the target side the upper half is the target mode and the lower
// half the desktop image mode.
std::uint32_t highHalf(std::uint32_t v) { return v >> 16; }
std::uint32_t lowHalf(std::uint32_t v) { return v & 0xFFFFu; }

// "No mode" has a different marker in each form: kNoHalf in the upper half for a virtual path,
// kNoIndex over the whole field otherwise.
bool hasSourceMode(const DisplayConfigPath& p) {
    return pathVirtual(p) ? highHalf(p.sourceInfo.modeInfoIdx) != kNoHalf : p.sourceInfo.modeInfoIdx != kNoIndex;
}

// An index has to stay below kNoHalf before it is shifted into a half, because kNoHalf itself
// reads as "no mode" and anything larger would spill into the other half.
std::uint32_t packed(std::uint32_t index) {
    if (index >= kNoHalf) fail("native_topology_mode_invalid");
    return index;
}

// Copies path into `into` with its modes through map; a relabelled source gets a fresh copy of
// its source mode carrying the new adapter and id.
void appendPathImpl(NativeCcdData& into, DisplayV2ModeMap& map, const NativeCcdData& from, DisplayConfigPath p,
                    bool freshSource) {
    if (!hasSourceMode(p)) fail("display_v2_mode_invalid");
    const std::uint32_t sourceIndex = sourceModeIndex(p);
    std::uint32_t s;
    if (freshSource) {
        // This branch does not go through addModeOnce, so it makes the same range and type checks
        // itself.
        if (sourceIndex >= from.modes.size() || from.modes[sourceIndex].infoType != kModeSource)
            fail("native_topology_mode_invalid");
        // The copy is not entered in the map. Another path that still uses the old source would
        // otherwise find this entry and receive a mode labelled with the wrong adapter and id.
        DisplayConfigMode copy = from.modes[sourceIndex];
        copy.id = p.sourceInfo.id;
        copy.adapterId = p.sourceInfo.adapterId;
        s = static_cast<std::uint32_t>(into.modes.size());
        into.modes.push_back(copy);
    } else {
        // Cloned paths that share a source mode in `from` go on sharing a single one in `into`.
        s = addModeOnce(into, map, from, sourceIndex, kModeSource);
    }
    if (pathVirtual(p)) {
        const std::uint32_t t = highHalf(p.targetInfo.modeInfoIdx);
        const std::uint32_t image = lowHalf(p.targetInfo.modeInfoIdx);
        // A missing target or image mode stays missing; only real indexes are translated to their
        // place in `into`.
        const std::uint32_t nt = t == kNoHalf ? kNoHalf : packed(addModeOnce(into, map, from, t, kModeTarget));
        const std::uint32_t ni =
            image == kNoHalf ? kNoHalf : packed(addModeOnce(into, map, from, image, kModeDesktopImage));
        // Only the upper half is renumbered and the lower half is carried over. With s = 2 the
        // upper half becomes 2, which is 0x00020000 before the old lower half is merged in.
        p.sourceInfo.modeInfoIdx = (packed(s) << 16) | lowHalf(p.sourceInfo.modeInfoIdx);
        p.targetInfo.modeInfoIdx = (nt << 16) | ni;
    } else {
        const std::uint32_t t = p.targetInfo.modeInfoIdx;
        p.sourceInfo.modeInfoIdx = s;
        p.targetInfo.modeInfoIdx = t == kNoIndex ? kNoIndex : addModeOnce(into, map, from, t, kModeTarget);
    }
    // The path goes in last, once its indexes refer to into.modes. If a check above throws, `into`
    // may already hold some of the copied modes, so the caller should discard it.
    into.paths.push_back(p);
}

// Compares adapter and target id only; the target's text id and size play no part.
bool endsAtAny(const DisplayConfigPath& p, std::span<const NativeDisplayTarget> targets) {
    const DisplayV2Key key = targetKeyOf(p);
    return std::any_of(targets.begin(), targets.end(), [&](const NativeDisplayTarget& t) { return targetKeyOf(t) == key; });
}

// Records the chosen source in `used`, so a second owned target cannot pick the same source and
// end up as a clone of the first. The returned reference points into `current`.
const DisplayConfigPath& ownedPathOrFail(const NativeCcdData& current, const NativeDisplayTarget& target,
                                         DisplayV2KeySet& used) {
    const auto i = findOwnedTargetPath(current, target, used);
    if (!i) fail("display_v2_owned_target_unavailable");
    used.insert(sourceKeyOf(current.paths[*i]));
    return current.paths[*i];
}

// Looks at the present topology, not the baseline. Without a console the answer is false.
bool consoleActiveIn(const NativeCcdData& current, const std::optional<DisplayV2Console>& console) {
    return console && hasActiveTarget(current, *console);
}

}  // namespace

// Source ids repeat between adapters, so the adapter is part of the key: source 0 of two adapters
// gives two different keys.
DisplayV2Key sourceKeyOf(const DisplayConfigPath& p) {
    return {p.sourceInfo.adapterId.HighPart, p.sourceInfo.adapterId.LowPart, p.sourceInfo.id};
}
DisplayV2Key targetKeyOf(const DisplayConfigPath& p) {
    return {p.targetInfo.adapterId.HighPart, p.targetInfo.adapterId.LowPart, p.targetInfo.id};
}
DisplayV2Key targetKeyOf(const NativeDisplayTarget& t) { return {t.adapterHigh, t.adapterLow, t.target}; }
DisplayV2Key targetKeyOf(const DisplayV2Console& c) {
    return {c.targetAdapter.HighPart, c.targetAdapter.LowPart, c.target};
}
bool containsSourceKey(const DisplayV2KeySet& set, const DisplayV2Key& key) { return set.count(key) != 0; }
bool containsPathKey(const DisplayV2KeySet& set, const DisplayV2Key& key) { return set.count(key) != 0; }

// Works on a copy and leaves the caller's order alone. The order is that of text, not of numbers:
// "10" comes before "2".
std::vector<NativeDisplayTarget> sortedTargetsById(std::span<const NativeDisplayTarget> targets) {
    std::vector<NativeDisplayTarget> out(targets.begin(), targets.end());
    // std::string's ordering is byte-wise with a proper prefix first.
    std::stable_sort(out.begin(), out.end(),
                     [](const NativeDisplayTarget& a, const NativeDisplayTarget& b) { return a.id < b.id; });
    return out;
}

// The sizes are limited before the sums, so the casts lose nothing and the additions cannot
// overflow 64 bits. The right and bottom edges may equal the 32-bit maximum but not pass it: x =
// 2147483000 with width 1000 ends at 2147484000 and is refused, since the limit is 2147483647.
bool rectFitsInt32(std::int64_t x, std::int64_t y, std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0 || !inInt32(x) || !inInt32(y)) return false;
    if (width > static_cast<std::uint64_t>(kInt32Max) || height > static_cast<std::uint64_t>(kInt32Max)) return false;
    return x + static_cast<std::int64_t>(width) <= kInt32Max && y + static_cast<std::int64_t>(height) <= kInt32Max;
}

// The map goes from indexes in `from` to indexes in `into`, so one map serves exactly one such
// pair. If `into` holds three modes, the first request for index 5 appends it and returns 3, and
// later requests return 3 without appending. The type is checked before the lookup, so a known
// index requested as another type still fails.
std::uint32_t addModeOnce(NativeCcdData& into, DisplayV2ModeMap& map, const NativeCcdData& from, std::uint32_t index,
                          std::uint32_t infoType) {
    if (index >= from.modes.size() || from.modes[index].infoType != infoType) fail("native_topology_mode_invalid");
    if (const auto it = map.find(index); it != map.end()) return it->second;
    const auto next = static_cast<std::uint32_t>(into.modes.size());
    into.modes.push_back(from.modes[index]);
    map.emplace(index, next);
    return next;
}

void appendPath(NativeCcdData& into, DisplayV2ModeMap& map, const NativeCcdData& from, const DisplayConfigPath& path) {
    appendPathImpl(into, map, from, path, false);
}

void appendPathWithSource(NativeCcdData& into, DisplayV2ModeMap& map, const NativeCcdData& from,
                          DisplayConfigPath path, const DisplayConfigPath& newSource) {
    // Has to be worked out before the two assignments below, after which both keys would be equal.
    const bool changed = sourceKeyOf(path) != sourceKeyOf(newSource);
    path.sourceInfo.adapterId = newSource.sourceInfo.adapterId;
    path.sourceInfo.id = newSource.sourceInfo.id;
    appendPathImpl(into, map, from, path, changed);
}

// Gives the path a newly made source mode and no target mode. Rotation, scaling, refresh rate and
// scan line ordering are set to fixed values, so nothing the picked path carried in those fields
// reaches the plan.
void addSourceModePath(NativeCcdData& into, DisplayConfigPath path, std::uint32_t width, std::uint32_t height,
                       std::int32_t x, std::int32_t y, bool atFront) {
    DisplayConfigMode mode;
    mode.infoType = kModeSource;
    mode.id = path.sourceInfo.id;
    mode.adapterId = path.sourceInfo.adapterId;
    mode.sourceMode = {width, height, 4, {x, y}};
    // This is the index the mode gets from the push_back further down, so no other mode may be
    // added in between.
    const auto index = static_cast<std::uint32_t>(into.modes.size());
    path.sourceInfo.modeInfoIdx = pathVirtual(path) ? (packed(index) << 16) | kNoHalf : index;
    path.targetInfo.modeInfoIdx = kNoIndex;
    path.flags = (path.flags | kPathActive) & ~kPathBoostRefresh;
    path.targetInfo.rotation = 1;
    path.targetInfo.scaling = 1;
    path.targetInfo.refreshRate = {60, 1};
    path.targetInfo.scanLineOrdering = 1;
    into.modes.push_back(mode);
    // Paths refer to modes by index and not to each other, so inserting at the front leaves the
    // existing references valid.
    if (atFront)
        into.paths.insert(into.paths.begin(), path);
    else
        into.paths.push_back(path);
}

// Modes are copied on demand, so those used only by skipped paths are left behind and the rest are
// renumbered from 0.
NativeCcdData activeCcdSubset(const NativeCcdData& ccd, const DisplayV2AdapterFilter& adapterFilter) {
    NativeCcdData out;
    DisplayV2ModeMap map;
    for (const DisplayConfigPath& p : ccd.paths) {
        if (!pathActive(p)) continue;
        // The filter returns true for adapters to leave out. An empty filter keeps every adapter
        // and must not be called, since an empty std::function throws.
        if (adapterFilter && adapterFilter(p.targetInfo.adapterId)) continue;
        appendPath(out, map, ccd, p);
    }
    return out;
}

NativeCcdData withoutModes(NativeCcdData ccd) {
    NativeCcdData out;
    out.paths = std::move(ccd.paths);
    // The result has no modes at all, so every index must be cleared or it would point past the
    // end of an empty list.
    for (DisplayConfigPath& p : out.paths) p.sourceInfo.modeInfoIdx = p.targetInfo.modeInfoIdx = kNoIndex;
    return out;
}

bool hasActiveTarget(const NativeCcdData& ccd, const DisplayV2Console& console) {
    const DisplayV2Key key = targetKeyOf(console);
    return std::any_of(ccd.paths.begin(), ccd.paths.end(),
                       [&](const DisplayConfigPath& p) { return pathActive(p) && targetKeyOf(p) == key; });
}

// Collects the sources that can still drive the same target as in `paths`: source and target must
// both match and the target must be available. Whether the path is active does not matter.
DisplayV2KeySet sourcesOfPaths(const NativeCcdData& ccd, std::span<const DisplayConfigPath> paths) {
    DisplayV2KeySet out;
    for (const DisplayConfigPath& q : paths)
        for (const DisplayConfigPath& p : ccd.paths)
            if (p.targetInfo.targetAvailable && sourceKeyOf(p) == sourceKeyOf(q) && targetKeyOf(p) == targetKeyOf(q))
                out.insert(sourceKeyOf(p));
    return out;
}

// Looks for a way to drive the path's target now. Its old source wins wherever it appears in the
// list; otherwise the first path whose source is in neither set is taken. The loop therefore runs
// on after finding a free one.
std::optional<std::size_t> findTargetPath(const NativeCcdData& ccd, const DisplayConfigPath& path,
                                          const DisplayV2KeySet& usedA, const DisplayV2KeySet* usedB) {
    std::optional<std::size_t> free;
    for (std::size_t i = 0; i < ccd.paths.size(); ++i) {
        const DisplayConfigPath& p = ccd.paths[i];
        if (!p.targetInfo.targetAvailable || targetKeyOf(p) != targetKeyOf(path)) continue;
        const DisplayV2Key source = sourceKeyOf(p);
        // The used sets are not consulted here, so cloned displays that shared one source can both
        // keep it.
        if (source == sourceKeyOf(path)) return i;
        if (!free && !containsSourceKey(usedA, source) && !(usedB && containsSourceKey(*usedB, source))) free = i;
    }
    return free;
}

std::optional<std::size_t> findOwnedTargetPath(const NativeCcdData& ccd, const NativeDisplayTarget& target,
                                               const DisplayV2KeySet& used) {
    std::optional<std::size_t> pick;
    const DisplayV2Key key = targetKeyOf(target);
    for (std::size_t i = 0; i < ccd.paths.size(); ++i) {
        const DisplayConfigPath& p = ccd.paths[i];
        if (targetKeyOf(p) != key || !p.targetInfo.targetAvailable) continue;
        // The source has to be on the owned target's own adapter, not merely lead to that target.
        if (p.sourceInfo.adapterId.LowPart != target.adapterLow || p.sourceInfo.adapterId.HighPart != target.adapterHigh)
            continue;
        if (containsSourceKey(used, sourceKeyOf(p))) continue;
        if (!pick) {
            pick = i;
            continue;
        }
        // An active pick is final. An inactive one gives way to any active path, or to an inactive
        // path with a smaller source key: inactive sources 2 and then 1 end with source 1.
        const DisplayConfigPath& chosen = ccd.paths[*pick];
        if (pathActive(chosen)) continue;
        if (pathActive(p) || sourceKeyOf(p) < sourceKeyOf(chosen)) pick = i;
    }
    return pick;
}

void moveOrigin(NativeCcdData& ccd, std::int64_t x, std::int64_t y) {
    // With no displays there is nothing to place, so even an x or y outside 32 bits is accepted
    // here.
    if (ccd.paths.empty()) return;
    if (!inInt32(x) || !inInt32(y)) fail("display_v2_layout_bounds");
    std::vector<std::uint32_t> indexes;
    for (const DisplayConfigPath& p : ccd.paths) {
        ccdSourceMode(ccd, p);
        const std::uint32_t i = sourceModeIndex(p);
        // Cloned paths share one source mode. Listing it twice would shift it twice.
        if (std::find(indexes.begin(), indexes.end(), i) == indexes.end()) indexes.push_back(i);
    }
    auto at = [&](std::uint32_t i) -> DisplayConfigSourceMode& { return ccd.modes[i].sourceMode; };
    // The anchor is the leftmost monitor, and the topmost of those if several tie; it is not the
    // corner of the bounding box. Monitors at (0, 0) and (1920, -200) moved to (1000, 0) land at
    // (1000, 0) and (2920, -200), so a monitor may lie above y.
    std::int64_t x0 = at(indexes.front()).position.x, y0 = at(indexes.front()).position.y;
    for (std::uint32_t i : indexes) {
        const auto& m = at(i);
        if (m.position.x < x0 || (m.position.x == x0 && m.position.y < y0)) x0 = m.position.x, y0 = m.position.y;
    }
    // Checks the whole rectangle before storing it, so the narrowing casts are exact. Modes placed
    // before a failing one keep their new position.
    auto place = [&](DisplayConfigSourceMode& m, std::int64_t nx, std::int64_t ny) {
        if (!rectFitsInt32(nx, ny, m.width, m.height)) fail("display_v2_layout_bounds");
        m.position = {static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny)};
    };
    for (std::uint32_t i : indexes) {
        auto& m = at(i);
        place(m, std::int64_t{m.position.x} + (x - x0), std::int64_t{m.position.y} + (y - y0));
    }
    std::stable_sort(indexes.begin(), indexes.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return at(a).position.x < at(b).position.x; });
    // Sweeps from left to right, which is why the modes were sorted first. `edge` is the furthest
    // right side so far, and a monitor starting beyond it is pulled back to it. With monitors 1920
    // wide at 1000 and another at 3500, the second moves to 2920. Stacked or overlapping monitors
    // keep their x.
    std::int64_t edge = x;
    for (std::uint32_t i : indexes) {
        auto& m = at(i);
        place(m, std::min<std::int64_t>(m.position.x, edge), m.position.y);
        edge = std::max(edge, std::int64_t{m.position.x} + m.width);
    }
}

void appendForeignPaths(NativeCcdData& into, DisplayV2ModeMap& map, const NativeCcdData& from,
                        std::span<const DisplayConfigPath> foreign, const NativeCcdData& current, DisplayV2KeySet& used,
                        const std::function<void(const DisplayConfigPath&)>& onAppended) {
    // Gathered before the loop so that a display needing a new source cannot take one that a later
    // foreign path still holds.
    const DisplayV2KeySet held = sourcesOfPaths(current, foreign);
    for (const DisplayConfigPath& q : foreign) {
        if (const auto i = findTargetPath(current, q, used, &held)) {
            const DisplayConfigPath& now = current.paths[*i];
            // The modes come from the recorded topology; the current path contributes only its
            // source adapter and id.
            appendPathWithSource(into, map, from, q, now);
            used.insert(sourceKeyOf(now));
            // The reference is good only during the callback, as the next append may reallocate
            // the paths.
            if (onAppended) onAppended(into.paths.back());
            continue;
        }
        // No usable source was found. If the target is still available the plan fails; if it is
        // gone, as after unplugging, the display is silently left out.
        const bool available = std::any_of(current.paths.begin(), current.paths.end(), [&](const DisplayConfigPath& p) {
            return p.targetInfo.targetAvailable && targetKeyOf(p) == targetKeyOf(q);
        });
        if (available) fail("display_v2_foreign_source_unavailable");
    }
}

NativeCcdData planOwnedCountTopology(const NativeCcdData& current, const NativeCcdData& baseline,
                                     std::span<const NativeDisplayTarget> targets,
                                     std::span<const NativeDisplayTarget> unionTargets) {
    const auto sorted = sortedTargetsById(targets);
    // Accepts exactly "0", or "0" and "1". Since the list is sorted, a lone "1" or a repeated "0"
    // is caught here too.
    if (sorted.empty() || sorted.size() > 2 || sorted[0].id != "0" || (sorted.size() == 2 && sorted[1].id != "1"))
        fail("display_v2_owned_target_unavailable");
    std::vector<DisplayConfigPath> foreign;
    for (const DisplayConfigPath& p : baseline.paths)
        if (pathActive(p) && !endsAtAny(p, unionTargets) && !endsAtAny(p, sorted)) foreign.push_back(p);
    NativeCcdData out;
    DisplayV2ModeMap map;
    DisplayV2KeySet used;
    appendForeignPaths(out, map, baseline, foreign, current, used);
    std::vector<DisplayConfigPath> owned;
    std::int64_t total = 0;
    for (const NativeDisplayTarget& t : sorted) {
        owned.push_back(ownedPathOrFail(current, t, used));
        // The owned monitors stand side by side, so their summed widths give the x where the
        // foreign displays begin: 1920 + 1280 = 3200.
        total += t.width;
    }
    moveOrigin(out, total, 0);
    // Each path is inserted at the front, so going backwards leaves output "0" first in the list.
    for (std::size_t n = sorted.size(); n-- > 0;) {
        const std::int32_t x = n == 0 ? 0 : static_cast<std::int32_t>(sorted[0].width);
        addSourceModePath(out, owned[n], sorted[n].width, sorted[n].height, x, 0, true);
    }
    return out;
}

NativeCcdData planOwnedOutputsTopology(const NativeCcdData& current, const NativeCcdData& baseline,
                                       std::span<const DisplayV2Output> outputs,
                                       std::span<const NativeDisplayTarget> matched,
                                       std::span<const NativeDisplayTarget> unionTargets,
                                       const std::optional<DisplayV2Console>& console, bool* consoleActive,
                                       const DisplayV2AdapterFilter& adapterFilter) {
    // Written before anything can throw, so the caller has the answer even when planning fails.
    if (consoleActive) *consoleActive = consoleActiveIn(current, console);
    std::vector<DisplayConfigPath> foreign;
    for (const DisplayConfigPath& p : baseline.paths) {
        if (!pathActive(p) || endsAtAny(p, unionTargets) || endsAtAny(p, matched)) continue;
        if (console && targetKeyOf(p) == targetKeyOf(*console)) continue;
        if (adapterFilter && adapterFilter(p.targetInfo.adapterId)) continue;
        foreign.push_back(p);
    }
    NativeCcdData out;
    DisplayV2ModeMap map;
    DisplayV2KeySet used;
    appendForeignPaths(out, map, baseline, foreign, current, used);
    std::vector<DisplayConfigPath> owned;
    std::int64_t edge = 0, edgeY = 0;
    bool first = true;
    for (const DisplayV2Output& o : outputs) {
        const auto t = std::find_if(matched.begin(), matched.end(), [&](const NativeDisplayTarget& m) {
            // The id alone is not enough: a target whose size differs from the requested output
            // counts as unavailable.
            return m.id == o.id && m.width == o.width && m.height == o.height;
        });
        if (t == matched.end()) fail("display_v2_owned_target_unavailable");
        owned.push_back(ownedPathOrFail(current, *t, used));
        const std::int64_t right = std::int64_t{o.x} + o.width;
        // Finds the output reaching furthest right, whose y the foreign displays then take. On a
        // tie the earlier output stays. `first` is needed because all right edges may be negative,
        // below the starting 0.
        if (first || right > edge) edge = right, edgeY = o.y;
        first = false;
    }
    moveOrigin(out, edge, edgeY);
    for (std::size_t n = outputs.size(); n-- > 0;)
        addSourceModePath(out, owned[n], outputs[n].width, outputs[n].height, outputs[n].x, outputs[n].y, true);
    return out;
}

NativeCcdData planOwnedResizeTopology(const NativeCcdData& current, const NativeCcdData& baseline,
                                      const NativeDisplayTarget& target,
                                      std::span<const NativeDisplayTarget> unionTargets,
                                      const std::optional<DisplayV2Console>& console, bool* consoleActive,
                                      const DisplayV2AdapterFilter& adapterFilter) {
    if (consoleActive) *consoleActive = consoleActiveIn(current, console);
    const auto sameId = std::find_if(unionTargets.begin(), unionTargets.end(),
                                     [&](const NativeDisplayTarget& u) { return u.id == target.id; });
    std::vector<DisplayConfigPath> foreign;
    for (const DisplayConfigPath& p : baseline.paths) {
        if (!pathActive(p)) continue;
        const DisplayV2Key key = targetKeyOf(p);
        if (key == targetKeyOf(target)) continue;
        // The same output id may have had a different target before the resize. Keeping that old
        // path would show the output twice. Other owned targets active in the baseline are kept
        // and treated like foreign displays.
        if (sameId != unionTargets.end() && key == targetKeyOf(*sameId)) continue;
        // The console's display is dropped unless it is itself one of the owned targets.
        if (console && key == targetKeyOf(*console) && !endsAtAny(p, unionTargets)) continue;
        if (adapterFilter && adapterFilter(p.targetInfo.adapterId)) continue;
        foreign.push_back(p);
    }
    NativeCcdData out;
    DisplayV2ModeMap map;
    DisplayV2KeySet used;
    appendForeignPaths(out, map, baseline, foreign, current, used);
    const DisplayConfigPath owned = ownedPathOrFail(current, target, used);
    moveOrigin(out, target.width, 0);
    addSourceModePath(out, owned, target.width, target.height, 0, 0, true);
    return out;
}

std::vector<DisplayV2Output> validatedTrackGroup(std::span<const DisplayV2Output> outputs) {
    if (outputs.empty() || outputs.size() > 2) fail("display_v2_group_invalid");
    std::vector<DisplayV2Output> sorted(outputs.begin(), outputs.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const DisplayV2Output& a, const DisplayV2Output& b) { return a.id < b.id; });
    if (sorted[0].id != "0" || (sorted.size() == 2 && sorted[1].id != "1")) fail("display_v2_group_invalid");
    // Copied out first, because the loop's first pass rewrites output "0" to (0, 0). An output
    // left of or above it gets negative coordinates, which are allowed.
    const std::int64_t x0 = sorted[0].x, y0 = sorted[0].y;
    for (DisplayV2Output& o : sorted) {
        const std::int64_t rx = o.x - x0, ry = o.y - y0;
        if (!validDisplaySize(o.width, o.height) || !rectFitsInt32(rx, ry, o.width, o.height))
            fail("display_v2_group_invalid");
        o.x = static_cast<std::int32_t>(rx);
        o.y = static_cast<std::int32_t>(ry);
    }
    if (sorted.size() == 2) {
        const auto &a = sorted[0], &b = sorted[1];
        if (!rectFitsInt32(a.x, a.y, a.width, a.height) || !rectFitsInt32(b.x, b.y, b.width, b.height))
            fail("display_v2_layout_bounds");
        // The overlap is the area between the larger left/top and the smaller right/bottom.
        // Touching edges are fine: with output "0" 1920 wide, a neighbour at x = 1920 gives left =
        // right and passes, while one at 1919 overlaps by a pixel and fails.
        const std::int64_t left = std::max(a.x, b.x), top = std::max(a.y, b.y);
        const std::int64_t right = std::min(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
        const std::int64_t bottom = std::min(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
        if (left < right && top < bottom) fail("display_v2_group_invalid");
    }
    return sorted;
}

// Compares ids only, in any order. Each output needs exactly one target with its id, so targets
// "0" and "0" do not match outputs "0" and "1".
bool trackIdsMatch(std::span<const NativeDisplayTarget> targets, std::span<const DisplayV2Output> outputs) {
    if (targets.size() != outputs.size()) return false;
    return std::all_of(outputs.begin(), outputs.end(), [&](const DisplayV2Output& o) {
        return std::count_if(targets.begin(), targets.end(), [&](const NativeDisplayTarget& t) { return t.id == o.id; }) ==
               1;
    });
}

}  // namespace host
