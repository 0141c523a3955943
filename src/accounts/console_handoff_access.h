// What the service bridge asks of the console hand-off (the QEMU console lease and its helper
// process) when it admits or stops a session. Empty members answer "no hand-off".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace host {

struct ConsoleHandOffAccess {
    // True while a hand-off holds the console (its lease is current at nowMs).
    std::function<bool(std::int64_t nowMs)> leaseHeld;
    // The machine has a QEMU console the session would use.
    std::function<bool()> hasQemuConsole;
    // Cancels a running hand-off and joins its thread.
    std::function<void()> cancelHandOff;
    // The console readiness object text of the diagnostics report (the console status with a
    // direct console identity lookup); may throw. Empty member: not available.
    std::function<std::string()> consoleReadinessJson;

    // Console profile recovery on session changes. An unlock, console connect or logon of the
    // active session makes a waiting recovery record of that session try again at once.
    std::function<void(std::uint32_t sessionId)> retryWaitingProfileRecovery;
    // Starts the console profile recovery check for the console as it now is.
    std::function<void(std::uint32_t activeSessionId, bool unlocked)> checkProfileRecovery;
};

}  // namespace host
