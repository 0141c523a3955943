// The account database calls of the Windows build: NetUserGetInfo, NetUserModalsGet,
// LookupAccountSidW and GetComputerNameW; every buffer released on every path.
#include <windows.h>
#include <lm.h>

#include <ctime>

#include "accounts/local_accounts.h"
#include "foundation/text/win32/wide_text.h"

namespace host {
namespace {

struct NetBuffer {
    LPBYTE data = nullptr;
    ~NetBuffer() {
        if (data != nullptr) NetApiBufferFree(data);
    }
};

}  // namespace

LocalAccountApi windowsLocalAccountApi() {
    LocalAccountApi api;
    api.userInfo4 = [](const std::u16string& name, UserInfo4& out) -> std::uint32_t {
        NetBuffer buffer;
        const NET_API_STATUS status = NetUserGetInfo(nullptr, asWide(name), 4, &buffer.data);
        if (status != NERR_Success) return status;
        if (buffer.data == nullptr) return ERROR_INVALID_DATA;
        const auto* info = reinterpret_cast<const USER_INFO_4*>(buffer.data);
        out.name = info->usri4_name != nullptr ? fromWide(info->usri4_name) : std::u16string();
        if (info->usri4_user_sid != nullptr && IsValidSid(info->usri4_user_sid)) {
            const auto* sid = static_cast<const std::uint8_t*>(info->usri4_user_sid);
            out.sid.assign(sid, sid + GetLengthSid(info->usri4_user_sid));
        }
        out.flags = info->usri4_flags;
        out.passwordAge = info->usri4_password_age;
        out.accountExpires = info->usri4_acct_expires;
        out.passwordExpired = info->usri4_password_expired;
        return 0;
    };
    api.userModals0 = [](UserModals0& out) -> std::uint32_t {
        NetBuffer buffer;
        const NET_API_STATUS status = NetUserModalsGet(nullptr, 0, &buffer.data);
        if (status != NERR_Success) return status;
        if (buffer.data == nullptr) return ERROR_INVALID_DATA;
        const auto* info = reinterpret_cast<const USER_MODALS_INFO_0*>(buffer.data);
        out.minPasswordLength = info->usrmod0_min_passwd_len;
        out.maxPasswordAge = info->usrmod0_max_passwd_age;
        return 0;
    };
    api.lookupSid = [](std::span<const std::uint8_t> sidBytes) {
        SidLookup lookup;
        std::vector<std::uint8_t> sid(sidBytes.begin(), sidBytes.end());
        DWORD nameLength = 0;
        DWORD domainLength = 0;
        SID_NAME_USE use{};
        if (LookupAccountSidW(nullptr, sid.data(), nullptr, &nameLength, nullptr, &domainLength, &use) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER || nameLength < 1 || nameLength > 257 || domainLength < 1 ||
            domainLength > 257) {
            lookup.error = ERROR_INVALID_DATA;
            return lookup;
        }
        std::wstring name(nameLength, L'\0');
        std::wstring domain(domainLength, L'\0');
        if (!LookupAccountSidW(nullptr, sid.data(), name.data(), &nameLength, domain.data(), &domainLength, &use)) {
            lookup.error = GetLastError();
            return lookup;
        }
        name.resize(nameLength);
        domain.resize(domainLength);
        lookup.name = fromWide(name);
        lookup.domain = fromWide(domain);
        lookup.use = static_cast<std::uint32_t>(use);
        return lookup;
    };
    api.userInfo24 = [](const std::u16string& name, bool& linked) -> std::uint32_t {
        NetBuffer buffer;
        const NET_API_STATUS status = NetUserGetInfo(nullptr, asWide(name), 24, &buffer.data);
        if (status != NERR_Success) return status;
        if (buffer.data == nullptr) return ERROR_INVALID_DATA;
        linked = reinterpret_cast<const USER_INFO_24*>(buffer.data)->usri24_internet_identity != FALSE;
        return 0;
    };
    api.computerName = []() -> std::optional<std::u16string> {
        wchar_t buffer[16] = {};
        DWORD size = 16;
        if (!GetComputerNameW(buffer, &size)) return std::nullopt;
        return fromWide(std::wstring_view(buffer, size));
    };
    api.lookupName = [](const std::u16string& name) {
        NameLookup lookup;
        DWORD sidSize = 0;
        DWORD domainLength = 0;
        SID_NAME_USE use{};
        LookupAccountNameW(nullptr, asWide(name), nullptr, &sidSize, nullptr, &domainLength, &use);
        if (sidSize < 1 || sidSize > 68 || domainLength > 1024) {
            lookup.error = ERROR_INVALID_DATA;
            return lookup;
        }
        std::vector<std::uint8_t> sid(sidSize);
        std::wstring domain(domainLength + 1, L'\0');
        if (!LookupAccountNameW(nullptr, asWide(name), sid.data(), &sidSize, domain.data(), &domainLength, &use) ||
            !IsValidSid(sid.data())) {
            lookup.error = ERROR_INVALID_DATA;
            return lookup;
        }
        lookup.sid = std::move(sid);
        lookup.use = static_cast<std::uint32_t>(use);
        return lookup;
    };
    api.setPassword = [](const std::u16string& name, const autologon::Secret& password) -> std::uint32_t {
        USER_INFO_1003 info{};
        info.usri1003_password = const_cast<LPWSTR>(asWide(password.text()));
        return NetUserSetInfo(nullptr, asWide(name), 1003, reinterpret_cast<LPBYTE>(&info), nullptr);
    };
    api.nowSeconds = [] { return static_cast<std::uint64_t>(std::time(nullptr)); };
    return api;
}

LocalAccountApi platformLocalAccountApi() { return windowsLocalAccountApi(); }

}  // namespace host
