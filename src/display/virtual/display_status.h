// The console's display state as the virtual display subsystem reports it to other processes.
#pragma once

#include "foundation/diagnostics/display_state.h"

namespace host {

// The native display status when the native provider is enabled, otherwise the display
// helper's "status" answer (within 5000 ms); an empty state on any failure. Never throws.
DisplayState displayStatus();

}  // namespace host
