// The logon facts of a token: its statistics, session and user, and the LSA's logon session data
// for its authentication id.
#include <windows.h>
#include <ntsecapi.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <stdexcept>
#include <vector>

#include "display/profile/logon_scope.h"
#include "foundation/text/text.h"

namespace host {
namespace {

[[noreturn]] void unavailable() { throw std::runtime_error("native_recovery_scope_unavailable"); }

class TokenHandle {
public:
    explicit TokenHandle(HANDLE handle) : handle_(handle) {}
    ~TokenHandle() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    TokenHandle(const TokenHandle&) = delete;
    TokenHandle& operator=(const TokenHandle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

template <class T>
bool tokenValue(HANDLE token, TOKEN_INFORMATION_CLASS kind, T& value) {
    DWORD size = 0;
    return GetTokenInformation(token, kind, &value, sizeof value, &size) != FALSE;
}

std::vector<unsigned char> tokenUser(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0 || size > 4096) unavailable();
    std::vector<unsigned char> buffer(size, 0);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) unavailable();
    return buffer;
}

PSID userSid(std::vector<unsigned char>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

HANDLE linkedToken(HANDLE token) {
    TOKEN_LINKED_TOKEN linked{};
    if (!tokenValue(token, TokenLinkedToken, linked) || linked.LinkedToken == nullptr) unavailable();
    return linked.LinkedToken;
}

NativeRecoveryScope tokenLogonScope(HANDLE token, std::uint32_t session) {
    if (session == 0 || session == 0xFFFFFFFFu) unavailable();
    TOKEN_STATISTICS statistics{};
    DWORD tokenSession = 0;
    if (!tokenValue(token, TokenStatistics, statistics) || !tokenValue(token, TokenSessionId, tokenSession)) unavailable();
    std::vector<unsigned char> user = tokenUser(token);
    PSECURITY_LOGON_SESSION_DATA data = nullptr;
    if (LsaGetLogonSessionData(&statistics.AuthenticationId, &data) != 0 || data == nullptr) unavailable();
    NativeLogonFacts facts;
    facts.tokenSession = tokenSession;
    facts.authenticationHigh = statistics.AuthenticationId.HighPart;
    facts.authenticationLow = statistics.AuthenticationId.LowPart;
    bool complete = data->Size >= 88 && data->Sid != nullptr && IsValidSid(data->Sid);
    LPWSTR sidText = nullptr;
    if (complete) {
        facts.sidMatchesToken = EqualSid(data->Sid, userSid(user)) != FALSE;
        facts.logonSession = data->Session;
        facts.logonTime = data->LogonTime.QuadPart;
        facts.logonType = data->LogonType;
        complete = ConvertSidToStringSidW(data->Sid, &sidText) != FALSE;
    }
    LsaFreeReturnBuffer(data);
    if (!complete) unavailable();
    try {
        facts.sid = toUtf8(std::u16string(reinterpret_cast<const char16_t*>(sidText)));
    } catch (...) {
        LocalFree(sidText);
        unavailable();
    }
    LocalFree(sidText);
    return logonScopeFromFacts(session, facts, GetTickCount64());
}

}  // namespace

NativeRecoveryScope recoveryScopeFromToken(std::uintptr_t value, std::uint32_t session) {
    const HANDLE token = reinterpret_cast<HANDLE>(value);
    NativeRecoveryScope scope = tokenLogonScope(token, session);
    TOKEN_ELEVATION_TYPE type{};
    if (!tokenValue(token, TokenElevationType, type)) unavailable();
    if (type == TokenElevationTypeDefault) return scope;
    if (type != TokenElevationTypeFull && type != TokenElevationTypeLimited) unavailable();
    const TokenHandle linked(linkedToken(token));
    NativeLinkedTokenFacts link;
    link.elevationType = static_cast<std::uint32_t>(type);
    std::vector<unsigned char> user = tokenUser(token);
    std::vector<unsigned char> linkedUser = tokenUser(linked.get());
    link.sameUser = EqualSid(userSid(user), userSid(linkedUser)) != FALSE;
    DWORD linkedSession = 0xFFFFFFFFu;
    if (!tokenValue(linked.get(), TokenSessionId, linkedSession)) unavailable();
    link.linkedSession = linkedSession;
    TOKEN_ELEVATION_TYPE linkedType{};
    if (!tokenValue(linked.get(), TokenElevationType, linkedType)) unavailable();
    link.linkedElevationType = static_cast<std::uint32_t>(linkedType);
    const TokenHandle back(linkedToken(linked.get()));
    TOKEN_STATISTICS own{}, backStatistics{};
    DWORD backSession = 0xFFFFFFFFu;
    if (!tokenValue(token, TokenStatistics, own) || !tokenValue(back.get(), TokenStatistics, backStatistics) ||
        !tokenValue(back.get(), TokenSessionId, backSession))
        unavailable();
    link.backLinkSameAuthentication = own.AuthenticationId.LowPart == backStatistics.AuthenticationId.LowPart &&
                                      own.AuthenticationId.HighPart == backStatistics.AuthenticationId.HighPart;
    link.backLinkSession = backSession;
    return scopeWithLinkedHalf(std::move(scope), link, [&] { return tokenLogonScope(linked.get(), session); },
                               GetTickCount64());
}

NativeRecoveryScope recoveryScopeForSession(std::uint32_t session) {
    HANDLE token = nullptr;
    if (!WTSQueryUserToken(session, &token) || token == nullptr) unavailable();
    const TokenHandle held(token);
    return recoveryScopeFromToken(reinterpret_cast<std::uintptr_t>(held.get()), session);
}

NativeRecoveryScope recoveryScopeForCurrentProcess() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) unavailable();
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) unavailable();
    const TokenHandle held(token);
    return recoveryScopeFromToken(reinterpret_cast<std::uintptr_t>(held.get()), session);
}

}  // namespace host
