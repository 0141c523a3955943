#include "accounts/local_accounts.h"

#include "foundation/text/text.h"

namespace host {


std::optional<std::u16string> sidToText(std::span<const std::uint8_t> sid) {
    if (sid.size() < 8 || sid[0] != 1 || sid[1] > 15 || sid.size() != 8u + 4u * sid[1]) return std::nullopt;
    std::uint64_t authority = 0;
    for (int i = 2; i < 8; ++i) authority = authority << 8 | sid[static_cast<std::size_t>(i)];
    std::string text = "S-1-";
    if (authority >= (std::uint64_t{1} << 32)) {
        static const char digits[] = "0123456789ABCDEF";
        text += "0x";
        for (int i = 2; i < 8; ++i) {
            text += digits[sid[static_cast<std::size_t>(i)] >> 4];
            text += digits[sid[static_cast<std::size_t>(i)] & 15];
        }
    } else {
        text += std::to_string(authority);
    }
    for (std::size_t i = 0; i < sid[1]; ++i) {
        const std::uint8_t* p = sid.data() + 8 + 4 * i;
        const std::uint32_t sub = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                  static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        text += "-" + std::to_string(sub);
    }
    return toWide(text);
}

std::optional<std::vector<std::uint8_t>> sidFromText(std::u16string_view text) {
    if (text.size() < 4 || text.size() > 200 || text.substr(0, 4) != u"S-1-") return std::nullopt;
    std::vector<std::uint64_t> parts;
    std::size_t at = 4;
    while (true) {
        std::uint64_t value = 0;
        std::size_t digits = 0;
        while (at < text.size() && text[at] >= u'0' && text[at] <= u'9') {
            value = value * 10 + static_cast<std::uint64_t>(text[at] - u'0');
            if (value > 0xFFFFFFFFFFFFull) return std::nullopt;
            ++at;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        parts.push_back(value);
        if (at == text.size()) break;
        if (text[at] != u'-') return std::nullopt;
        ++at;
    }
    if (parts.size() > 16) return std::nullopt;
    std::vector<std::uint8_t> sid{1, static_cast<std::uint8_t>(parts.size() - 1)};
    for (int shift = 40; shift >= 0; shift -= 8) sid.push_back(static_cast<std::uint8_t>(parts[0] >> shift));
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] > 0xFFFFFFFFu) return std::nullopt;
        for (int shift = 0; shift < 32; shift += 8) sid.push_back(static_cast<std::uint8_t>(parts[i] >> shift));
    }
    return sid;
}

autologon::Account resolveLocalAccount(const std::u16string& typed, const LocalAccountApi& api) {
    const auto local = [] { throw autologon::Failure("local_account_required"); };
    const auto unavailable = [] { throw autologon::Failure("account_unavailable"); };
    const std::size_t slash = typed.find(u'\\');
    const std::optional<std::u16string> computer = api.computerName();
    if (!computer) unavailable();
    std::u16string name = typed;
    if (slash != std::u16string::npos) {
        const std::u16string prefix = typed.substr(0, slash);
        if (prefix != u"." && !equalsIgnoringAsciiCase(prefix, *computer)) local();
        name = typed.substr(slash + 1);
    }
    if (name.empty() || name.size() > 256) local();
    for (char16_t c : name) {
        if (c == u'\\' || c == u'/' || c == u'@' || c < 0x20) local();
    }
    UserInfo4 info;
    const std::uint32_t status = api.userInfo4(name, info);
    if (status == kNerrUserNotFound) throw autologon::Failure("account_invalid");
    if (status != 0) unavailable();
    if (info.sid.empty()) throw autologon::Failure("account_invalid");
    const SidLookup lookup = api.lookupSid(info.sid);
    if (lookup.error != 0) unavailable();
    if (lookup.use != kSidTypeUser || !equalsIgnoringAsciiCase(lookup.domain, *computer)) local();
    const std::optional<std::u16string> sidText = sidToText(info.sid);
    if (!sidText) throw autologon::Failure("account_invalid");

    autologon::Account account;
    account.userName = info.name;
    account.domain = *computer;
    account.sid = *sidText;
    constexpr std::uint32_t blocking = kUfAccountDisable | kUfLockout | kUfSmartcardRequired | kUfPasswordExpired;
    if ((info.flags & blocking) != 0) {
        account.usable = false;
    } else if (info.accountExpires == kTimeqForever) {
        account.usable = info.passwordExpired == 0;
    } else {
        account.usable = api.nowSeconds() < info.accountExpires && info.passwordExpired == 0;
    }
    if ((info.flags & kUfDontExpirePasswd) == 0) {
        UserModals0 modals;
        if (api.userModals0(modals) != 0) unavailable();
        if (modals.maxPasswordAge != kTimeqForever && info.passwordAge >= modals.maxPasswordAge) {
            account.usable = false;
        }
    }
    bool linked = false;
    if (api.userInfo24(name, linked) != 0) unavailable();
    if (linked) local();
    return account;
}

}  // namespace host
