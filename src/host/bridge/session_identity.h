// Who a Windows session's user is: session id, logon LUID and user SID, as messages and
// diagnostics carry it: {"sessionId","authenticationLow","authenticationHigh","userSid"}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace host
