#include <sys/timerfd.h>

#include <cstdint>

#include "stream/waits/signalling.h"

namespace host {

bool armRelativeTimer(void* timer, std::int64_t nanoseconds) {
    const std::int64_t ns = relativeTimerUnits(nanoseconds) * 100;
    itimerspec spec{};
    spec.it_value.tv_sec = ns / 1000000000;
    spec.it_value.tv_nsec = ns % 1000000000;
    return timerfd_settime(static_cast<int>(reinterpret_cast<std::intptr_t>(timer)), 0, &spec, nullptr) == 0;
}

}  // namespace host
