// The Windows counters behind the clocks, and the precise wait on a high-resolution waitable
// timer.
#pragma once

#include <windows.h>

#include <cstdint>

#include "foundation/time/clocks.h"

namespace host {

ClockAccess windowsClockAccess();

// The steady clock's wait primitives with `timer` as the high-resolution timer; a null or
// invalid timer means none.
PreciseWaitAccess windowsPreciseWait(HANDLE timer);
// windowsPreciseWait with a new high-resolution waitable timer of its own, owned by the access
// and its copies; without a timer where Windows cannot create one (older Windows).
PreciseWaitAccess windowsPreciseWaitAccess();

// waitUntilPrecise with an optional high-resolution waitable timer (null for none).
void waitUntilPrecise(HANDLE timer, std::int64_t deadlineNs);

}  // namespace host
