// The machine calls behind NativeAccess, mirrored closely on the Windows ones: registry values
// of HKLM in the 64-bit view, the LSA private data, the console user's logon, the logon with a
// password and the account database (accounts/local_accounts.h). windowsAutologonPlatform in
// win32/, linuxAutologonPlatform in linux/ (the simulated registry, an LSA secret store and the
// simulated account database).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/autologon/autologon_types.h"

namespace host::autologon {

inline constexpr std::u16string_view kWinlogonKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
inline constexpr std::u16string_view kPoliciesSystemKey =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr std::u16string_view kEasPoliciesKey = u"SYSTEM\\CurrentControlSet\\Control\\EAS\\Policies";
inline constexpr std::u16string_view kLsaDefaultPasswordKey = u"DefaultPassword";

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;

struct RegistryRead {
    std::uint32_t error = 0;  // 0, ERROR_FILE_NOT_FOUND for a missing value, or another code
    std::uint32_t type = 0;
    std::uint32_t size = 0;   // the byte size the first query reported
    std::vector<std::uint8_t> data;
};

struct LsaRead {
    std::uint32_t openError = 0;  // LsaOpenPolicy, as a Windows error
    std::uint32_t error = 0;      // LsaRetrievePrivateData, mapped by LsaNtStatusToWinError
    bool hasData = false;         // a data record came back
    bool hasBuffer = false;       // it carried a buffer
    std::vector<std::uint8_t> bytes;  // zeroed by the reader after use
};

struct LogonAnswer {
    std::uint32_t error = 0;  // 0, or GetLastError of LogonUserW
    // The string SID of the token's user; empty when it could not be read.
    std::u16string tokenSid;
};

struct AutologonPlatform {
    // RegOpenKeyExW(HKLM, key, KEY_WOW64_64KEY | query [| enumerate]): 0 or the error.
    std::function<std::uint32_t(std::u16string_view key)> openKey;
    // Two-call RegQueryValueExW read of at most 4096 bytes; with withData false only the type
    // and size. A second answer that differs from the first in type or size: ERROR_INVALID_DATA.
    // A size above 4096 comes back with error ERROR_MORE_DATA and no data.
    std::function<RegistryRead(std::u16string_view key, std::u16string_view name, bool withData)> queryValue;
    // RegQueryInfoKeyW: 0 and the counts, or the error.
    std::function<std::uint32_t(std::u16string_view key, std::uint32_t& subkeys, std::uint32_t& values)> keyCounts;
    // RegSetValueExW (present) or RegDeleteValueW (absent; a missing value is success), then
    // RegFlushKey, on the Winlogon key. 0, or the failing call's error; openError for the open.
    std::function<std::uint32_t(std::u16string_view name, const WinlogonValue& value, std::uint32_t& openError)>
        writeWinlogonValue;
    std::function<LsaRead()> retrieveLsaPassword;
    // LsaStorePrivateData of the text (present) or of no data (absent). Errors as for reading.
    std::function<void(bool present, const std::u16string& text, std::uint32_t& openError, std::uint32_t& error)>
        storeLsaPassword;
    // LogonUserW(user, domain, password, LOGON32_LOGON_INTERACTIVE), the token closed at once.
    std::function<LogonAnswer(const std::u16string& user, const std::u16string& domain, const Secret& password)>
        logonInteractive;
    // LogonUserW(user, domain or none when empty, password, LOGON32_LOGON_NETWORK): 0 or the error.
    std::function<std::uint32_t(const std::u16string& user, const std::u16string& domain, const Secret& password)>
        logonNetwork;
    // Whether the account is the console session's user (observeLogon's rules); never throws.
    std::function<LogonObservation(const Account& account)> observeLogon;
};

AutologonPlatform windowsAutologonPlatform();
AutologonPlatform linuxAutologonPlatform();
AutologonPlatform platformAutologonPlatform();

}  // namespace host::autologon
