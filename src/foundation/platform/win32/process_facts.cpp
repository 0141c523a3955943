#include "foundation/platform/win32/process_facts.h"

#include <windows.h>
#include <sddl.h>
#include <wtsapi32.h>

#include "foundation/platform/win32/handles.h"
#include "foundation/text/text.h"

namespace host {

std::vector<std::uint8_t> processUserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    WinHandle holder(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    return std::vector<std::uint8_t>(bytes, bytes + ::GetLengthSid(sid));
}

std::optional<std::string> sidText(const void* sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(const_cast<void*>(sid), &text)) return std::nullopt;
    LocalMemory<wchar_t> holder(text);
    return toUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), ::wcslen(text)));
}

ProcessFactsAccess windowsProcessFactsAccess() {
    ProcessFactsAccess access;
    access.moduleFileName = [](char16_t* buffer, std::uint32_t capacity, std::uint32_t& error) {
        static_assert(sizeof(char16_t) == sizeof(wchar_t));
        const DWORD length =
            ::GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buffer), capacity);
        error = ::GetLastError();
        return static_cast<std::uint32_t>(length);
    };
    access.administratorsMembership = []() -> std::optional<bool> {
        BYTE sidBuffer[SECURITY_MAX_SID_SIZE];
        DWORD sidSize = sizeof sidBuffer;
        if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sidBuffer, &sidSize)) {
            return std::nullopt;
        }
        // A null token means the calling thread's effective token; the check treats deny-only
        // groups as absent, so a filtered administrator token answers false.
        BOOL member = FALSE;
        if (!::CheckTokenMembership(nullptr, sidBuffer, &member)) return std::nullopt;
        return member != FALSE;
    };
    access.activeConsoleSessionId = [] {
        return static_cast<std::uint32_t>(::WTSGetActiveConsoleSessionId());
    };
    access.enumerateSessions = []() -> std::optional<std::vector<SessionEntry>> {
        WTS_SESSION_INFOW* sessions = nullptr;
        DWORD count = 0;
        if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
            return std::nullopt;
        }
        std::vector<SessionEntry> entries;
        try {
            entries.reserve(count);
            for (DWORD i = 0; i < count; ++i) {
                entries.push_back({static_cast<std::uint32_t>(sessions[i].SessionId),
                                   static_cast<SessionState>(sessions[i].State)});
            }
        } catch (...) {
            ::WTSFreeMemory(sessions);
            return std::nullopt;
        }
        ::WTSFreeMemory(sessions);
        return entries;
    };
    return access;
}

ProcessFactsAccess platformProcessFactsAccess() { return windowsProcessFactsAccess(); }

}  // namespace host
