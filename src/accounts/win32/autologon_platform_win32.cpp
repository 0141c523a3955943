// The autologon calls of the Windows build: the Winlogon and policy keys in the 64-bit
// registry view, the LSA private data "DefaultPassword", LogonUserW and the console session.
#include <windows.h>
#include <ntsecapi.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <cstdio>
#include <vector>

#include "accounts/autologon/autologon_platform.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/text/text.h"
#include "foundation/text/win32/wide_text.h"

namespace host::autologon {
namespace {

struct Key {
    HKEY key = nullptr;
    ~Key() {
        if (key != nullptr) RegCloseKey(key);
    }
};

LONG openKey(std::u16string_view path, REGSAM access, Key& key) {
    const std::u16string text(path);
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, asWide(text), 0, access | KEY_WOW64_64KEY, &key.key);
}

struct Policy {
    LSA_HANDLE handle = nullptr;
    ~Policy() {
        if (handle != nullptr) LsaClose(handle);
    }
};

std::uint32_t openPolicy(ACCESS_MASK access, Policy& policy) {
    LSA_OBJECT_ATTRIBUTES attributes{};
    return LsaNtStatusToWinError(LsaOpenPolicy(nullptr, &attributes, access, &policy.handle));
}

LSA_UNICODE_STRING lsaText(std::u16string& text) {
    LSA_UNICODE_STRING s{};
    s.Buffer = reinterpret_cast<PWSTR>(text.data());
    s.Length = static_cast<USHORT>(text.size() * 2);
    s.MaximumLength = static_cast<USHORT>(text.size() * 2 + 2);
    return s;
}

std::u16string tokenUserSid(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size < 16 || size > 65536) return {};
    std::vector<std::uint8_t> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
    std::u16string sid = fromWide(text);
    LocalFree(text);
    return sid;
}

std::u16string sessionText(DWORD session, WTS_INFO_CLASS what, bool& ok) {
    wchar_t* buffer = nullptr;
    DWORD bytes = 0;
    ok = WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, what, &buffer, &bytes) != 0;
    if (!ok || buffer == nullptr) {
        ok = false;
        return {};
    }
    std::u16string text = fromWide(buffer);
    WTSFreeMemory(buffer);
    return text;
}

LogonObservation observe(const Account& account) {
    LogonObservation seen;
    const DWORD console = WTSGetActiveConsoleSessionId();
    if (console == 0xFFFFFFFF) return seen;
    bool ok = false;
    const std::u16string user = sessionText(console, WTSUserName, ok);
    if (!ok || user.empty()) return seen;
    bool domainOk = false;
    const std::u16string domain = sessionText(console, WTSDomainName, domainOk);
    if (!equalsIgnoringAsciiCase(domain, account.domain) || !equalsIgnoringAsciiCase(user, account.userName)) {
        return seen;
    }
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) return seen;
    const std::u16string ownSid = tokenUserSid(own);
    CloseHandle(own);
    if (ownSid.empty()) return seen;
    if (ownSid == u"S-1-5-18") {
        HANDLE token = nullptr;
        if (!WTSQueryUserToken(console, &token)) return seen;
        const std::u16string sid = tokenUserSid(token);
        CloseHandle(token);
        if (sid.empty() || sid != account.sid) return seen;
    } else {
        DWORD session = 0;
        if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session != console || ownSid != account.sid) {
            return seen;
        }
    }
    SYSTEMTIME now{};
    GetSystemTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    seen.loggedIn = true;
    seen.observedAt = text;
    return seen;
}

}  // namespace

AutologonPlatform windowsAutologonPlatform() {
    AutologonPlatform p;
    p.openKey = [](std::u16string_view path) -> std::uint32_t {
        Key key;
        return static_cast<std::uint32_t>(openKey(path, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, key));
    };
    p.queryValue = [](std::u16string_view path, std::u16string_view name, bool withData) {
        RegistryRead read;
        Key key;
        LONG error = openKey(path, KEY_QUERY_VALUE, key);
        if (error != ERROR_SUCCESS) {
            read.error = static_cast<std::uint32_t>(error);
            return read;
        }
        const std::u16string valueName(name);
        DWORD type = 0;
        DWORD size = 0;
        error = RegQueryValueExW(key.key, asWide(valueName), nullptr, &type, nullptr, &size);
        if (error != ERROR_SUCCESS) {
            read.error = static_cast<std::uint32_t>(error);
            return read;
        }
        read.type = type;
        read.size = size;
        if (!withData) return read;
        if (size > kWinlogonValueMaxBytes) {
            read.error = ERROR_MORE_DATA;
            return read;
        }
        read.data.resize(size);
        DWORD type2 = 0;
        DWORD size2 = size;
        error = RegQueryValueExW(key.key, asWide(valueName), nullptr, &type2, size ? read.data.data() : nullptr, &size2);
        if (error != ERROR_SUCCESS) {
            read.error = static_cast<std::uint32_t>(error);
        } else if (size2 != size || type2 != type) {
            read.error = ERROR_INVALID_DATA;
        }
        return read;
    };
    p.keyCounts = [](std::u16string_view path, std::uint32_t& subkeys, std::uint32_t& values) -> std::uint32_t {
        Key key;
        LONG error = openKey(path, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, key);
        if (error != ERROR_SUCCESS) return static_cast<std::uint32_t>(error);
        DWORD s = 0;
        DWORD v = 0;
        error = RegQueryInfoKeyW(key.key, nullptr, nullptr, nullptr, &s, nullptr, nullptr, &v, nullptr, nullptr,
                                 nullptr, nullptr);
        subkeys = s;
        values = v;
        return static_cast<std::uint32_t>(error);
    };
    p.writeWinlogonValue = [](std::u16string_view name, const WinlogonValue& value, std::uint32_t& openError) {
        Key key;
        openError = static_cast<std::uint32_t>(openKey(kWinlogonKey, KEY_SET_VALUE, key));
        if (openError != 0) return openError;
        const std::u16string valueName(name);
        LONG error = ERROR_SUCCESS;
        if (!value.present) {
            error = RegDeleteValueW(key.key, asWide(valueName));
            if (error == ERROR_FILE_NOT_FOUND) error = ERROR_SUCCESS;
        } else {
            error = RegSetValueExW(key.key, asWide(valueName), 0, value.type, value.data.data(),
                                   static_cast<DWORD>(value.data.size()));
        }
        if (error == ERROR_SUCCESS) error = RegFlushKey(key.key);
        return static_cast<std::uint32_t>(error);
    };
    p.retrieveLsaPassword = [] {
        LsaRead read;
        Policy policy;
        read.openError = openPolicy(POLICY_GET_PRIVATE_INFORMATION, policy);
        if (read.openError != 0) return read;
        std::u16string keyName(kLsaDefaultPasswordKey);
        LSA_UNICODE_STRING key = lsaText(keyName);
        PLSA_UNICODE_STRING data = nullptr;
        const NTSTATUS status = LsaRetrievePrivateData(policy.handle, &key, &data);
        read.error = LsaNtStatusToWinError(status);
        if (read.error == 0 && data != nullptr) {
            read.hasData = true;
            read.hasBuffer = data->Buffer != nullptr;
            if (read.hasBuffer && data->Length <= 4098) {
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(data->Buffer);
                read.bytes.assign(bytes, bytes + data->Length);
            } else {
                // Refused by its size or its missing buffer; the content is not copied.
                read.bytes.assign(data->Length, 0);
            }
            if (data->Buffer != nullptr) secureZero(data->Buffer, data->MaximumLength);
        }
        if (data != nullptr) LsaFreeMemory(data);
        return read;
    };
    p.storeLsaPassword = [](bool present, const std::u16string& text, std::uint32_t& openError, std::uint32_t& error) {
        Policy policy;
        openError = openPolicy(POLICY_CREATE_SECRET, policy);
        if (openError != 0) return;
        std::u16string keyName(kLsaDefaultPasswordKey);
        LSA_UNICODE_STRING key = lsaText(keyName);
        LSA_UNICODE_STRING data{};
        data.Buffer = const_cast<PWSTR>(reinterpret_cast<const wchar_t*>(text.c_str()));
        data.Length = static_cast<USHORT>(text.size() * 2);
        data.MaximumLength = static_cast<USHORT>(text.size() * 2 + 2);
        error = LsaNtStatusToWinError(LsaStorePrivateData(policy.handle, &key, present ? &data : nullptr));
    };
    p.logonInteractive = [](const std::u16string& user, const std::u16string& domain, const Secret& password) {
        LogonAnswer answer;
        HANDLE token = nullptr;
        if (!LogonUserW(asWide(user), asWide(domain), asWide(password.text()), LOGON32_LOGON_INTERACTIVE,
                        LOGON32_PROVIDER_DEFAULT, &token)) {
            answer.error = GetLastError();
            return answer;
        }
        answer.tokenSid = tokenUserSid(token);
        CloseHandle(token);
        return answer;
    };
    p.logonNetwork = [](const std::u16string& user, const std::u16string& domain, const Secret& password) {
        HANDLE token = nullptr;
        if (!LogonUserW(asWide(user), domain.empty() ? nullptr : asWide(domain), asWide(password.text()),
                        LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token)) {
            return static_cast<std::uint32_t>(GetLastError());
        }
        CloseHandle(token);
        return std::uint32_t{0};
    };
    p.observeLogon = [](const Account& account) {
        try {
            return observe(account);
        } catch (...) {
            return LogonObservation{};
        }
    };
    return p;
}

AutologonPlatform platformAutologonPlatform() { return windowsAutologonPlatform(); }

}  // namespace host::autologon
