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

// One logon in one session.
struct StreamConsoleBinding {
    std::uint32_t sessionId = 0;
    std::uint32_t authenticationLow = 0;
    std::int32_t authenticationHigh = 0;
    SidBytes userSid;
};

// Equal when the session ids are equal and neither 0 nor 0xFFFFFFFF, the logons are the same and
// the SIDs are non-empty and byte-equal.
bool sameSourceBinding(const StreamConsoleBinding& a, const StreamConsoleBinding& b);
StreamConsoleBinding entryBinding(const ConsoleSessionEntry& entry);

// The verdict for the console. Empty value: reason "windows_session_unknown", nothing ready.
struct WindowsSessionReadiness {
    StreamConsoleBinding binding;  // the account's session that is or should be on the console
    std::int32_t consoleSessionId = -1;
    std::string reason = "windows_session_unknown";
    bool ready = false;     // the account's unlocked session already owns the console
    bool eligible = false;  // its session may be moved onto the console
};

struct ConsoleSessionApi;
struct LocalAccountApi;

// Never throws; a failed query leaves its fields at their initial values.
StreamConsoleIdentity lookupStreamConsoleIdentity(std::uint32_t consoleSessionId);
StreamConsoleIdentity lookupStreamConsoleIdentity(std::uint32_t consoleSessionId, const ConsoleSessionApi& api,
                                                  const LocalAccountApi& accounts,
                                                  const std::function<SidBytes()>& accountSid);

// The console status; identities come from `identityLookup` (the caller may cache them). Only
// reads the console when the native display provider is enabled.
ConsoleDisplayStatus consoleDisplayStatus(const ConsoleIdentityFunction& identityLookup);

WindowsSessionReadiness windowsSessionReadiness(const ConsoleDisplayStatus& status);

// The binding of the calling process's own session. Throws std::runtime_error
// "windows_session_unknown".
StreamConsoleBinding currentStreamConsoleBinding();
StreamConsoleBinding currentStreamConsoleBinding(const ConsoleSessionApi& api);

// <host data directory>\private\rdp-credentials.dpapi
std::filesystem::path rdpCredentialsPath();

}  // namespace host
