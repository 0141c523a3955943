// The console's display state as the virtual display subsystem reports it to other processes.
#pragma once

#include <cstdint>

#include "foundation/diagnostics/display_state.h"

namespace host {

// The native display status when the native provider is enabled, otherwise the display
// helper's "status" answer (within 5000 ms); an empty state on any failure. Never throws.
DisplayState displayStatus();

// As a worker of the service process servicePid sees it: with the native provider enabled, from
// the provider's configuration, its device node, the state that service publishes and the active
// display paths; otherwise displayStatus(). Never throws.
DisplayState displayStatusFor(std::uint32_t servicePid);

}  // namespace host
