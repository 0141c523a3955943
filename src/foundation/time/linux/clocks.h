// The Linux counters behind the clocks: CLOCK_REALTIME shifted to the Windows epoch, and
// CLOCK_MONOTONIC in nanoseconds as the performance counter; a timerfd on CLOCK_MONOTONIC (the
// steady clock's) as the precise wait's high-resolution timer.
#pragma once

#include "foundation/time/clocks.h"

namespace host {

ClockAccess linuxClockAccess();
PreciseWaitAccess linuxPreciseWaitAccess();

}  // namespace host
