// Planning a topology: the arrays SetDisplayConfig receives so that Windows shows exactly the
// requested owned outputs beside the foreign monitors. Pure functions of their arguments; every
// refusal is a runtime error whose text is a reason code, never a partial plan.
#pragma once

#include <functional>
#include <span>

#include "display/topology/ccd/ccd_records.h"
#include "display/topology/topology_plan_records.h"

namespace host {

// Chooses a source per target, places the outputs without overlap, writes their source modes and
// copies the foreign paths. Throws "native_topology_plan_invalid" or "native_topology_mode_invalid".
NativeTopologyPlan buildNativeTopologyPlan(const NativeCcdData& candidate, std::span<const NativeDisplayTarget> targets,
                                           std::span<const NativeOutputPlacement> placements);

// Plans from the baseline and a fresh snapshot; also throws "native_topology_departure_pending",
// "native_topology_foreign_changed" and "native_topology_exact_layout_failed".
NativeTopologyPlan planNativeTopology(const NativeTopologyBaseline& baseline, const NativeCcdData& current,
                                      std::span<const NativeDisplayTarget> targets,
                                      std::span<const NativeOutputPlacement> exactLayout);

// planNativeTopology, searching a nearer-connected position when going from two outputs to one
// leaves the desktop in pieces; also throws "native_count_topology_disconnected".
NativeTopologyPlan planNativeCount(const NativeTopologyBaseline& baseline, const NativeCcdData& current,
                                   std::span<const NativeDisplayTarget> targets);

// Whether the distinct active sources form one edge-connected desktop. Throws
// "native_topology_mode_invalid" for a bad source-mode reference.
bool desktopConnected(std::span<const DisplayConfigPath> paths, std::span<const DisplayConfigMode> modes);

using NativeTopologyPlanner = std::function<NativeTopologyPlan(const NativeCcdData&)>;

}  // namespace host
