// What the service bridge asks of the console hand-off (the QEMU console lease and its helper
// process) when it admits or stops a session. Empty members answer "no hand-off".
#pragma once

#include <cstdint>
#include <functional>

namespace host {

struct ConsoleHandOffAccess {
    // True while a hand-off holds the console (its lease is current at nowMs).
    std::function<bool(std::int64_t nowMs)> leaseHeld;
    // The machine has a QEMU console the session would use.
    std::function<bool()> hasQemuConsole;
    // Cancels a running hand-off and joins its thread.
    std::function<void()> cancelHandOff;
};

}  // namespace host
