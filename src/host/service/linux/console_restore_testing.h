#pragma once

// What a console stream profile's stop must leave on the simulated desktop, judged against the
// desktop as it stood before the session rather than against the host's own restore plan: every
// monitor the host does not own back on its path at its place and size, the monitor that was at
// the origin there again, and the owned monitors still connected at the sizes the session last
// gave them (their places may move to make room).
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "display/topology/ccd/ccd_snapshot.h"
#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "foundation/platform/linux/machine/simulated_displays.h"

namespace host::testing {

// One active path of the desktop: its source and target, the source's place and size.
struct ShownPath {
    std::uint32_t sourceAdapter = 0;
    std::uint32_t source = 0;
    std::uint32_t targetAdapter = 0;
    std::uint32_t target = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const ShownPath&, const ShownPath&) = default;
};

inline std::string shownPathText(const ShownPath& p) {
    return "source " + std::to_string(p.sourceAdapter) + "/" + std::to_string(p.source) + " target " +
           std::to_string(p.targetAdapter) + "/" + std::to_string(p.target) + " at " + std::to_string(p.x) + "," +
           std::to_string(p.y) + " " + std::to_string(p.width) + "x" + std::to_string(p.height);
}

// The active paths in path order.
inline std::vector<ShownPath> shownPaths(const SimulatedDisplays& world) {
    const SimulatedCcd ccd = simulatedCcd(world);
    const NativeCcdData data{ccd.paths, ccd.modes};
    std::vector<ShownPath> shown;
    for (const DisplayConfigPath& p : data.paths) {
        if (!pathActive(p)) continue;
        const DisplayConfigSourceMode& m = ccdSourceMode(data, p);
        shown.push_back({p.sourceInfo.adapterId.LowPart, p.sourceInfo.id, p.targetInfo.adapterId.LowPart,
                         p.targetInfo.id, m.position.x, m.position.y, m.width, m.height});
    }
    return shown;
}

inline bool ownedPath(const ShownPath& p) { return p.targetAdapter == kSimulatedVirtualAdapterLow; }

// Owned monitors by target id: width and height.
using OwnedSizes = std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>;

// Empty when `after` is `before` given back with the owned targets at `ownedSizes`; otherwise
// what differs.
inline std::string consoleRestoreDifference(const SimulatedDisplays& before, const SimulatedDisplays& after,
                                            const OwnedSizes& ownedSizes) {
    std::vector<ShownPath> foreignBefore, foreignAfter;
    std::string origin;
    for (const ShownPath& p : shownPaths(before)) {
        if (ownedPath(p)) continue;
        foreignBefore.push_back(p);
        if (p.x == 0 && p.y == 0) origin = shownPathText(p);
    }
    std::string out;
    OwnedSizes ownedAfter;
    bool originAfter = false;
    for (const ShownPath& p : shownPaths(after)) {
        if (ownedPath(p)) {
            ownedAfter[p.target] = {p.width, p.height};
            if (p.x == 0 && p.y == 0) out += "an owned monitor is at the origin: " + shownPathText(p) + "\n";
        } else {
            foreignAfter.push_back(p);
            if (p.x == 0 && p.y == 0 && shownPathText(p) == origin) originAfter = true;
        }
    }
    if (foreignAfter != foreignBefore) {
        out += "the monitors the host does not own differ; before:\n";
        for (const ShownPath& p : foreignBefore) out += "  " + shownPathText(p) + "\n";
        out += "after:\n";
        for (const ShownPath& p : foreignAfter) out += "  " + shownPathText(p) + "\n";
    }
    if (origin.empty() || !originAfter) out += "the monitor at the origin before (" + origin + ") is not there again\n";
    if (ownedAfter != ownedSizes) {
        out += "the owned monitors shown:";
        for (const auto& [target, size] : ownedAfter)
            out += " " + std::to_string(target) + "=" + std::to_string(size.first) + "x" + std::to_string(size.second);
        out += "\n";
    }
    return out;
}

}  // namespace host::testing
