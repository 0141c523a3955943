// The display configuration query on a simulated desktop held in memory, as the Linux binding
// makes it on the simulated displays file, for tests that change the desktop between calls.
#pragma once

#include "display/topology/ccd/ccd_snapshot.h"
#include "foundation/platform/linux/machine/simulated_displays.h"

namespace host::testing {

// GetDisplayConfigBufferSizes and QueryDisplayConfig on `displays`, which must outlive the table.
NativeCcdQueryAccess memoryCcdQueryAccess(SimulatedDisplays& displays);

}  // namespace host::testing
