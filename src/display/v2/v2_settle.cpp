/*
 * Judges display topology snapshots against the layout a session asked for and polls until one
 * passes. The validators check owned paths for size, place and count, then test them for overlap
 * with other active paths; a broken rule is thrown as a code and turned into false plus a reason.
 * The settle predicates run a validator first and only then compare the displays the session does
 * not own, as sorted lists. They can serve as the test that waitForTopology repeats, with the
 * outcome gathered in a DisplayV2Settle that outlives the single attempts.
 */
#include "display/v2/v2_settle.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "display/topology/ccd/ccd_snapshot.h"

namespace host {
namespace {

// Largest right or bottom edge accepted. Edges are summed in 64 bits, so a position near this
// limit plus a width is caught instead of wrapping to a negative number.
constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();

// A failed layout rule; its text is the reason code.
struct LayoutRejected {
    // Points at a string literal, so nothing is owned; judged copies the text into the caller's
    // reason.
    const char* code;
};

// Right and bottom are exclusive: a 1920 wide source at x 0 has right 1920. The source key lets
// the overlap check recognise paths that show this same source.
struct OwnedRect {
    std::int64_t left, top, right, bottom;
    DisplayV2Key source;
};

bool endsAt(const DisplayConfigPath& p, const DisplayV2Key& key) { return targetKeyOf(p) == key; }

bool endsAtAnyTarget(const DisplayConfigPath& p, std::span<const NativeDisplayTarget> targets) {
    return std::any_of(targets.begin(), targets.end(),
                       [&](const NativeDisplayTarget& t) { return endsAt(p, targetKeyOf(t)); });
}

// The path's source rectangle; a missing mode, a zero size or an overflow is a bad mode.
OwnedRect rectOf(const NativeCcdData& snapshot, const DisplayConfigPath& p) {
    const DisplayConfigSourceMode& m = ccdSourceMode(snapshot, p);
    const std::int64_t x = m.position.x, y = m.position.y;
    if (m.width == 0 || m.height == 0 || x + m.width > kMax || y + m.height > kMax)
        throw LayoutRejected{"display_v2_mode_invalid"};
    return {x, y, x + m.width, y + m.height, sourceKeyOf(p)};
}

// Compares each owned rectangle with the other active paths, owned or not. A path of an unowned
// display with a bad mode therefore fails the whole layout too, because rectOf throws for it.
void checkOverlaps(const NativeCcdData& snapshot, const std::vector<OwnedRect>& owned) {
    for (const OwnedRect& r : owned)
        for (const DisplayConfigPath& p : snapshot.paths) {
            // Paths fed by the same source share one rectangle, so without this skip an owned path
            // would overlap itself or its clone.
            if (!pathActive(p) || sourceKeyOf(p) == r.source) continue;
            const OwnedRect o = rectOf(snapshot, p);
            // Strict comparison lets edges touch: 0..1920 beside 1920..3200 gives 1920 < 1920,
            // which is no overlap.
            if (std::max(o.left, r.left) < std::min(o.right, r.right) &&
                std::max(o.top, r.top) < std::min(o.bottom, r.bottom))
                throw LayoutRejected{"display_v2_overlap"};
        }
}

// Checks one owned path against its expected size and place and records its rectangle.
void checkOwnedPath(const NativeCcdData& snapshot, const DisplayConfigPath& p, const std::string& id,
                    std::uint32_t width, std::uint32_t height, std::int64_t x, std::int64_t y,
                    std::vector<OwnedRect>& rects) {
    const DisplayConfigSourceMode& m = ccdSourceMode(snapshot, p);
    if (m.width != width || m.height != height) throw LayoutRejected{"display_v2_owned_size_mismatch"};
    // The id only selects the reason code; the expected place always comes from x and y.
    if (m.position.x != x || m.position.y != y)
        throw LayoutRejected{id == "0" ? "display_v2_owned_not_primary" : "display_v2_owned_not_placed"};
    rects.push_back(rectOf(snapshot, p));
}

// Runs the rules and turns a throw into false plus a reason. Other standard exceptions, such as
// one from a mode lookup, are reported as a bad mode, so a validator's caller sees a plain false
// for them.
bool judged(std::string& reason, const std::function<void()>& rules) {
    try {
        rules();
        reason.clear();
        return true;
    } catch (const LayoutRejected& r) {
        reason = r.code;
    } catch (const std::exception&) {
        reason = "display_v2_mode_invalid";
    }
    return false;
}

// Compares rates as fractions by cross-multiplying, so 60/1 equals 60000/1000 (60 * 1000 == 60000
// * 1). The 64-bit products cannot overflow. With a zero denominator on either side the raw pairs
// must match, otherwise 0/0 would equal every rate.
bool sameRefresh(const UnownedDisplayMode& a, const UnownedDisplayMode& b) {
    if (a.refreshDenominator != 0 && b.refreshDenominator != 0)
        return std::uint64_t{a.refreshNumerator} * b.refreshDenominator ==
               std::uint64_t{b.refreshNumerator} * a.refreshDenominator;
    return a.refreshNumerator == b.refreshNumerator && a.refreshDenominator == b.refreshDenominator;
}

}  // namespace

bool waitForTopology(const DisplayV2Poll& poll, std::uint64_t deadlineMs,
                     const std::function<bool(const NativeCcdData&)>& predicate) {
    for (;;) {
        try {
            // The query and the predicate share one try block, so an exception from either leads
            // to another attempt while time remains.
            if (predicate(poll.queryCcd())) return true;
        } catch (...) {
        }
        // The deadline is read after the test, not before it. A wait that runs past the deadline
        // is thus still followed by one last test, and the call can end up to one wait step late.
        if (poll.nowMs() >= deadlineMs) return false;
        if (poll.waitStep)
            poll.waitStep();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Expects the active targets in one row from the origin, in the order of sortedTargetsById, each
// starting where the previous one ends. Widths 1920 and 1280 must stand at x 0 and 1920, both at y
// 0.
bool validateDisplayV2Layout(const NativeCcdData& snapshot, std::span<const NativeDisplayTarget> active,
                             std::span<const NativeDisplayTarget> allOwned, std::string& reason) {
    return judged(reason, [&] {
        std::vector<OwnedRect> rects;
        std::int64_t x = 0;
        for (const NativeDisplayTarget& t : sortedTargetsById(active)) {
            int count = 0;
            for (const DisplayConfigPath& p : snapshot.paths) {
                if (!pathActive(p) || !endsAt(p, targetKeyOf(t))) continue;
                checkOwnedPath(snapshot, p, t.id, t.width, t.height, x, 0, rects);
                ++count;
            }
            // Zero means the target is not active; two or more means several active paths end at
            // it, which is refused with the same code.
            if (count != 1) throw LayoutRejected{"display_v2_owned_inactive"};
            x += t.width;
        }
        // An owned monitor outside the active set must have left the topology before the layout
        // counts as reached.
        for (const DisplayConfigPath& p : snapshot.paths)
            if (pathActive(p) && endsAtAnyTarget(p, allOwned) && !endsAtAnyTarget(p, active))
                throw LayoutRejected{"display_v2_owned_departure_pending"};
        checkOverlaps(snapshot, rects);
    });
}

// Unlike the row check, each output brings its own place and size; the target matched by id only
// supplies the key that finds its path.
bool validateOwnedOutputLayout(const NativeCcdData& snapshot, std::span<const DisplayV2Output> outputs,
                               std::span<const NativeDisplayTarget> targets,
                               std::span<const NativeDisplayTarget> allOwned,
                               const std::optional<DisplayV2Console>& console, std::string& reason) {
    return judged(reason, [&] {
        std::vector<OwnedRect> rects;
        std::vector<NativeDisplayTarget> used;
        for (const DisplayV2Output& o : outputs) {
            const auto t = std::find_if(targets.begin(), targets.end(),
                                        [&](const NativeDisplayTarget& n) { return n.id == o.id; });
            if (t == targets.end()) throw LayoutRejected{"display_v2_owned_missing"};
            used.push_back(*t);
            int count = 0;
            for (const DisplayConfigPath& p : snapshot.paths) {
                if (!pathActive(p) || !endsAt(p, targetKeyOf(*t))) continue;
                checkOwnedPath(snapshot, p, o.id, o.width, o.height, o.x, o.y, rects);
                ++count;
            }
            if (count != 1) throw LayoutRejected{"display_v2_owned_inactive"};
        }
        for (const DisplayConfigPath& p : snapshot.paths) {
            // Paths of the requested outputs were checked above. Of the rest, the console is
            // tested before the owned monitors, so a target that is both reports the console code.
            if (!pathActive(p) || endsAtAnyTarget(p, used)) continue;
            if (console && endsAt(p, targetKeyOf(*console))) throw LayoutRejected{"display_v2_console_active"};
            if (endsAtAnyTarget(p, allOwned)) throw LayoutRejected{"display_v2_owned_departure_pending"};
        }
        checkOverlaps(snapshot, rects);
    });
}

// Checks a single owned monitor at the origin. Other owned monitors that are still active are not
// refused for that, only when they overlap it.
bool validatePrimaryOwnedLayout(const NativeCcdData& snapshot, const NativeDisplayTarget& target,
                                const std::optional<DisplayV2Console>& console, std::string& reason) {
    return judged(reason, [&] {
        std::vector<OwnedRect> rects;
        for (const DisplayConfigPath& p : snapshot.paths) {
            if (!pathActive(p)) continue;
            if (console && endsAt(p, targetKeyOf(*console))) throw LayoutRejected{"display_v2_console_active"};
            if (endsAt(p, targetKeyOf(target))) checkOwnedPath(snapshot, p, "0", target.width, target.height, 0, 0, rects);
        }
        // checkOwnedPath either adds a rectangle or throws, so the size of rects is the number of
        // active paths ending at the target.
        if (rects.size() != 1) throw LayoutRejected{"display_v2_owned_inactive"};
        checkOverlaps(snapshot, rects);
    });
}

// Only the listed targets are looked at: further active displays do not matter, and an empty list
// matches any snapshot.
bool activeTargetsMatch(const NativeCcdData& snapshot, std::span<const RestoreLayoutEntry> entries) {
    for (const RestoreLayoutEntry& e : entries) {
        const DisplayV2Key key{e.adapter.HighPart, e.adapter.LowPart, e.target};
        const auto p = std::find_if(snapshot.paths.begin(), snapshot.paths.end(),
                                    [&](const DisplayConfigPath& q) { return pathActive(q) && endsAt(q, key); });
        if (p == snapshot.paths.end()) return false;
        if (!e.checkSize) continue;
        const DisplayConfigSourceMode& m = ccdSourceMode(snapshot, *p);
        // A size check with a zero width or height can never match, even if the mode itself reads
        // zero.
        if (e.width == 0 || e.height == 0 || m.width != e.width || m.height != e.height) return false;
    }
    return true;
}

std::vector<UnownedDisplayMode> unownedDisplayModes(const NativeCcdData& snapshot,
                                                    std::span<const NativeDisplayTarget> owned,
                                                    const std::optional<DisplayV2Console>& console,
                                                    const DisplayV2AdapterFilter& filter) {
    std::vector<UnownedDisplayMode> out;
    for (const DisplayConfigPath& p : snapshot.paths) {
        if (!pathActive(p) || endsAtAnyTarget(p, owned)) continue;
        if (console && endsAt(p, targetKeyOf(*console))) continue;
        // The filter names adapters to leave out; an empty filter leaves out none.
        if (filter && filter(p.targetInfo.adapterId)) continue;
        const DisplayConfigSourceMode& m = ccdSourceMode(snapshot, p);
        out.push_back({p.targetInfo.adapterId.HighPart, p.targetInfo.adapterId.LowPart, p.targetInfo.id, m.width,
                       m.height, p.targetInfo.refreshRate.Numerator, p.targetInfo.refreshRate.Denominator,
                       p.targetInfo.rotation, m.pixelFormat});
    }
    // Path order may differ between two snapshots. Sorting by identity lets foreignDisplayChange
    // compare the lists index by index.
    std::stable_sort(out.begin(), out.end(), [](const UnownedDisplayMode& a, const UnownedDisplayMode& b) {
        return DisplayV2Key{a.adapterHigh, a.adapterLow, a.target} < DisplayV2Key{b.adapterHigh, b.adapterLow, b.target};
    });
    return out;
}

bool sameDisplayMode(const UnownedDisplayMode& a, const UnownedDisplayMode& b) {
    return a.adapterHigh == b.adapterHigh && a.adapterLow == b.adapterLow && a.target == b.target &&
           a.width == b.width && a.height == b.height && a.rotation == b.rotation && a.pixelFormat == b.pixelFormat &&
           sameRefresh(a, b);
}

bool sameDisplayModes(std::span<const UnownedDisplayMode> a, std::span<const UnownedDisplayMode> b) {
    return foreignDisplayChange(a, b) == 0;
}

// Both lists must be in the order unownedDisplayModes gives, or equal sets would report an
// identity change. Within a pair the refresh rate is tested last, so a display that changed both
// rotation and rate yields 5, not 4.
std::uint32_t foreignDisplayChange(std::span<const UnownedDisplayMode> a, std::span<const UnownedDisplayMode> b) {
    // Also guards the loop, which indexes b by the length of a.
    if (a.size() != b.size()) return 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto &x = a[i], &y = b[i];
        if (x.adapterHigh != y.adapterHigh || x.adapterLow != y.adapterLow || x.target != y.target) return 2;
        if (x.width != y.width || x.height != y.height) return 3;
        if (x.rotation != y.rotation) return 5;
        if (x.pixelFormat != y.pixelFormat) return 6;
        if (!sameRefresh(x, y)) return 4;
    }
    return 0;
}

// A failed layout leaves settled and last as they were and sets only the reason. When the layout
// passes but the other displays differ, the reason is empty and the snapshot goes to last.
bool countLayoutSettled(const NativeCcdData& snapshot, std::span<const NativeDisplayTarget> active,
                        std::span<const NativeDisplayTarget> unionTargets,
                        std::span<const UnownedDisplayMode> expected, DisplayV2Settle& out) {
    if (!validateDisplayV2Layout(snapshot, active, unionTargets, out.reason)) return false;
    // No console and no filter are excluded here, so expected has to be collected the same way;
    // otherwise the counts differ and the layout never settles.
    const auto now = unownedDisplayModes(snapshot, unionTargets, std::nullopt, {});
    const bool same = sameDisplayModes(expected, now);
    (same ? out.settled : out.last) = snapshot;
    return same;
}

bool resizeTopologySettled(const NativeCcdData& snapshot, const NativeDisplayTarget& target,
                           const NativeCcdData& baseline, std::span<const NativeDisplayTarget> unionTargets,
                           const std::optional<DisplayV2Console>& console, const DisplayV2AdapterFilter& filter,
                           DisplayV2Settle& out) {
    if (!validatePrimaryOwnedLayout(snapshot, target, console, out.reason)) return false;
    // Both snapshots go through the same exclusions, so only real changes count. An owned monitor
    // missing from unionTargets would be taken for a foreign display.
    const bool same = sameDisplayModes(unownedDisplayModes(snapshot, unionTargets, console, filter),
                                       unownedDisplayModes(baseline, unionTargets, console, filter));
    (same ? out.settled : out.last) = snapshot;
    return same;
}

bool outputsTopologySettled(const NativeCcdData& snapshot, std::span<const DisplayV2Output> outputs,
                            std::span<const NativeDisplayTarget> matched,
                            std::span<const NativeDisplayTarget> unionTargets, const NativeCcdData& baseline,
                            const std::optional<DisplayV2Console>& console, const DisplayV2AdapterFilter& filter,
                            DisplayV2Settle& out) {
    // The union serves twice: here it finds owned monitors that should have left, and below it
    // keeps owned monitors out of the comparison with the baseline.
    if (!validateOwnedOutputLayout(snapshot, outputs, matched, unionTargets, console, out.reason)) return false;
    const bool same = sameDisplayModes(unownedDisplayModes(snapshot, unionTargets, console, filter),
                                       unownedDisplayModes(baseline, unionTargets, console, filter));
    (same ? out.settled : out.last) = snapshot;
    return same;
}

}  // namespace host
