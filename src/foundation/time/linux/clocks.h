// The Linux counters behind the clocks: CLOCK_REALTIME shifted to the Windows epoch, and
// CLOCK_MONOTONIC in nanoseconds as the performance counter.
#pragma once

#include "foundation/time/clocks.h"

namespace host {

ClockAccess linuxClockAccess();

}  // namespace host
