#include "accounts/autologon/autologon_types.h"

#include "foundation/crypto/dpapi.h"

namespace host::autologon {

const std::array<const char16_t*, kWinlogonValueCount> kWinlogonValueNames = {
    u"AutoAdminLogon", u"DefaultUserName", u"DefaultDomainName",
    u"ForceAutoLogon", u"AutoLogonCount",  u"DefaultPassword",
};

void Secret::wipe() noexcept {
    // Zero the whole capacity: an earlier, longer text may still sit beyond size().
    text_.resize(text_.capacity());
    secureZero(text_.data(), text_.size() * sizeof(char16_t));
    text_.clear();
}

Secret& Secret::operator=(const Secret& other) {
    if (this != &other) {
        wipe();
        text_ = other.text_;
    }
    return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        wipe();
        text_.swap(other.text_);
        other.wipe();
    }
    return *this;
}

WinlogonValue winlogonStringValue(std::u16string_view text) {
    WinlogonValue value;
    value.present = true;
    value.type = kRegSz;
    value.data.reserve(text.size() * 2 + 2);
    for (char16_t unit : text) {
        value.data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        value.data.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    value.data.push_back(0);
    value.data.push_back(0);
    return value;
}

bool isAutologonOff(const Snapshot& snapshot) {
    const WinlogonValue& value = snapshot.values[kAutoAdminLogon];
    return !value.present || value == winlogonStringValue(u"0");
}

}  // namespace host::autologon
