// libFuzzer target for the RDP account and password that the settings program hands to the
// settings RPC (and that the stored file gives back). The first byte chooses: bit 0 clear reads
// them with parseRdpCredentials alone; bit 0 set saves them through saveRdpCredentials, with
// the confirmation equal to the password unless bit 1 is set and the logon check answering the
// Windows error bits 2-7 pick from a table. The rest is the account, a 0 byte, then the password.
//   - a refusal is an RdpCredentialError with one of the codes of its step, nothing else;
//   - an accepted account splits as written: DOMAIN\user keeps both halves, without a second
//     backslash; a user principal name (user@domain) has no domain, any other name the local
//     machine's "."; the password is the text given, 1 to 256 UTF-16 units, all printable;
//   - a save stores exactly once, and only after a check that answered success.
// Fuzz sources: rdp_credentials.cpp autologon_types.cpp secret_text.cpp json.cpp text.cpp
// Fuzz sources: dpapi.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/rdp_credentials.h"
#include "foundation/text/text.h"

namespace {

using namespace host;

// The logon check's answers the save tells apart, and some it does not.
constexpr std::uint32_t kCheckAnswers[] = {0,    0,    1317, 1323, 1326, 1327, 1329, 1331, 1793, 1907,
                                           1909, 1326, 5,    1332, 1792, 1908, 87,   1311, 0,    1330};

void require(bool condition) {
    if (!condition) std::abort();
}

bool printable(std::u16string_view text) {
    for (const char16_t c : text) {
        if (c < 32 || c == 127) return false;
    }
    return true;
}

// What an accepted account and password must read as.
void checkAccepted(const RdpCredentials& c, const std::string& account, const std::string& password) {
    const std::optional<std::u16string> wideAccount = tryToWide(account);
    const std::optional<std::u16string> widePassword = tryToWide(password);
    require(wideAccount && widePassword);
    require(c.account == *wideAccount && !c.account.empty() && c.account.size() <= 256 && printable(c.account));
    require(c.password.text() == *widePassword && !c.password.empty() && c.password.size() <= 256 &&
            printable(c.password.text()));
    const std::size_t slash = c.account.find(u'\\');
    if (slash != std::u16string::npos) {
        require(c.domain + u"\\" + c.userName == c.account);
        require(!c.domain.empty() && c.domain.size() <= 255 && !c.userName.empty());
        require(c.userName.find(u'\\') == std::u16string::npos);
    } else {
        require(c.userName == c.account);
        require(c.domain == (c.account.find(u'@') != std::u16string::npos ? u"" : u"."));
    }
}

std::uint32_t expectedFailure(std::uint32_t code, std::string& name) {
    if (code == 1317 || code == 1323 || code == 1326) {
        name = "rdp_credentials_invalid";
    } else if ((code >= 1327 && code <= 1331) || code == 1793 || code == 1907 || code == 1909) {
        name = "rdp_account_restricted";
    } else if (code != 0) {
        name = "rdp_credentials_validation_failed";
    }
    return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t split = rest.find('\0');
    const std::string account(rest.substr(0, split));
    const std::string password(split == std::string_view::npos ? std::string_view() : rest.substr(split + 1));

    std::optional<RdpCredentials> parsed;
    try {
        parsed = parseRdpCredentials(account, password);
        checkAccepted(*parsed, account, password);
    } catch (const RdpCredentialError& e) {
        require(std::string_view(e.what()) == "rdp_credentials_invalid_input");
    }
    if ((mode & 1) == 0) return 0;

    const bool confirmed = (mode & 2) == 0;
    const std::string confirmation = confirmed ? password : password + "x";
    std::string checkFailure;
    const std::uint32_t answer =
        expectedFailure(kCheckAnswers[(mode >> 2) % (sizeof kCheckAnswers / sizeof kCheckAnswers[0])], checkFailure);
    int checks = 0;
    int stores = 0;
    try {
        saveRdpCredentials(
            account, password, confirmation,
            [&](const RdpCredentials& c) {
                ++checks;
                checkAccepted(c, account, password);
                return answer;
            },
            [&](const RdpCredentials& c) {
                ++stores;
                checkAccepted(c, account, password);
            });
        require(confirmed && parsed && answer == 0 && checks == 1 && stores == 1);
    } catch (const RdpCredentialError& e) {
        const std::string_view code = e.what();
        require(stores == 0);
        if (!confirmed) {
            require(code == "rdp_credentials_confirmation" && checks == 0);
        } else if (!parsed) {
            require(code == "rdp_credentials_invalid_input" && checks == 0);
        } else {
            require(checks == 1 && code == checkFailure);
        }
    }
    return 0;
}
