// The console's display state as the virtual display subsystem reports it to other processes.
#pragma once

#include <cstdint>

#include "display/journals/journal_file_access.h"
#include "display/topology/readiness/native_display_status.h"
#include "foundation/diagnostics/display_state.h"

namespace host {

// The native display status when the native provider is enabled (nativeDisplayStatus over
// nativeDisplayStatusAccess()), otherwise the display helper's "status" answer (within 5000 ms)
// on Windows and the simulated desktop's owned monitors on Linux; an empty state on any failure.
// Never throws.
DisplayState displayStatus();

// As a worker of the service process servicePid sees it: with the native provider enabled, from
// the provider's configuration, its device node, the state that service publishes and the active
// display paths; otherwise displayStatus(). Never throws.
DisplayState displayStatusFor(std::uint32_t servicePid);

// The native display status reads every caller of this build uses: the platform's (device node,
// session, active paths, source names) with the native display service's own readers bound to
// native-display.json, the snapshot that the service process servicePid publishes (0: the
// running "ZorvaneHost" service's), its targets and the viewport trial rule. `trusted` judges
// both files; the host's own judgement is trustedSystemPathPredicate().
NativeDisplayStatusAccess nativeDisplayStatusAccess(std::uint32_t servicePid = 0);
NativeDisplayStatusAccess nativeDisplayStatusAccess(std::uint32_t servicePid, JournalTrust trusted);

}  // namespace host
