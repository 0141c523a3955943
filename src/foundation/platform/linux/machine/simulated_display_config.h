// The simulated machine's display configuration: the paths and modes behind its desktop
// (machine/displays.json's "ccd", or one active path per monitor for a first-schema file),
// what QueryDisplayConfig and SetDisplayConfig do to them, and the GDI view of the desktop
// derived from the active paths. Every Linux binding that reads or changes the topology (the
// topology engine's, the capture's monitor list) goes through here, so all processes of one
// simulated machine see one topology.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/platform/display_config.h"
#include "foundation/platform/linux/machine/simulated_displays.h"

namespace host {

inline constexpr std::uint32_t kSimulatedVirtualAdapterLow = 0x2000;

// The configuration target a monitor entry stands for (see simulated_displays.h).
DisplayConfigLuid simulatedMonitorAdapter(const SimulatedMonitor& monitor, std::size_t index);
std::uint32_t simulatedMonitorTarget(const SimulatedMonitor& monitor, std::size_t index);

// One entry per configuration target, carrying what the GDI view and DisplayConfigGetDeviceInfo
// answer for it: a first-schema file's monitors as they are; for the second schema, each target
// with its adapter's identity and device path and (as "name") the GDI name of the source with
// the target's id on its adapter, empty when there is none. A virtual adapter's targets 0 and 1
// carry the host monitor ids "0" and "1".
std::vector<SimulatedMonitor> simulatedTargetEntries(const SimulatedDisplays& displays);

// Every path (active or not) and the modes: the stored tables, or those derived from the monitors.
SimulatedCcd simulatedCcd(const SimulatedDisplays& displays);

// The desktop as GDI enumerates it: one monitor per active path with a source mode, in path
// order, carrying its target's monitor entry (name, identity, picture) at the source mode's
// rectangle, primary at (0,0). A first-schema file's monitors as they are.
std::vector<SimulatedMonitor> simulatedGdiMonitors(const SimulatedDisplays& displays);

// GetDisplayConfigBufferSizes: flags 17 (all paths) or 18 (active paths); 87 otherwise. Uses up
// a "sizes" error fault.
std::int32_t simulatedBufferSizes(SimulatedDisplays& displays, std::uint32_t flags, std::uint32_t& paths,
                                  std::uint32_t& modes);
// QueryDisplayConfig into the caller's tables: 122 while a "grow" fault lasts or when the tables
// are too small; each call counts towards a pending apply. Changes the faults.
std::int32_t simulatedQueryDisplayConfig(SimulatedDisplays& displays, std::uint32_t flags, std::uint32_t& pathCount,
                                         DisplayConfigPath* paths, std::uint32_t& modeCount, DisplayConfigMode* modes);
// SetDisplayConfig with supplied tables: 0x40 validates (changes nothing), 0x80 applies (the
// supplied active paths become the active topology; target modes are chosen for indexes left
// empty); 87 for a malformed configuration. An owned output the apply removes lingers while a
// "linger" fault lasts. With 0x10 (SDC_TOPOLOGY_SUPPLIED) the paths come without modes and the
// world picks them as Windows does from its database: a display that is on keeps its mode and
// place, one switched on gets its target's first listed size (1024 x 768 without a list) to the
// right of the desktop.
std::int32_t simulatedSetDisplayConfig(SimulatedDisplays& displays, const SimulatedCcd& supplied, std::uint32_t flags);

// The host's virtual display driver let its output on `target` of the virtual adapter go, and no
// other output holds that target: as Windows takes a departed monitor off the desktop, the active
// path to that target goes inactive (in a pending apply too) and is kept, with its modes, in
// "departedCcd"; the other monitors keep their places. A first-schema file without "ccd" detaches
// the host monitor instead, unless it is the primary one. True when the file changed.
bool simulatedOwnedOutputDeparted(SimulatedDisplays& displays, std::uint32_t target);

// The driver created an output on `target` again: as Windows brings an arriving monitor back as
// its database last knew it, a path kept by simulatedOwnedOutputDeparted comes back active with
// its modes (in a pending apply too), unless its source or target has meanwhile gone to another
// active path. True when the file changed.
bool simulatedOwnedOutputArrived(SimulatedDisplays& displays, std::uint32_t target);

}  // namespace host
