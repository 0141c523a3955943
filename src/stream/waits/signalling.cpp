#include "stream/waits/signalling.h"

#include <algorithm>

namespace host {

std::int64_t relativeTimerUnits(std::int64_t nanoseconds) { return std::max<std::int64_t>(1, nanoseconds / 100); }

void SignalledFlag::set(bool value) {
    value_.store(value);
    if (value && signalEvent_) signalEvent_();
}

}  // namespace host
