// The console's DisplayState when the native display provider is on: from the provider's
// configuration, its device node, the service's native display snapshot and the active display
// paths. Each outside read is a slot of the access table; the service's files and their readers
// belong to the native display service, so a slot left empty counts as that read failing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display/topology/ccd/ccd_snapshot.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"

namespace host {

struct DevNodeStatus {
    bool started = false;       // DN_STARTED
    bool needRestart = false;   // DN_NEED_RESTART
    std::uint32_t problem = 0;  // CM_PROB_*
};

struct NativeDisplayStatusAccess {
    std::function<Json()> readConfig;  // native-display.json; null when absent; may throw
    std::function<std::optional<DevNodeStatus>(const std::string& instanceId)> devNode;
    std::function<bool()> remoteSession;  // not the physical console session, or a remote one
    std::function<Json()> readState;      // native-display-state.json; throws when untrusted
    std::function<std::vector<NativeDisplayTarget>(const Json& state)> parseTargets;
    // The active paths and modes, nothing when the query fails or holds more than 64 paths or
    // 256 modes.
    std::function<std::optional<NativeCcdData>()> activePaths;
    SourceNameLookup sourceName;  // throws "native_display_topology_mismatch" when unknown
    std::function<bool(const DisplayState&, const Json& config)> allowsViewportTrial;
};

// The Windows reads (CM_Locate_DevNodeW and CM_Get_DevNode_Status, the process's session
// against the console's and SM_REMOTESESSION, the active paths, the source GDI names). The
// native display service's slots (configuration, snapshot, targets, viewport trial) belong to
// the service's files, a layer above: nativeDisplayStatusAccess (display/virtual/display_status.h)
// binds them over this table, and every caller of the product takes its table from there.
NativeDisplayStatusAccess windowsNativeDisplayStatusAccess();
// This build's platform reads (Windows: the ones above; Linux: the simulated machine's device
// tree, sessions and display world), the service's slots likewise bound above.
NativeDisplayStatusAccess platformNativeDisplayStatusAccess();

// Never throws: the state filled so far, with the reason in `error`.
DisplayState nativeDisplayStatus(const NativeDisplayStatusAccess& access);

// The bounding box of the owned displays, computed in 64 bits; throws
// "native_display_topology_mismatch" when its size does not fit 32 unsigned bits.
void setDisplayBounds(DisplayState& state);

}  // namespace host
