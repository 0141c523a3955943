#include "accounts/console_sessions.h"

#include <stdexcept>

#include "accounts/local_accounts.h"

namespace host {
namespace {

[[noreturn]] void identityUnavailable() { throw std::runtime_error("console_transfer_identity_unavailable"); }

}  // namespace

std::u16string querySessionText(const ConsoleSessionApi& api, std::uint32_t sessionId, SessionInfoClass info) {
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
        bytes = api.querySession(sessionId, info);
    } catch (const std::exception&) {
        identityUnavailable();
    }
    if (!bytes || bytes->empty() || bytes->size() > 8192 || bytes->size() % 2 != 0) identityUnavailable();
    std::u16string text;
    for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
        const char16_t unit = static_cast<char16_t>((*bytes)[i] | (*bytes)[i + 1] << 8);
        if (unit == u'\0') {
            if (text.size() > 1024) identityUnavailable();
            return text;
        }
        text.push_back(unit);
    }
    identityUnavailable();
}

std::vector<std::uint8_t> sessionUserSid(const ConsoleSessionApi& api, const LocalAccountApi& accounts,
                                         std::uint32_t sessionId, bool& hasUser) {
    hasUser = false;
    const std::u16string userName = querySessionText(api, sessionId, SessionInfoClass::userName);
    hasUser = !userName.empty();
    if (!hasUser) return {};
    const std::u16string domain = querySessionText(api, sessionId, SessionInfoClass::domainName);
    const std::u16string account = domain.empty() ? userName : domain + u"\\" + userName;
    NameLookup lookup;
    try {
        lookup = accounts.lookupName(account);
    } catch (const std::exception&) {
        identityUnavailable();
    }
    if (lookup.error != 0 || lookup.use != kSidTypeUser || lookup.sid.empty() || lookup.sid.size() > 68 ||
        !sidToText(lookup.sid)) {
        identityUnavailable();
    }
    return lookup.sid;
}

}  // namespace host
