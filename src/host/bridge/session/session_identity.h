// Who a Windows session's user is: session id, logon LUID and user SID, as messages and
// diagnostics carry it: {"sessionId","authenticationLow","authenticationHigh","userSid"}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accounts/console_readiness.h"

namespace host {

struct WindowsSessionIdentity {
    std::uint32_t sessionId = 0;
    std::uint32_t authenticationLow = 0;
    std::int32_t authenticationHigh = 0;
    std::vector<std::uint8_t> userSid;  // 1 to 68 bytes
};

// A SID in binary form is well formed when it has at least 8 bytes, revision 1, at most 15
// sub-authorities and exactly 8 + 4 x that many bytes.
bool isWellFormedSid(const std::vector<std::uint8_t>& sid);
// "S-1-<authority>-<sub>-..." as ConvertSidToStringSidW writes it; nothing when not well formed.
std::optional<std::string> sidToText(const std::vector<std::uint8_t>& sid);
// The reverse, for the text forms sidToText writes; nothing for anything else.
std::optional<std::vector<std::uint8_t>> sidFromText(const std::string& text);
// S-1-5-18.
bool isLocalSystemSid(const std::vector<std::uint8_t>& sid);

// Throws "windows_session_unknown" for session 0 or 0xFFFFFFFF or a SID that is not well formed.
std::string sessionIdentityJson(const WindowsSessionIdentity& identity);

// What a user token says of its session (GetTokenInformation: TokenSessionId, TokenStatistics'
// authentication id, TokenUser); a member without a value could not be read.
struct TokenIdentityFacts {
    std::optional<std::uint32_t> sessionId;
    std::optional<std::uint32_t> authenticationLow;
    std::optional<std::int32_t> authenticationHigh;
    std::uint32_t userInformationBytes = 0;  // the size TokenUser needed
    std::optional<std::vector<std::uint8_t>> userSid;
};
// The identity when the token belongs to `sessionId` (not 0 or 0xFFFFFFFF) and its SID is
// valid and 1 to 68 bytes. Throws "windows_session_unknown" otherwise.
WindowsSessionIdentity tokenSessionIdentity(const TokenIdentityFacts& facts, std::uint32_t sessionId);
// The facts of a token handle (a HANDLE on Windows; on Linux the simulated session whose user
// the token stands for). Never throws; unreadable facts stay empty.
TokenIdentityFacts readTokenIdentityFacts(std::intptr_t token);
WindowsSessionIdentity tokenSessionIdentity(std::intptr_t token, std::uint32_t sessionId);

// The console readiness text of the service diagnostics: reason, ready, eligible, complete,
// configuredIdentity, consoleIdentityKnown, consoleOccupied and the session counts. Throws
// "windows_session_unknown" for more than 64 session entries.
std::string consoleReadinessJson(const ConsoleDisplayStatus& snapshot);

}  // namespace host
