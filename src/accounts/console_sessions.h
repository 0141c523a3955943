// The Windows session calls behind console readiness and the console transfer (WTS, the
// process and session tokens, the console connect), one table per build: windowsConsoleSessionApi
// in win32/, the simulated machine's session list in linux/. Tests build their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host {

// WTS_INFO_CLASS values the console code reads.
enum class SessionInfoClass : std::uint32_t {
    userName = 5,
    domainName = 7,
    connectState = 8,
    clientProtocolType = 16,
};

struct ListedSession {
    std::uint32_t id = 0;
    std::int32_t state = 0;  // WTS_CONNECTSTATE_CLASS
};

// What a token says of its logon (TokenSessionId, TokenStatistics' AuthenticationId, TokenUser).
struct TokenLogonFacts {
    std::uint32_t sessionId = 0;
    std::uint32_t authenticationLow = 0;
    std::int32_t authenticationHigh = 0;
    std::vector<std::uint8_t> userSid;  // empty when it could not be read
};

struct ConsoleSessionApi {
    // ProcessIdToSessionId of the current process; no value on failure.
    std::function<std::optional<std::uint32_t>()> processSessionId;
    // WTSGetActiveConsoleSessionId.
    std::function<std::uint32_t()> activeConsoleSessionId;
    // WTSEnumerateSessionsW on the local server, in the system's order; no value on failure.
    std::function<std::optional<std::vector<ListedSession>>()> enumerateSessions;
    // WTSQuerySessionInformationW's buffer, exactly the bytes it reported; no value on failure.
    std::function<std::optional<std::vector<std::uint8_t>>(std::uint32_t sessionId, SessionInfoClass info)>
        querySession;
    // The process token (TOKEN_QUERY); no value when it cannot be opened or read.
    std::function<std::optional<TokenLogonFacts>()> processToken;
    // WTSQueryUserToken turned into the token a worker in that session runs with (the linked
    // full token of a limited administrator); throws WindowsOperationError "Interactive user
    // token" when the token cannot be had.
    std::function<TokenLogonFacts(std::uint32_t sessionId)> sessionUserToken;
    // The session reports WTS_SESSIONSTATE_UNLOCK; false when it cannot be read.
    std::function<bool(std::uint32_t sessionId)> sessionUnlocked;
    // WTSConnectSessionW(source, console target, empty password, no wait): 0 or the Windows error.
    std::function<std::uint32_t(std::uint32_t sourceSessionId, std::uint32_t consoleSessionId)> connectSession;
    // The pause between two observations of a transfer (100 ms).
    std::function<void()> pause;
};

ConsoleSessionApi platformConsoleSessionApi();

struct LocalAccountApi;

// A text of querySession: 2 to 8192 bytes, even, NUL-terminated inside the buffer, at most 1024
// characters. Throws std::runtime_error "console_transfer_identity_unavailable".
std::u16string querySessionText(const ConsoleSessionApi& api, std::uint32_t sessionId, SessionInfoClass info);

// The SID of the user logged on in a session (LookupAccountNameW of domain\user); empty with
// hasUser false when nobody is. Throws std::runtime_error "console_transfer_identity_unavailable".
std::vector<std::uint8_t> sessionUserSid(const ConsoleSessionApi& api, const LocalAccountApi& accounts,
                                         std::uint32_t sessionId, bool& hasUser);

}  // namespace host
