// Token facts from GetTokenInformation: the session, the logon id and the user's SID.
#include <windows.h>

#include <vector>

#include "host/bridge/session/session_identity.h"

namespace host {

TokenIdentityFacts readTokenIdentityFacts(std::intptr_t value) {
    const auto token = reinterpret_cast<HANDLE>(value);
    TokenIdentityFacts facts;
    DWORD session = 0;
    DWORD size = 0;
    if (::GetTokenInformation(token, TokenSessionId, &session, sizeof session, &size)) facts.sessionId = session;
    TOKEN_STATISTICS statistics{};
    if (::GetTokenInformation(token, TokenStatistics, &statistics, sizeof statistics, &size)) {
        facts.authenticationLow = statistics.AuthenticationId.LowPart;
        facts.authenticationHigh = statistics.AuthenticationId.HighPart;
    }
    size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    facts.userInformationBytes = size;
    if (size >= sizeof(TOKEN_USER) && size <= 8192) {
        std::vector<std::uint8_t> buffer(size);
        if (::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
            const PSID sid = user->User.Sid;
            if (sid != nullptr && ::IsValidSid(sid)) {
                const DWORD length = ::GetLengthSid(sid);
                const auto* bytes = static_cast<const std::uint8_t*>(sid);
                facts.userSid = std::vector<std::uint8_t>(bytes, bytes + length);
            }
        }
    }
    return facts;
}

}  // namespace host
