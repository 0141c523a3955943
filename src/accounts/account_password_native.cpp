// The account password access bound to the machine: the account database, LogonUserW through
// the autologon platform, and the kept "set" verdicts in the host data directory's private folder.
#include "accounts/account_password.h"
#include "accounts/autologon/autologon_platform.h"
#include "accounts/local_accounts.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/files/data_dir.h"
#include "foundation/files/protected_file.h"
#include "foundation/text/text.h"

namespace host::account_password {

std::filesystem::path passwordVerdictsPath() {
    return hostDataDirectory() / "private" / "account-password-state.json";
}

Access nativeAccess() {
    Access access;
    auto accounts = std::make_shared<LocalAccountApi>(platformLocalAccountApi());
    auto platform = std::make_shared<autologon::AutologonPlatform>(autologon::platformAutologonPlatform());
    access.resolveAccount = [accounts](const std::u16string& name) { return resolveLocalAccount(name, *accounts); };
    access.tryLogon = [platform](const autologon::Account& account, const autologon::Secret& secret) {
        return platform->logonInteractive(account.userName, account.domain, secret).error;
    };
    access.setPassword = [accounts](const autologon::Account& account, const autologon::Secret& secret) {
        return accounts->setPassword(account.userName, secret);
    };
    access.minimumPasswordLength = [accounts]() -> std::uint32_t {
        UserModals0 modals;
        return accounts->userModals0(modals) == 0 ? modals.minPasswordLength : 0;
    };
    access.probePassword = [] {
        std::u16string text = randomHexToken() + u"!Qq7";
        autologon::Secret secret(text);
        secureZero(text.data(), text.size() * sizeof(char16_t));
        return secret;
    };
    access.passwordSetAt = [accounts](const autologon::Account& account) -> std::optional<std::int64_t> {
        UserInfo4 info;
        if (accounts->userInfo4(account.userName, info) != 0) return std::nullopt;
        return static_cast<std::int64_t>(accounts->nowSeconds()) - static_cast<std::int64_t>(info.passwordAge);
    };
    access.loadVerdicts = [] { return readProtectedSmallFile(passwordVerdictsPath()).value_or(std::string()); };
    access.saveVerdicts = [](const std::string& text) {
        ensureHostDataDirectories();
        writeProtectedSmallFile(passwordVerdictsPath(), text);
    };
    return access;
}

}  // namespace host::account_password
