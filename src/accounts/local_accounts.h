// Local Windows accounts: from a user name as typed to the account Windows stores (canonical
// name, computer name, string SID, whether it can log on now), and the SID text codec. The
// account database is reached through LocalAccountApi, a mirror of the network-management and
// SID lookup calls (windowsLocalAccountApi in win32/, the simulated account database in linux/).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/autologon/autologon_types.h"

namespace host {

inline constexpr std::uint32_t kUfAccountDisable = 0x2;
inline constexpr std::uint32_t kUfLockout = 0x10;
inline constexpr std::uint32_t kUfDontExpirePasswd = 0x10000;
inline constexpr std::uint32_t kUfSmartcardRequired = 0x40000;
inline constexpr std::uint32_t kUfPasswordExpired = 0x800000;
inline constexpr std::uint32_t kTimeqForever = 0xFFFFFFFFu;
inline constexpr std::uint32_t kNerrUserNotFound = 2221;
inline constexpr std::uint32_t kSidTypeUser = 1;

// What NetUserGetInfo level 4 tells about one account.
struct UserInfo4 {
    std::u16string name;
    std::vector<std::uint8_t> sid;  // empty: the account has none
    std::uint32_t flags = 0;
    std::uint32_t passwordAge = 0;  // seconds since the password was set
    std::uint32_t accountExpires = kTimeqForever;  // seconds since 1970
    std::uint32_t passwordExpired = 0;
};

struct UserModals0 {
    std::uint32_t minPasswordLength = 0;
    std::uint32_t maxPasswordAge = kTimeqForever;
};

struct SidLookup {
    std::uint32_t error = 0;
    std::u16string name;
    std::u16string domain;
    std::uint32_t use = 0;
};

struct NameLookup {
    std::uint32_t error = 0;
    std::vector<std::uint8_t> sid;
    std::uint32_t use = 0;
};

struct LocalAccountApi {
    // NetUserGetInfo(local, name, 4): the NET_API_STATUS (0, NERR_UserNotFound, ...).
    std::function<std::uint32_t(const std::u16string& name, UserInfo4& out)> userInfo4;
    std::function<std::uint32_t(UserModals0& out)> userModals0;
    // LookupAccountSidW, both calls; the binding refuses name and domain lengths outside
    // 1..257 with ERROR_INSUFFICIENT_BUFFER's absence (error 122 never escapes).
    std::function<SidLookup(std::span<const std::uint8_t> sid)> lookupSid;
    // NetUserGetInfo(local, name, 24): 0 and whether the account is linked to an internet
    // identity.
    std::function<std::uint32_t(const std::u16string& name, bool& internetIdentity)> userInfo24;
    // GetComputerNameW into 16 characters; no value on failure.
    std::function<std::optional<std::u16string>()> computerName;
    // LookupAccountNameW, both calls; SID sizes outside 1..68 bytes or a domain of more than
    // 1024 characters fail.
    std::function<NameLookup(const std::u16string& name)> lookupName;
    // NetUserSetInfo(local, name, 1003, the password): the network status.
    std::function<std::uint32_t(const std::u16string& name, const autologon::Secret& password)> setPassword;
    // time() in seconds.
    std::function<std::uint64_t()> nowSeconds;
};

LocalAccountApi windowsLocalAccountApi();
LocalAccountApi linuxLocalAccountApi();
LocalAccountApi platformLocalAccountApi();

// "S-1-<authority>-<sub>..." of a SID's bytes; no value for bytes that are not a valid SID.
std::optional<std::u16string> sidToText(std::span<const std::uint8_t> sid);
// The bytes of a SID text; no value for a text that is not one.
std::optional<std::vector<std::uint8_t>> sidFromText(std::u16string_view text);

// Throws autologon::Failure "local_account_required", "account_invalid" or "account_unavailable".
autologon::Account resolveLocalAccount(const std::u16string& name, const LocalAccountApi& api);

}  // namespace host
