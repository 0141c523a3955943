#include "foundation/platform/win32/named_mutex_testing.h"

#include <aclapi.h>
#include <sddl.h>

namespace host {

WinHandle plantMutex(const std::u16string& name, const std::u16string& sddl) {
    if (sddl.empty()) return WinHandle(::CreateMutexW(nullptr, FALSE, reinterpret_cast<LPCWSTR>(name.c_str())));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<LPCWSTR>(sddl.c_str()),
                                                               SDDL_REVISION_1, &descriptor, nullptr))
        return {};
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE mutex = ::CreateMutexW(&attributes, FALSE, reinterpret_cast<LPCWSTR>(name.c_str()));
    const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    ::LocalFree(descriptor);
    WinHandle held(mutex);
    if (existed) return {};  // someone else's; not what the test meant to plant
    return held;
}

std::u16string thisAccountSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    WinHandle held(token);
    BYTE buffer[256];
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) return {};
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return {};
    std::u16string sid(reinterpret_cast<const char16_t*>(text));
    ::LocalFree(text);
    return sid;
}

bool kernelObjectsReportSecurity() {
    WinHandle probe(::CreateMutexW(nullptr, FALSE, nullptr));
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!probe || ::GetSecurityInfo(probe.get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    ::LocalFree(descriptor);
    return true;
}

}  // namespace host
