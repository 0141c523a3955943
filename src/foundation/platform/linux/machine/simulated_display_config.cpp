/*
 * Acts as the display configuration service of the simulated machine: it sizes, queries and sets a
 * table of paths and modes, and derives the desktop's monitor list from it. The state lives in the
 * SimulatedDisplays passed in: "ccd" is the topology on show, "pendingCcd" an accepted one that
 * later queries bring in, "departedCcd" the paths of outputs that have gone. While "ccd" is empty,
 * the topology is worked out afresh from the monitor entries. An apply builds a complete new table
 * and then stores it as current or pending, and the countdown to a pending one advances only in
 * queries. The fault counters steer errors, delays and unrequested changes along the way.
 */
#include "foundation/platform/linux/machine/simulated_display_config.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace host {
namespace {

bool sameLuidRaw(DisplayConfigLuid a, DisplayConfigLuid b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

// A target id is unique only within its adapter, so both are compared; targets 0 of two adapters
// are different outputs.
bool sameTargetRaw(const DisplayConfigPath& a, const DisplayConfigPath& b) {
    return a.targetInfo.id == b.targetInfo.id && sameLuidRaw(a.targetInfo.adapterId, b.targetInfo.adapterId);
}

bool sameSourceRaw(const DisplayConfigPath& a, const DisplayConfigPath& b) {
    return a.sourceInfo.id == b.sourceInfo.id && sameLuidRaw(a.sourceInfo.adapterId, b.sourceInfo.adapterId);
}

// Windows reports some active paths without the virtual-mode flag in the packed shape (mode
// index in the high half, 0xFFFF in the low half); the world keeps and accepts that quirk.
bool packedWord(std::uint32_t word) { return word != kNoIndex && (word & 0xFFFF) == kNoHalf; }

// Reads the mode index from either shape: 0x0002FFFF gives 2, and a plain 2 gives 2. An empty
// packed word gives 0xFFFF and an empty plain word kNoIndex, so callers must check the result
// against the size of the mode table rather than compare it with kNoIndex.
std::uint32_t sourceIndex(const DisplayConfigPath& p) {
    const std::uint32_t w = p.sourceInfo.modeInfoIdx;
    return (p.flags & kPathVirtualMode) || packedWord(w) ? w >> 16 : w;
}

// Unlike sourceIndex, an empty high half becomes kNoIndex here, so one comparison tells "no target
// mode given" in both shapes. simulatedSetDisplayConfig relies on that to tell a missing target
// mode from a wrong one.
std::uint32_t targetIndex(const DisplayConfigPath& p) {
    const std::uint32_t w = p.targetInfo.modeInfoIdx;
    if ((p.flags & kPathVirtualMode) || packedWord(w)) {
        const std::uint32_t half = w >> 16;
        return half == kNoHalf ? kNoIndex : half;
    }
    return w;
}

// Both words must be packed. An apply uses this to write the new path in the shape in which the
// world reported the old one.
bool reportedPacked(const DisplayConfigPath& p) {
    return (p.flags & kPathActive) && !(p.flags & kPathVirtualMode) && packedWord(p.sourceInfo.modeInfoIdx) &&
           packedWord(p.targetInfo.modeInfoIdx);
}

// Builds a target mode without blanking: total size equals active size, so the rates follow
// directly from the picture. 1920 x 1080 at 60/1 gives a horizontal rate of 64800/1 and a pixel
// rate of 124416000.
DisplayConfigMode targetModeFor(const DisplayConfigPath& p, std::uint32_t width, std::uint32_t height,
                                DisplayConfigRational rate) {
    DisplayConfigMode m;
    m.infoType = kModeTarget;
    m.id = p.targetInfo.id;
    m.adapterId = p.targetInfo.adapterId;
    auto& v = m.targetMode.targetVideoSignalInfo;
    v.activeSize = {width, height};
    v.totalSize = {width, height};
    v.vSyncFreq = rate;
    v.hSyncFreq = {rate.Numerator * height, rate.Denominator};
    // The first factor is widened so the product is formed in 64 bits. The refresh rate is cut to
    // whole hertz, so 60000/1001 counts as 59, and a zero denominator counts as 60 instead of
    // dividing by zero.
    v.pixelRate = std::uint64_t{width} * height * (rate.Denominator ? rate.Numerator / rate.Denominator : 60);
    v.scanLineOrdering = 1;
    return m;
}

DisplayConfigMode sourceModeFor(const DisplayConfigPath& p, std::uint32_t width, std::uint32_t height, std::int32_t x,
                                std::int32_t y) {
    DisplayConfigMode m;
    m.infoType = kModeSource;
    m.id = p.sourceInfo.id;
    m.adapterId = p.sourceInfo.adapterId;
    m.sourceMode.width = width;
    m.sourceMode.height = height;
    m.sourceMode.pixelFormat = 4;
    m.sourceMode.position = {x, y};
    return m;
}

// The position in the list matters: an entry without a stored adapter gets its id from its index,
// so the entries must be in the order from which the path's ids were derived. The first match is
// returned as a copy.
std::optional<SimulatedMonitor> monitorForTarget(const std::vector<SimulatedMonitor>& entries,
                                                 const DisplayConfigPath& p) {
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (sameLuidRaw(simulatedMonitorAdapter(entries[i], i), p.targetInfo.adapterId) &&
            simulatedMonitorTarget(entries[i], i) == p.targetInfo.id)
            return entries[i];
    return std::nullopt;
}

// The pointer leads into the sources of `d` and holds only while that list is unchanged; null
// means no such source.
const SimulatedSource* sourceFor(const SimulatedDisplays& d, DisplayConfigLuid adapter, std::uint32_t id) {
    for (const SimulatedSource& s : d.sources)
        if (sameLuidRaw(s.adapter, adapter) && s.id == id) return &s;
    return nullptr;
}

const SimulatedTarget* targetFor(const SimulatedDisplays& d, const DisplayConfigPath& p) {
    for (const SimulatedTarget& t : d.targets)
        if (sameLuidRaw(t.adapter, p.targetInfo.adapterId) && t.id == p.targetInfo.id) return &t;
    return nullptr;
}

// A target that lists its modes shows only those sizes.
bool supportsSize(const SimulatedDisplays& d, const DisplayConfigPath& p, std::uint32_t width, std::uint32_t height) {
    // First-schema files have no target tables, so every size passes for them, as it does for an
    // unknown target or one with an empty mode list.
    const SimulatedTarget* t = isSimulatedWorldTables(d) ? targetFor(d, p) : nullptr;
    if (!t || t->modes.empty()) return true;
    return std::any_of(t->modes.begin(), t->modes.end(),
                       [&](const SimulatedTargetMode& m) { return m.width == width && m.height == height; });
}

// Called by each query that gets past the error and "grow" faults, before it reads the topology.
// With a delay of 3, two queries still see the old topology and the third sees the new one.
void tickPending(SimulatedDisplays& d) {
    if (!d.pendingCcd) return;
    if (d.faults.applyDelay > 0) --d.faults.applyDelay;
    if (d.faults.applyDelay == 0) {
        d.ccd = std::move(d.pendingCcd);
        // Moving from an optional leaves it engaged, so it must be emptied explicitly or the next
        // query would install a moved-from table.
        d.pendingCcd.reset();
    }
}

SimulatedCcd visible(const SimulatedCcd& all, bool activeOnly) {
    if (!activeOnly) return all;
    SimulatedCcd out;
    // The mode table is copied whole even when paths are filtered out, because the remaining paths
    // refer to it by index. The mode count for active paths can therefore include modes that no
    // returned path uses.
    out.modes = all.modes;
    for (const DisplayConfigPath& p : all.paths)
        if (p.flags & kPathActive) out.paths.push_back(p);
    return out;
}

// `next` with every owned output that was active in `world` and is not in `next` still shown:
// its path active again with its old source and target modes.
SimulatedCcd withLingeringOutputs(const SimulatedCcd& world, const SimulatedCcd& next) {
    SimulatedCcd shown = next;
    for (const DisplayConfigPath& w : world.paths) {
        if (!(w.flags & kPathActive) || w.targetInfo.adapterId.LowPart != kSimulatedVirtualAdapterLow) continue;
        const std::uint32_t si = sourceIndex(w), ti = targetIndex(w);
        if (si >= world.modes.size() || ti >= world.modes.size()) continue;
        for (DisplayConfigPath& p : shown.paths) {
            if (!sameTargetRaw(p, w) || !sameSourceRaw(p, w) || (p.flags & kPathActive)) continue;
            p = w;
            // Drops the virtual-mode flag copied from `w`, since the indexes written next are
            // plain.
            p.flags = kPathActive;
            p.sourceInfo.modeInfoIdx = static_cast<std::uint32_t>(shown.modes.size());
            p.targetInfo.modeInfoIdx = p.sourceInfo.modeInfoIdx + 1;
            shown.modes.push_back(world.modes[si]);
            shown.modes.push_back(world.modes[ti]);
            break;
        }
    }
    return shown;
}

// The supplied topology with the modes the world picks for it (SDC_TOPOLOGY_SUPPLIED).
std::optional<SimulatedCcd> withChosenModes(const SimulatedDisplays& d, const SimulatedCcd& world,
                                            const SimulatedCcd& supplied) {
    SimulatedCcd out;
    std::int64_t right = 0;
    std::vector<DisplayConfigPath> fresh;
    for (const DisplayConfigPath& given : supplied.paths) {
        if (!(given.flags & kPathActive)) continue;
        DisplayConfigPath p = given;
        p.flags = kPathActive;
        std::optional<DisplayConfigMode> kept;
        for (const DisplayConfigPath& w : world.paths) {
            const std::uint32_t si = sourceIndex(w);
            if ((w.flags & kPathActive) && sameTargetRaw(w, given) && sameSourceRaw(w, given) &&
                si < world.modes.size() && world.modes[si].infoType == kModeSource) {
                kept = world.modes[si];
                p.targetInfo.refreshRate = w.targetInfo.refreshRate;
            }
        }
        if (!kept) {
            fresh.push_back(p);
            continue;
        }
        right = std::max<std::int64_t>(right, std::int64_t{kept->sourceMode.position.x} + kept->sourceMode.width);
        p.sourceInfo.modeInfoIdx = static_cast<std::uint32_t>(out.modes.size());
        // Left empty on purpose: simulatedSetDisplayConfig fills in a target mode from the path's
        // size and refresh rate.
        p.targetInfo.modeInfoIdx = kNoIndex;
        out.modes.push_back(*kept);
        out.paths.push_back(p);
    }
    for (DisplayConfigPath p : fresh) {
        std::uint32_t width = 1024, height = 768, rate = 60;
        const SimulatedTarget* t = isSimulatedWorldTables(d) ? targetFor(d, p) : nullptr;
        if (t && !t->modes.empty()) width = t->modes[0].width, height = t->modes[0].height, rate = t->modes[0].refreshHz;
        if (right > INT32_MAX - std::int64_t{width}) return std::nullopt;
        p.targetInfo.refreshRate = {rate, 1};
        p.sourceInfo.modeInfoIdx = static_cast<std::uint32_t>(out.modes.size());
        p.targetInfo.modeInfoIdx = kNoIndex;
        out.modes.push_back(sourceModeFor(p, width, height, static_cast<std::int32_t>(right), 0));
        out.paths.push_back(p);
        right += width;
    }
    return out;
}

// In a first-schema world there is no adapter table, so only the virtual adapter counts and all
// others are treated as foreign.
bool onHostOrConsoleAdapter(const SimulatedDisplays& d, DisplayConfigLuid adapter) {
    if (adapter.LowPart == kSimulatedVirtualAdapterLow) return true;
    return isSimulatedWorldTables(d) && std::any_of(d.adapters.begin(), d.adapters.end(), [&](const SimulatedAdapter& a) {
               return a.kind != SimulatedAdapterKind::Foreign && sameLuidRaw(a.luid, adapter);
           });
}

// The "foreignOn" fault: the first available foreign target without an active path comes on at
// the right of the desktop.
void switchOnForeign(const SimulatedDisplays& d, SimulatedCcd& all) {
    std::int64_t right = 0;
    for (const DisplayConfigPath& p : all.paths) {
        const std::uint32_t si = sourceIndex(p);
        if ((p.flags & kPathActive) && si < all.modes.size())
            right = std::max<std::int64_t>(right, std::int64_t{all.modes[si].sourceMode.position.x} +
                                                      all.modes[si].sourceMode.width);
    }
    for (DisplayConfigPath& p : all.paths) {
        if ((p.flags & kPathActive) || !p.targetInfo.targetAvailable || onHostOrConsoleAdapter(d, p.targetInfo.adapterId))
            continue;
        // An inactive path may share its source or target with an active one; switching it on
        // would then give that source or target two active paths.
        const bool taken = std::any_of(all.paths.begin(), all.paths.end(), [&](const DisplayConfigPath& q) {
            return (q.flags & kPathActive) && (sameTargetRaw(q, p) || sameSourceRaw(q, p));
        });
        if (taken) continue;
        std::uint32_t width = 1920, height = 1080, rate = 60;
        const SimulatedTarget* t = isSimulatedWorldTables(d) ? targetFor(d, p) : nullptr;
        if (t && !t->modes.empty()) width = t->modes[0].width, height = t->modes[0].height, rate = t->modes[0].refreshHz;
        if (right > INT32_MAX - std::int64_t{width}) return;
        p.flags = kPathActive;
        p.targetInfo.refreshRate = {rate, 1};
        p.sourceInfo.modeInfoIdx = static_cast<std::uint32_t>(all.modes.size());
        p.targetInfo.modeInfoIdx = p.sourceInfo.modeInfoIdx + 1;
        all.modes.push_back(sourceModeFor(p, width, height, static_cast<std::int32_t>(right), 0));
        all.modes.push_back(targetModeFor(p, width, height, {rate, 1}));
        return;
    }
}

bool ownedPathTo(const DisplayConfigPath& p, std::uint32_t target) {
    return p.targetInfo.adapterId.LowPart == kSimulatedVirtualAdapterLow && p.targetInfo.adapterId.HighPart == 0 &&
           p.targetInfo.id == target;
}

// `kept` without its path to `target`, the remaining paths' modes renumbered.
SimulatedCcd withoutKeptPath(const SimulatedCcd& kept, std::uint32_t target) {
    SimulatedCcd out;
    for (DisplayConfigPath p : kept.paths) {
        const std::uint32_t si = sourceIndex(p), ti = targetIndex(p);
        if (ownedPathTo(p, target) || si >= kept.modes.size() || ti >= kept.modes.size()) continue;
        p.sourceInfo.modeInfoIdx = static_cast<std::uint32_t>(out.modes.size());
        p.targetInfo.modeInfoIdx = p.sourceInfo.modeInfoIdx + 1;
        out.modes.push_back(kept.modes[si]);
        out.modes.push_back(kept.modes[ti]);
        out.paths.push_back(p);
    }
    return out;
}

// Keeps the active path `p` of `from` with its source and target modes, in plain indexes.
void keepDepartedPath(SimulatedDisplays& d, const SimulatedCcd& from, DisplayConfigPath p) {
    const std::uint32_t si = sourceIndex(p), ti = targetIndex(p);
    if (si >= from.modes.size() || from.modes[si].infoType != kModeSource) return;
    SimulatedCcd kept = withoutKeptPath(d.departedCcd.value_or(SimulatedCcd{}), p.targetInfo.id);
    const DisplayConfigSourceMode& s = from.modes[si].sourceMode;
    // A path can be active without a usable target mode; one is then made from the source size so
    // that each kept path has its pair.
    const DisplayConfigMode targetMode = ti < from.modes.size() && from.modes[ti].infoType == kModeTarget
                                             ? from.modes[ti]
                                             : targetModeFor(p, s.width, s.height, p.targetInfo.refreshRate);
    p.flags = kPathActive;
    p.sourceInfo.modeInfoIdx = static_cast<std::uint32_t>(kept.modes.size());
    p.targetInfo.modeInfoIdx = p.sourceInfo.modeInfoIdx + 1;
    kept.modes.push_back(from.modes[si]);
    kept.modes.push_back(targetMode);
    kept.paths.push_back(p);
    d.departedCcd = std::move(kept);
}

}  // namespace

// For the second schema, the entries follow the order of the targets and carry an explicit adapter
// and target, so their identity does not depend on their position. Size and refresh rate come from
// the first listed mode; simulatedGdiMonitors overwrites them with what the active path says.
std::vector<SimulatedMonitor> simulatedTargetEntries(const SimulatedDisplays& d) {
    if (!isSimulatedWorldTables(d)) return d.monitors;
    std::vector<SimulatedMonitor> out;
    for (const SimulatedTarget& t : d.targets) {
        SimulatedMonitor m;
        for (const SimulatedAdapter& a : d.adapters) {
            if (!sameLuidRaw(a.luid, t.adapter)) continue;
            m.deviceId = a.deviceId;
            m.deviceKey = a.deviceKey;
            m.adapterPath = a.devicePath;
            if (a.kind == SimulatedAdapterKind::Virtual && t.id <= 1) m.hostMonitor = std::to_string(t.id);
        }
        if (const SimulatedSource* s = sourceFor(d, t.adapter, t.id)) m.name = s->name;
        m.adapter = t.adapter;
        m.target = t.id;
        m.connector = t.connector;
        m.monitorPath = t.monitorPath;
        m.scalePercent = t.scalePercent;
        m.picture = t.picture;
        if (!t.modes.empty()) {
            m.width = static_cast<std::int32_t>(t.modes.front().width);
            m.height = static_cast<std::int32_t>(t.modes.front().height);
            m.refreshHz = t.modes.front().refreshHz;
        }
        out.push_back(std::move(m));
    }
    return out;
}

// A stored adapter wins, then the virtual adapter for host monitors, then an id made from the
// position: the third entry gets 0x1002. Reordering a first-schema list therefore changes which
// adapter such a monitor appears on.
DisplayConfigLuid simulatedMonitorAdapter(const SimulatedMonitor& m, std::size_t index) {
    if (m.adapter) return *m.adapter;
    if (!m.hostMonitor.empty()) return {kSimulatedVirtualAdapterLow, 0};
    return {static_cast<std::uint32_t>(0x1000 + index), 0};
}

std::uint32_t simulatedMonitorTarget(const SimulatedMonitor& m, std::size_t) {
    if (m.target) return *m.target;
    return m.hostMonitor == "1" ? 1u : 0u;
}

// Returns a copy, so changing the result does not change the world. When derived, each monitor has
// one path whose source and target share adapter and id, and each attached monitor adds a source
// mode followed by its target mode.
SimulatedCcd simulatedCcd(const SimulatedDisplays& d) {
    if (d.ccd) return *d.ccd;
    SimulatedCcd out;
    for (std::size_t i = 0; i < d.monitors.size(); ++i) {
        const SimulatedMonitor& m = d.monitors[i];
        DisplayConfigPath p;
        p.sourceInfo.adapterId = p.targetInfo.adapterId = simulatedMonitorAdapter(m, i);
        p.sourceInfo.id = p.targetInfo.id = simulatedMonitorTarget(m, i);
        // Taken before the modes are appended, so these are the positions the two will occupy.
        p.sourceInfo.modeInfoIdx = static_cast<std::uint32_t>(out.modes.size());
        p.targetInfo.modeInfoIdx = p.sourceInfo.modeInfoIdx + 1;
        p.targetInfo.outputTechnology = m.hostMonitor.empty() ? 0 : 16;  // HD15, or indirect wired
        p.targetInfo.rotation = p.targetInfo.scaling = 1;
        p.targetInfo.refreshRate = {m.refreshHz, 1};
        p.targetInfo.scanLineOrdering = 1;
        p.targetInfo.targetAvailable = 1;
        // A detached monitor stays listed as an inactive path without modes, so that a later apply
        // can find it and switch it on.
        if (m.detached) {
            p.sourceInfo.modeInfoIdx = p.targetInfo.modeInfoIdx = kNoIndex;
            out.paths.push_back(p);
            continue;
        }
        p.flags = kPathActive;
        const auto w = static_cast<std::uint32_t>(m.width), h = static_cast<std::uint32_t>(m.height);
        out.modes.push_back(sourceModeFor(p, w, h, m.left, m.top));
        out.modes.push_back(targetModeFor(p, w, h, {m.refreshHz, 1}));
        out.paths.push_back(p);
    }
    return out;
}

// Paths without a source mode, a matching entry or, in the second schema, a known source are left
// out, so the result can be shorter than the list of active paths.
std::vector<SimulatedMonitor> simulatedGdiMonitors(const SimulatedDisplays& d) {
    if (!d.ccd) {
        std::vector<SimulatedMonitor> shown;
        for (const SimulatedMonitor& m : d.monitors) {
            if (!m.detached) shown.push_back(m);
        }
        return shown;
    }
    std::vector<SimulatedMonitor> out;
    const SimulatedCcd& ccd = *d.ccd;
    const std::vector<SimulatedMonitor> entries = simulatedTargetEntries(d);
    for (const DisplayConfigPath& p : ccd.paths) {
        if (!(p.flags & kPathActive)) continue;
        const std::uint32_t si = sourceIndex(p);
        if (si >= ccd.modes.size() || ccd.modes[si].infoType != kModeSource) continue;
        std::optional<SimulatedMonitor> entry = monitorForTarget(entries, p);
        if (!entry) continue;
        SimulatedMonitor m = std::move(*entry);
        // The GDI name belongs to the path's source, which a topology change may swap.
        if (isSimulatedWorldTables(d)) {
            const SimulatedSource* source = sourceFor(d, p.sourceInfo.adapterId, p.sourceInfo.id);
            if (!source) continue;
            m.name = source->name;
        }
        const DisplayConfigSourceMode& sm = ccd.modes[si].sourceMode;
        m.left = sm.position.x;
        m.top = sm.position.y;
        m.width = static_cast<std::int32_t>(sm.width);
        m.height = static_cast<std::int32_t>(sm.height);
        // The primary monitor is decided by place alone, so moving another display to (0,0) makes
        // that one primary.
        m.primary = sm.position.x == 0 && sm.position.y == 0;
        const std::uint32_t ti = targetIndex(p);
        if (ti < ccd.modes.size() && ccd.modes[ti].infoType == kModeTarget) {
            const auto& rate = ccd.modes[ti].targetMode.targetVideoSignalInfo.vSyncFreq;
            // Rounds to the nearest whole hertz: 60000/1001 gives 60500 / 1001, which is 60. A
            // zero denominator or a rate under 1 Hz leaves the entry's own refresh rate in place.
            if (rate.Denominator != 0 && rate.Numerator / rate.Denominator > 0)
                m.refreshHz = (rate.Numerator + rate.Denominator / 2) / rate.Denominator;
        }
        out.push_back(std::move(m));
    }
    return out;
}

// Does not advance a pending apply, whereas a query does. The query that completes a change can
// thus need more room than was just reported and answer 122, so a caller has to ask for the sizes
// again.
std::int32_t simulatedBufferSizes(SimulatedDisplays& d, std::uint32_t flags, std::uint32_t& paths,
                                  std::uint32_t& modes) {
    if (flags != kQueryAllPaths && flags != kQueryActivePaths) return 87;
    if (const auto code = takeSimulatedDisplayError(d, "sizes")) return static_cast<std::int32_t>(*code);
    const SimulatedCcd shown = visible(simulatedCcd(d), flags == kQueryActivePaths);
    paths = static_cast<std::uint32_t>(shown.paths.size());
    modes = static_cast<std::uint32_t>(shown.modes.size());
    return 0;
}

// The counts are the capacity of the caller's tables on entry and the number of entries written on
// success; on an error they and the tables are untouched.
std::int32_t simulatedQueryDisplayConfig(SimulatedDisplays& d, std::uint32_t flags, std::uint32_t& pathCount,
                                         DisplayConfigPath* paths, std::uint32_t& modeCount, DisplayConfigMode* modes) {
    if (flags != kQueryAllPaths && flags != kQueryActivePaths) return 87;
    if (const auto code = takeSimulatedDisplayError(d, "query")) return static_cast<std::int32_t>(*code);
    // Returns before tickPending, so calls refused by this fault do not advance a pending apply. A
    // call refused below for lack of room has already done so.
    if (d.faults.grow > 0) {
        --d.faults.grow;
        return 122;
    }
    tickPending(d);
    const SimulatedCcd shown = visible(simulatedCcd(d), flags == kQueryActivePaths);
    if (shown.paths.size() > pathCount || shown.modes.size() > modeCount) return 122;
    pathCount = static_cast<std::uint32_t>(shown.paths.size());
    modeCount = static_cast<std::uint32_t>(shown.modes.size());
    // Copying is skipped for zero entries, so a table pointer is not used when there is nothing to
    // write.
    if (pathCount) std::memcpy(static_cast<void*>(paths), shown.paths.data(), pathCount * sizeof(DisplayConfigPath));
    if (modeCount) std::memcpy(static_cast<void*>(modes), shown.modes.data(), modeCount * sizeof(DisplayConfigMode));
    return 0;
}

// Checks the whole configuration while building `next` on the side, and stores a topology only at
// the end, so a refused call leaves the shown and pending topologies as they were. Fault counters
// can still be used up by a call that fails or only validates.
std::int32_t simulatedSetDisplayConfig(SimulatedDisplays& d, const SimulatedCcd& given, std::uint32_t flags) {
    const bool validate = flags & 0x40, apply = flags & 0x80;
    const bool topologyOnly = flags & 0x10;
    // Exactly one of validate and apply must be set, and exactly one of 0x10 and 0x20.
    if (validate == apply || !(flags & 0x20) == !topologyOnly) return 87;
    if (const auto code = takeSimulatedDisplayError(d, validate ? "validate" : "apply"))
        return static_cast<std::int32_t>(*code);
    // A one-time rejection: the code is cleared as it is returned, so the next validation is
    // judged on its contents.
    if (validate && d.faults.rejectValidate != 0) {
        const std::uint32_t code = d.faults.rejectValidate;
        d.faults.rejectValidate = 0;
        return static_cast<std::int32_t>(code);
    }
    // A still pending topology is the base, so a second apply builds on the first even before any
    // query has shown it. It is a copy because the stored tables are replaced below while it is
    // still being read.
    const SimulatedCcd world = d.pendingCcd ? *d.pendingCcd : simulatedCcd(d);
    std::optional<SimulatedCcd> chosen;
    if (topologyOnly) {
        if (!given.modes.empty() || !(chosen = withChosenModes(d, world, given))) return 87;
    }
    const SimulatedCcd& supplied = topologyOnly ? *chosen : given;
    // The new active paths, plain indexes into a fresh mode table.
    SimulatedCcd next;
    const bool slow = apply && d.faults.refresh59 > 0;
    for (const DisplayConfigPath& given : supplied.paths) {
        if (!(given.flags & kPathActive)) continue;
        const std::uint32_t si = sourceIndex(given);
        // A path without a source mode is refused here too, since its empty index lies beyond the
        // table.
        if (si >= supplied.modes.size()) return 87;
        const DisplayConfigMode& sm = supplied.modes[si];
        if (sm.infoType != kModeSource || sm.id != given.sourceInfo.id ||
            !sameLuidRaw(sm.adapterId, given.sourceInfo.adapterId))
            return 87;
        const auto& s = sm.sourceMode;
        // The sums are made in 64 bits because x 2147483000 plus a width of 1920 would overflow 32
        // bits; the right and bottom edges must fit in a signed 32-bit value.
        if (s.width == 0 || s.height == 0 || std::int64_t{s.position.x} + s.width > INT32_MAX ||
            std::int64_t{s.position.y} + s.height > INT32_MAX || !supportsSize(d, given, s.width, s.height))
            return 87;
        const std::uint32_t ti = targetIndex(given);
        if (ti != kNoIndex && (ti >= supplied.modes.size() || supplied.modes[ti].infoType != kModeTarget ||
                               supplied.modes[ti].id != given.targetInfo.id))
            return 87;
        // The exact pair of source and target must already be listed in the world with the target
        // available; an apply cannot invent a path.
        const bool known = std::any_of(world.paths.begin(), world.paths.end(), [&](const DisplayConfigPath& w) {
            return sameTargetRaw(w, given) && sameSourceRaw(w, given) && w.targetInfo.targetAvailable;
        });
        if (!known) return 87;
        // Each source and each target may be used once, so one source cannot feed two displays
        // here.
        for (const DisplayConfigPath& other : next.paths)
            if (sameTargetRaw(other, given) || sameSourceRaw(other, given)) return 87;
        DisplayConfigPath p = given;
        p.flags &= ~kPathVirtualMode;
        p.sourceInfo.modeInfoIdx = static_cast<std::uint32_t>(next.modes.size());
        p.targetInfo.modeInfoIdx = p.sourceInfo.modeInfoIdx + 1;
        for (const DisplayConfigPath& w : world.paths)
            if (sameTargetRaw(w, given) && sameSourceRaw(w, given) && reportedPacked(w)) {
                // The second path's plain indexes 2 and 3 become 0x0002FFFF and 0x0003FFFF, which
                // sourceIndex and targetIndex still read as 2 and 3 although the flag is gone.
                p.sourceInfo.modeInfoIdx = p.sourceInfo.modeInfoIdx << 16 | kNoHalf;
                p.targetInfo.modeInfoIdx = p.targetInfo.modeInfoIdx << 16 | kNoHalf;
            }
        next.modes.push_back(sm);
        DisplayConfigRational rate = p.targetInfo.refreshRate;
        // Only the virtual display's outputs show the 59.94 Hz fault; other monitors keep theirs.
        const bool drift = slow && p.targetInfo.adapterId.LowPart == kSimulatedVirtualAdapterLow &&
                           rate.Denominator != 0 && rate.Numerator == 60 * rate.Denominator;
        if (drift) rate = {60000, 1001};
        p.targetInfo.refreshRate = rate;
        next.modes.push_back(ti != kNoIndex && !drift ? supplied.modes[ti] : targetModeFor(p, s.width, s.height, rate));
        next.paths.push_back(p);
    }
    // At least one display must remain active.
    if (next.paths.empty()) return 87;
    if (validate) return 0;
    // Counted per accepted apply, whether or not any path had a rate to change.
    if (slow) --d.faults.refresh59;
    // Every other path of the world stays listed, inactive.
    SimulatedCcd all = next;
    for (DisplayConfigPath w : world.paths) {
        const bool shown = std::any_of(next.paths.begin(), next.paths.end(), [&](const DisplayConfigPath& p) {
            return sameTargetRaw(p, w) && sameSourceRaw(p, w);
        });
        if (shown) continue;
        w.flags &= ~(kPathActive | kPathVirtualMode);
        // The old indexes refer to the world's mode table, which `all` does not carry over, so
        // they must be cleared.
        w.sourceInfo.modeInfoIdx = kNoIndex;
        w.targetInfo.modeInfoIdx = kNoIndex;
        all.paths.push_back(w);
    }
    if (d.faults.foreignMoveDx != 0 || d.faults.foreignMoveDy != 0) {
        for (const DisplayConfigPath& p : all.paths) {
            if (!(p.flags & kPathActive) || p.targetInfo.adapterId.LowPart == kSimulatedVirtualAdapterLow) continue;
            // Active paths in `all` come from `next` at this point, so the index is known to lie
            // within the table.
            auto& pos = all.modes[sourceIndex(p)].sourceMode.position;
            pos.x += d.faults.foreignMoveDx;
            pos.y += d.faults.foreignMoveDy;
            break;
        }
        // Cleared even if no foreign display was active to be moved.
        d.faults.foreignMoveDx = d.faults.foreignMoveDy = 0;
    }
    // Counts down over applies: a value of 2 leaves the next one alone and switches a display on
    // in the one after.
    if (d.faults.foreignOn > 0 && --d.faults.foreignOn == 0) switchOnForeign(d, all);
    if (d.faults.applyDelay > 0) {
        // Stores the present topology as tables, so that queries have something fixed to show
        // until the pending one replaces it.
        if (!d.ccd) d.ccd = world;
        d.pendingCcd = std::move(all);
    } else if (SimulatedCcd shown = withLingeringOutputs(world, all); d.faults.linger > 0 && shown.modes.size() != all.modes.size()) {
        // The removed owned outputs stay on show for `linger` more queries, then the change completes.
        d.faults.applyDelay = d.faults.linger + 1;
        d.faults.linger = 0;
        d.ccd = std::move(shown);
        d.pendingCcd = std::move(all);
    } else {
        d.ccd = std::move(all);
        d.pendingCcd.reset();
    }
    return 0;
}

bool simulatedOwnedOutputDeparted(SimulatedDisplays& d, std::uint32_t target) {
    bool changed = false;
    bool kept = false;
    const auto depart = [&](SimulatedCcd& ccd) {
        for (DisplayConfigPath& p : ccd.paths) {
            if (!(p.flags & kPathActive) || !ownedPathTo(p, target)) continue;
            // Saved once only, from the shown topology if the output is active there and otherwise
            // from the pending one.
            if (!kept) keepDepartedPath(d, ccd, p);
            kept = true;
            // The modes stay in the table unused; removing them would shift the indexes of the
            // other paths.
            p.flags &= ~(kPathActive | kPathVirtualMode);
            p.sourceInfo.modeInfoIdx = p.targetInfo.modeInfoIdx = kNoIndex;
            changed = true;
        }
    };
    if (d.ccd) {
        depart(*d.ccd);
    } else {
        // Derived before any monitor is detached, while the path is still active and has modes to
        // keep.
        const SimulatedCcd derived = simulatedCcd(d);
        for (std::size_t i = 0; i < d.monitors.size(); ++i) {
            SimulatedMonitor& m = d.monitors[i];
            if (m.hostMonitor.empty() || m.detached || m.primary || simulatedMonitorTarget(m, i) != target ||
                simulatedMonitorAdapter(m, i).LowPart != kSimulatedVirtualAdapterLow ||
                simulatedMonitorAdapter(m, i).HighPart != 0)
                continue;
            for (const DisplayConfigPath& p : derived.paths)
                if ((p.flags & kPathActive) && ownedPathTo(p, target) && !kept) {
                    keepDepartedPath(d, derived, p);
                    kept = true;
                }
            m.detached = true;
            changed = true;
        }
    }
    // Without this, completing the pending apply would bring the departed output back on.
    if (d.pendingCcd) depart(*d.pendingCcd);
    return changed;
}

bool simulatedOwnedOutputArrived(SimulatedDisplays& d, std::uint32_t target) {
    if (!d.departedCcd) return false;
    const SimulatedCcd& kept = *d.departedCcd;
    const auto found = std::find_if(kept.paths.begin(), kept.paths.end(), [&](const DisplayConfigPath& p) {
        return ownedPathTo(p, target) && sourceIndex(p) < kept.modes.size() && targetIndex(p) < kept.modes.size();
    });
    if (found == kept.paths.end()) return false;
    // The path and its modes are copied out because `kept` and `found` refer to departedCcd, which
    // is replaced just below.
    const DisplayConfigPath back = *found;
    const DisplayConfigMode sourceMode = kept.modes[sourceIndex(back)], targetMode = kept.modes[targetIndex(back)];
    SimulatedCcd rest = withoutKeptPath(kept, target);
    if (rest.paths.empty())
        d.departedCcd.reset();
    else
        d.departedCcd = std::move(rest);
    const auto arrive = [&](SimulatedCcd& ccd) {
        const bool taken = std::any_of(ccd.paths.begin(), ccd.paths.end(), [&](const DisplayConfigPath& q) {
            return (q.flags & kPathActive) && (sameTargetRaw(q, back) || sameSourceRaw(q, back));
        });
        // The record is used up even when the path cannot return, which is why the function still
        // reports a change.
        if (taken) return;
        for (DisplayConfigPath& p : ccd.paths) {
            if (!sameTargetRaw(p, back) || !sameSourceRaw(p, back)) continue;
            p = back;
            // The saved indexes belong to departedCcd, so the path is pointed at the copies
            // appended to this table.
            p.sourceInfo.modeInfoIdx = static_cast<std::uint32_t>(ccd.modes.size());
            p.targetInfo.modeInfoIdx = p.sourceInfo.modeInfoIdx + 1;
            ccd.modes.push_back(sourceMode);
            ccd.modes.push_back(targetMode);
            return;
        }
    };
    if (d.ccd) {
        arrive(*d.ccd);
    } else {
        for (std::size_t i = 0; i < d.monitors.size(); ++i) {
            SimulatedMonitor& m = d.monitors[i];
            if (!m.hostMonitor.empty() && m.detached && simulatedMonitorTarget(m, i) == target &&
                simulatedMonitorAdapter(m, i).LowPart == kSimulatedVirtualAdapterLow)
                m.detached = false;
        }
    }
    if (d.pendingCcd) arrive(*d.pendingCcd);
    return true;
}

}  // namespace host
