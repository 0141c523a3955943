// What the service bridge asks of the console's owners besides its own console operations.
// Empty members answer "no".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace host {

struct ConsoleHandOffAccess {
    // The native display service's QEMU console flag (read under that service's mutex).
    std::function<bool()> hasQemuConsole;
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
