// The console session calls on Windows: WTS for the sessions and the console connect, the
// process token and each session user's token for the logons.
#include <windows.h>
#include <wtsapi32.h>

#include "accounts/console_sessions.h"
#include "foundation/platform/win32/handles.h"
#include "foundation/platform/win32/win32_error.h"
#include "servicecontrol/service_control.h"

namespace host {
namespace {

std::vector<std::uint8_t> tokenBytes(HANDLE token, TOKEN_INFORMATION_CLASS info) {
    DWORD size = 0;
    ::GetTokenInformation(token, info, nullptr, 0, &size);
    if (size == 0 || size > 8192) return {};
    std::vector<std::uint8_t> bytes(size);
    if (!::GetTokenInformation(token, info, bytes.data(), size, &size)) return {};
    return bytes;
}

std::vector<std::uint8_t> tokenUserSid(HANDLE token) {
    const std::vector<std::uint8_t> bytes = tokenBytes(token, TokenUser);
    if (bytes.size() < sizeof(TOKEN_USER)) return {};
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(bytes.data())->User.Sid;
    if (sid == nullptr || !::IsValidSid(sid)) return {};
    const auto* first = static_cast<const std::uint8_t*>(sid);
    return std::vector<std::uint8_t>(first, first + ::GetLengthSid(sid));
}

std::optional<TokenLogonFacts> tokenFacts(HANDLE token) {
    TokenLogonFacts facts;
    DWORD session = 0;
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenSessionId, &session, sizeof session, &size)) return std::nullopt;
    facts.sessionId = session;
    TOKEN_STATISTICS statistics{};
    if (!::GetTokenInformation(token, TokenStatistics, &statistics, sizeof statistics, &size)) return std::nullopt;
    facts.authenticationLow = statistics.AuthenticationId.LowPart;
    facts.authenticationHigh = statistics.AuthenticationId.HighPart;
    facts.userSid = tokenUserSid(token);
    return facts;
}

}  // namespace

ConsoleSessionApi platformConsoleSessionApi() {
    ConsoleSessionApi api;
    api.processSessionId = []() -> std::optional<std::uint32_t> {
        DWORD session = 0;
        if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return std::nullopt;
        return static_cast<std::uint32_t>(session);
    };
    api.activeConsoleSessionId = [] { return static_cast<std::uint32_t>(::WTSGetActiveConsoleSessionId()); };
    api.enumerateSessions = []() -> std::optional<std::vector<ListedSession>> {
        WTS_SESSION_INFOW* sessions = nullptr;
        DWORD count = 0;
        if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) return std::nullopt;
        std::vector<ListedSession> list;
        list.reserve(count);
        for (DWORD i = 0; i < count; ++i) {
            list.push_back({static_cast<std::uint32_t>(sessions[i].SessionId),
                            static_cast<std::int32_t>(sessions[i].State)});
        }
        ::WTSFreeMemory(sessions);
        return list;
    };
    api.querySession = [](std::uint32_t id, SessionInfoClass info) -> std::optional<std::vector<std::uint8_t>> {
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, id, static_cast<WTS_INFO_CLASS>(info), &buffer,
                                           &bytes)) {
            return std::nullopt;
        }
        std::optional<std::vector<std::uint8_t>> result;
        if (buffer != nullptr && bytes <= 65536) {
            const auto* first = reinterpret_cast<const std::uint8_t*>(buffer);
            result = std::vector<std::uint8_t>(first, first + bytes);
        }
        if (buffer != nullptr) ::WTSFreeMemory(buffer);
        return result;
    };
    api.processToken = []() -> std::optional<TokenLogonFacts> {
        WinHandle token;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return std::nullopt;
        return tokenFacts(token.get());
    };
    api.sessionUserToken = [](std::uint32_t id) {
        WinHandle user;
        if (!::WTSQueryUserToken(id, user.put())) throw lastWindowsError("Interactive user token");
        // A limited administrator's worker runs with the linked full token, whose logon is its own.
        WinHandle linked;
        HANDLE chosen = user.get();
        TOKEN_ELEVATION_TYPE elevation = TokenElevationTypeDefault;
        DWORD size = 0;
        if (::GetTokenInformation(user.get(), TokenElevationType, &elevation, sizeof elevation, &size) &&
            elevation == TokenElevationTypeLimited) {
            TOKEN_LINKED_TOKEN link{};
            if (!::GetTokenInformation(user.get(), TokenLinkedToken, &link, sizeof link, &size)) {
                throw lastWindowsError("Interactive user token");
            }
            linked.reset(link.LinkedToken);
            chosen = linked.get();
        }
        const std::optional<TokenLogonFacts> facts = tokenFacts(chosen);
        if (!facts) throw lastWindowsError("Interactive user token");
        return *facts;
    };
    api.sessionUnlocked = [](std::uint32_t id) { return isTransferSessionUnlocked(id); };
    api.connectSession = [](std::uint32_t source, std::uint32_t console) -> std::uint32_t {
        wchar_t empty[1] = {L'\0'};
        if (::WTSConnectSessionW(source, console, empty, FALSE)) return 0;
        const DWORD code = ::GetLastError();
        return code == 0 ? 1u : static_cast<std::uint32_t>(code);
    };
    api.pause = [] { ::Sleep(100); };
    return api;
}

}  // namespace host
