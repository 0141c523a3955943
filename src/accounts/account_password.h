// A local account's password for the settings program: whether it has one ("empty", "set",
// "unknown"), and giving one to an account that has none. The platform is reached through
// Access, a record of function objects (nativeAccess binds it to the machine).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "accounts/autologon/autologon_types.h"
#include "foundation/text/json.h"

namespace host::account_password {

struct Access {
    // resolveLocalAccount with the machine's account database; throws autologon::Failure.
    std::function<autologon::Account(const std::u16string& name)> resolveAccount;
    // LogonUserW(interactive) with the secret, the token closed at once: 0 or the error.
    std::function<std::uint32_t(const autologon::Account&, const autologon::Secret&)> tryLogon;
    // NetUserSetInfo level 1003: the network status.
    std::function<std::uint32_t(const autologon::Account&, const autologon::Secret&)> setPassword;
    // The policy's minimum password length; 0 when the query fails.
    std::function<std::uint32_t()> minimumPasswordLength;
    // 32 random lower-case hexadecimal digits and a four-character complexity suffix.
    std::function<autologon::Secret()> probePassword;
    // When the account's password was last set (Unix seconds, from its password age); no value
    // when the account database cannot tell.
    std::function<std::optional<std::int64_t>(const autologon::Account&)> passwordSetAt;
    // The kept verdicts ({"v":1,"set":{"<sid>":<passwordSetAt>},"empty":{"<sid>":<passwordSetAt>}});
    // empty when none.
    // Failures are ignored: the cache only saves logons.
    std::function<std::string()> loadVerdicts;
    std::function<void(const std::string&)> saveVerdicts;
};

Access nativeAccess();

enum PasswordState : int { kPasswordEmpty = 0, kPasswordSet = 1, kPasswordUnknown = 2 };

// Each logon attempt with a wrong password counts towards the account's lockout: the answer for
// a password ("set") is one, and so is the probe that tells an empty password where policy keeps
// it to the console ("empty"). Both verdicts are kept per SID with the time the password was set
// and reused until that changes, so each password costs one failed logon at most. "unknown" is
// never kept.
int passwordState(const Access& access, const autologon::Account& account);

std::string windowsAccountPasswordState(const Access& access, const Json& request);
std::string setWindowsAccountPassword(const Access& access, const Json& request);

std::string accountErrorCode(const std::string& code);
std::string errorJson(const std::string& code);

}  // namespace host::account_password
