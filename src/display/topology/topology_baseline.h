// The display baseline a change is planned against: a snapshot and the owned targets checked and
// turned into the compact topology, the owned outputs' places and the replaced monitor.
#pragma once

#include <span>
#include <string>

#include "display/topology/topology_plan_records.h"

namespace host {

// Throws "native_topology_baseline_invalid", or "native_topology_mode_invalid".
NativeTopologyBaseline validateTopologyBaseline(const NativeCcdData& snapshot,
                                                std::span<const NativeDisplayTarget> targets,
                                                const std::string& replacedMonitor);

// The stored baseline record's checks (device instance id, generation, the record's own
// layout, that the plan builder reproduces it) live with the record in the journals; this is
// the part that needs only the topology: the stored layout equals the derived one and the plan
// built from it verifies against its own topology. Throws "native_baseline_invalid" and what
// validateTopologyBaseline and the plan builder throw.
void validateStoredTopology(const NativeTopologyBaseline& topology);

}  // namespace host
