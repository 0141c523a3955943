// The broker's shutdown or restart through InitiateShutdownW: impersonating the console user
// when one is signed in (so that Windows applies that user's rules and shows the notice), else
// with the service's own token.
#include <windows.h>

#include <wtsapi32.h>

#include "broker/requests/power_requests.h"
#include "foundation/platform/win32/handles.h"

namespace host {
namespace {

constexpr DWORD kShutdownReason = 0x80040001;  // planned | application | maintenance
constexpr wchar_t kShutdownMessage[] = L"Zorvane에서 원격으로 요청했어요.";

// SeShutdownPrivilege enabled on the token: 0, or why not (1300 when the token lacks it).
DWORD enableShutdownPrivilege(HANDLE token) {
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!::LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &privileges.Privileges[0].Luid)) {
        return ::GetLastError();
    }
    ::SetLastError(0);
    if (!::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr)) {
        const DWORD error = ::GetLastError();
        return error != 0 ? error : ERROR_PRIVILEGE_NOT_HELD;
    }
    return ::GetLastError();
}

DWORD startShutdown(bool restart) {
    return ::InitiateShutdownW(nullptr, const_cast<wchar_t*>(kShutdownMessage), kPowerShutdownGraceSeconds,
                               restart ? SHUTDOWN_RESTART : SHUTDOWN_POWEROFF, kShutdownReason);
}

}  // namespace

std::uint32_t initiateRemoteShutdown(bool restart) {
    const DWORD session = ::WTSGetActiveConsoleSessionId();
    HANDLE userToken = nullptr;
    if (session != 0xFFFFFFFF && ::WTSQueryUserToken(session, &userToken)) {
        WinHandle user(userToken);
        HANDLE duplicate = nullptr;
        if (!::DuplicateTokenEx(userToken, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr,
                                SecurityImpersonation, TokenImpersonation, &duplicate)) {
            return ::GetLastError();
        }
        WinHandle impersonation(duplicate);
        if (const DWORD error = enableShutdownPrivilege(duplicate)) return error;
        if (!::SetThreadToken(nullptr, duplicate)) return ::GetLastError();
        const DWORD result = startShutdown(restart);
        ::RevertToSelf();
        return result;
    }
    HANDLE processToken = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &processToken)) {
        return ::GetLastError();
    }
    WinHandle own(processToken);
    if (const DWORD error = enableShutdownPrivilege(processToken)) return error;
    return startShutdown(restart);
}

}  // namespace host
