// The console's Windows sessions as the service sees them, and whether the configured Remote
// Desktop account's session is on the console or could be moved there. The capabilities report
// and the console hand-off read the verdict.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace host {

using SidBytes = std::vector<std::uint8_t>;

// One Windows session seen by the service.
struct ConsoleSessionEntry {
    std::uint32_t sessionId = 0;
    std::uint32_t authenticationIdLow = 0;  // LUID and SID only when identityKnown
    std::int32_t authenticationIdHigh = 0;
    SidBytes userSid;
    std::int32_t connectState = 0;  // 0 active, 4 disconnected
    std::uint16_t protocol = 0xFFFF;  // 0 console, 2 RDP; 0xFFFF when not read
    bool identityKnown = false;
    bool unlocked = false;
    friend bool operator==(const ConsoleSessionEntry&, const ConsoleSessionEntry&) = default;
};

// The identity of the console as seen from a console session id.
struct StreamConsoleIdentity {
    SidBytes accountSid;      // the configured Remote Desktop account; empty when none
    SidBytes consoleUserSid;  // empty when no user is logged on
    bool consoleUserResolved = false;
    bool consoleHasUser = false;
    bool sessionsComplete = false;
    std::vector<ConsoleSessionEntry> sessions;  // at most 64
    friend bool operator==(const StreamConsoleIdentity&, const StreamConsoleIdentity&) = default;
};

using ConsoleIdentityFunction = std::function<StreamConsoleIdentity(std::uint32_t consoleSessionId)>;

struct ConsoleDisplayStatus {
    std::int32_t consoleSessionId = -1;
    bool nativeProviderEnabled = false;
    bool displayInstalled = false;
    bool displayDeviceReady = false;
    bool rebootRequired = false;
    StreamConsoleIdentity identity;
};

// The verdict for the console. Empty value: reason "windows_session_unknown", nothing ready.
struct ConsoleSessionReadiness {
    std::int32_t consoleSessionId = -1;
    std::string reason = "windows_session_unknown";
    bool ready = false;        // the session already owns the console
    bool recoverable = false;  // a hand-off to the session is possible
};

// Never throws; a failed query leaves its fields at their initial values.
StreamConsoleIdentity lookupStreamConsoleIdentity(std::uint32_t consoleSessionId);

// The console status; identities come from `identityLookup` (the caller may cache them). Only
// reads the console when the native display provider is enabled.
ConsoleDisplayStatus consoleDisplayStatus(const ConsoleIdentityFunction& identityLookup);

ConsoleSessionReadiness windowsSessionReadiness(const ConsoleDisplayStatus& status);

// <host data directory>\private\rdp-credentials.dpapi
std::filesystem::path rdpCredentialsPath();

}  // namespace host
