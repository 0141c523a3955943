// The layout a stream profile gives the desktop: the owned virtual monitors as the block at the
// origin and, on a QEMU machine, the console path switched off. Everything is recomputed from
// the stored topology, targets and console, so a stored layout can be checked against them.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "display/topology/ccd/ccd_records.h"
#include "display/topology/console_profile/console_identity.h"
#include "display/topology/topology_plan_records.h"

namespace host {

struct StreamProfileLayout {
    NativeCcdData topology;  // the original topology, canonical
    NativeCcdData layout;    // topology shifted so owned target "0"'s source is at (0,0), console removed
    std::vector<NativeDisplayTarget> targets;
    std::optional<DisplayV2Console> suppressedConsole;
};

// The compact active topology when it has 1 to 64 available paths, every owned target once at
// its size on its own source, one source at the origin and no owned monitor overlapping another.
// Throws "native_stream_profile_invalid" or "native_topology_mode_invalid".
NativeCcdData validateStreamProfileTopology(const NativeCcdData& ccd, std::span<const NativeDisplayTarget> targets);
StreamProfileLayout streamProfileLayout(const NativeCcdData& ccd, std::span<const NativeDisplayTarget> targets);
// Also throws "native_stream_console_selection_invalid": the console is no path of the topology,
// ends at an owned target or shares its source.
StreamProfileLayout streamProfileLayoutSuppressingConsole(const NativeCcdData& ccd,
                                                          std::span<const NativeDisplayTarget> targets,
                                                          const DisplayV2Console& console);
// The stored layout is the one its topology, targets and console give. Throws
// "native_stream_profile_invalid", "native_stream_profile_checkpoint_mismatch" and the above.
void validateProfileCheckpoint(const StreamProfileLayout& profile);

// The topology that gives the desktop back: the stored topology's foreign monitors and primary,
// the console switched on again, the owned monitors at their current sizes (owned targets are
// matched by id). current holds all paths. A topology that already is the restored one comes back
// unchanged. Throws "native_stream_profile_foreign_changed", "..._primary_changed",
// "..._original_primary_changed", "..._restore_layout_unavailable", the console codes of
// reinsertSuppressedConsole and the layout checks' codes.
NativeCcdData restoredProfileTopology(const StreamProfileLayout& profile, const NativeCcdData& current,
                                      std::span<const NativeDisplayTarget> targets);
// candidate with the stored console path put back between its foreign neighbours. Throws
// "native_stream_console_selection_invalid", "native_stream_console_unavailable",
// "native_stream_console_source_reused", "native_stream_profile_foreign_changed" or
// "native_topology_mode_invalid".
NativeCcdData reinsertSuppressedConsole(const StreamProfileLayout& profile, const NativeCcdData& current,
                                        const NativeCcdData& candidate);
// The display at the origin of the stored topology is at the origin of snapshot (an owned one
// found by its id among targets). Throws "native_topology_mode_invalid".
bool originalPrimaryRestored(const StreamProfileLayout& profile, const NativeCcdData& snapshot,
                             std::span<const NativeDisplayTarget> targets);

// planNativeTopology of snapshot without the bound console's path, while that path is still the
// binding's: the console stays off whatever the owned monitors do. Throws
// "native_stream_console_profile_changed" for a binding that is not canonical or a console path
// that moved, was cloned, lost its source or its monitor, plus what planNativeTopology throws.
NativeTopologyPlan planWithSuppressedConsole(const NativeTopologyBaseline& baseline, const NativeCcdData& snapshot,
                                             std::span<const NativeDisplayTarget> targets,
                                             const NativeConsoleBinding& binding,
                                             std::span<const NativeOutputPlacement> exactLayout);

// The path's source adapter, target adapter, source id and target id are the console's.
bool pathIsConsole(const DisplayConfigPath& path, const DisplayV2Console& console);

}  // namespace host
