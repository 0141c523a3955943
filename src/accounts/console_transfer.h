// Moving a Remote Desktop session onto the console: what the calling process's own session looks
// like (the observation), why it cannot be moved now (the blocker), the settings program's
// eligibility object, and the transfer itself, which connects the session to the console and
// watches it arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace host {

struct DisplayState;
struct ConsoleSessionApi;
struct LocalAccountApi;

struct ConsoleTransferObservation {
    std::uint32_t sourceSessionId = 0;
    std::uint32_t consoleSessionId = 0xFFFFFFFFu;
    bool administrator = false;
    bool nativeProviderEnabled = false;
    bool displayInstalled = false;
    bool displayDeviceReady = false;
    bool rebootRequired = false;
    bool sourceActive = false;
    bool sessionIdentity = false;     // the process token's user is the source session's user
    bool consoleIdentity = false;     // the console session's user could be read
    bool consoleHasUser = false;
    bool consoleUserMatches = false;  // that user is the source session's user
    bool sourceDisconnected = false;
    std::int32_t sourceProtocol = -1;  // 0 console, 1 legacy, 2 RDP
};

struct ConsoleTransferAccess {
    std::function<ConsoleTransferObservation()> observe;
    // Connects the source session to the console; true on success.
    std::function<bool(std::uint32_t sourceSessionId, std::uint32_t consoleSessionId)> connect;
    std::function<void()> wait;
};

struct ConsoleTransferResult {
    bool requested = false;  // the connect was made and succeeded
    bool completed = false;  // the source session was then seen as the console session
};

// The calling process's session and the console. Never throws.
ConsoleTransferObservation observeConsoleTransfer(const DisplayState& display, bool nativeProviderEnabled);
ConsoleTransferObservation observeConsoleTransfer(const DisplayState& display, bool nativeProviderEnabled,
                                                  const ConsoleSessionApi& api, const LocalAccountApi& accounts,
                                                  bool administrator);

// The reason the observed session cannot be moved now, or "" when it can.
std::string consoleTransferBlocker(const ConsoleTransferObservation& observation, bool allowDisconnectedSource);

// {"supported":..,"eligible":..,"reason":..,"sourceSessionId":..,"consoleSessionId":..}
std::string consoleTransferEligibilityJson(const ConsoleTransferObservation& observation);

// Re-checks twice, connects, then watches for the arrival (at most 10 observations). Throws
// std::runtime_error "console_transfer_<blocker>", "console_transfer_session_changed" or
// "console_transfer_rejected"; the access's own exceptions pass through.
ConsoleTransferResult requireConsoleTransfer(const ConsoleTransferAccess& access, std::uint32_t sourceSessionId,
                                             std::uint32_t consoleSessionId, bool allowDisconnectedSource);

// The settings program's transfer of its own session. Throws std::runtime_error "Administrator
// approval is required to change machine settings" for a process that is not an administrator,
// otherwise as requireConsoleTransfer.
ConsoleTransferResult requestOwnConsoleTransfer(std::uint32_t sourceSessionId, std::uint32_t consoleSessionId);
// The same with the system reached through the given tables.
ConsoleTransferResult requestOwnConsoleTransfer(std::uint32_t sourceSessionId, std::uint32_t consoleSessionId,
                                                bool administrator, const ConsoleSessionApi& api,
                                                const std::function<ConsoleTransferObservation()>& observe);

}  // namespace host
