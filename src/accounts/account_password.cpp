#include "accounts/account_password.h"

#include <cstdlib>
#include <optional>

#include "foundation/crypto/dpapi.h"
#include "foundation/text/text.h"

namespace host::account_password {
namespace {

using autologon::Failure;
using autologon::Secret;

constexpr std::uint32_t kWrongPassword = 1323;
constexpr std::uint32_t kLogonFailure = 1326;
constexpr std::uint32_t kAccountRestriction = 1327;
// The age the account database reports moves on with the clock; a set time that moved by no
// more than this is the same password.
constexpr std::int64_t kSetTimeSlackSeconds = 2;

const char* stateName(int state) {
    return state == kPasswordEmpty ? "empty" : state == kPasswordSet ? "set" : "unknown";
}

// The members that keep each verdict; an account is under one of them at most.
const char* verdictMember(int state) { return state == kPasswordEmpty ? "empty" : "set"; }

Json loadVerdictTree(const Access& access) {
    try {
        if (!access.loadVerdicts) return JsonObject{};
        const std::string text = access.loadVerdicts();
        if (text.empty()) return JsonObject{};
        Json tree = parseControlJson(text);
        if (jsonNumber(&jsonMember(&tree, "v"), 0) != 1 || !jsonMember(&tree, "set").isObject()) return JsonObject{};
        return tree;
    } catch (...) {
        return JsonObject{};
    }
}

// The kept verdict of the password set at `setAt`, if any.
std::optional<int> cachedVerdict(const Access& access, const autologon::Account& account,
                                 std::optional<std::int64_t> setAt) {
    if (!setAt) return std::nullopt;
    const Json tree = loadVerdictTree(access);
    for (const int state : {kPasswordSet, kPasswordEmpty}) {
        const Json& kept = jsonMember(&jsonMember(&tree, verdictMember(state)), toUtf8(account.sid));
        if (kept.isNumber() &&
            std::llabs(static_cast<long long>(std::get<double>(kept)) - *setAt) <= kSetTimeSlackSeconds) {
            return state;
        }
    }
    return std::nullopt;
}

// Keeps `state` ("set" or "empty") for the account, or forgets the account's verdict (no state).
void keepVerdict(const Access& access, const autologon::Account& account, std::optional<std::int64_t> setAt,
                 std::optional<int> state) {
    if (!access.saveVerdicts) return;
    try {
        Json tree = loadVerdictTree(access);
        if (!tree.isObject()) tree = JsonObject{};
        auto& members = std::get<JsonObject>(tree);
        const std::string sid = toUtf8(account.sid);
        bool changed = false;
        for (const int kind : {kPasswordSet, kPasswordEmpty}) {
            Json& kept = members[verdictMember(kind)];
            if (!kept.isObject()) kept = JsonObject{};
            auto& entries = std::get<JsonObject>(kept);
            if (state && setAt && *state == kind) {
                if (entries.size() >= 64) entries.clear();
                entries[sid] = Json(static_cast<double>(*setAt));
                changed = true;
            } else if (entries.erase(sid) != 0) {
                changed = true;
            }
        }
        if (!changed) return;
        members["v"] = Json(1);
        access.saveVerdicts(serializeJson(&tree));
    } catch (...) {
    }
}

int probeState(const Access& access, const autologon::Account& account) {
    const std::uint32_t first = access.tryLogon(account, Secret());
    if (first == 0) return kPasswordEmpty;
    if (first == kWrongPassword || first == kLogonFailure) return kPasswordSet;
    if (first == kAccountRestriction) {
        Secret probe = access.probePassword();
        const std::uint32_t second = access.tryLogon(account, probe);
        probe.wipe();
        return (second == kWrongPassword || second == kLogonFailure) ? kPasswordEmpty : kPasswordUnknown;
    }
    return kPasswordUnknown;
}

}  // namespace

int passwordState(const Access& access, const autologon::Account& account) {
    std::optional<std::int64_t> setAt;
    try {
        if (access.passwordSetAt) setAt = access.passwordSetAt(account);
    } catch (...) {
        setAt.reset();
    }
    if (const std::optional<int> kept = cachedVerdict(access, account, setAt)) return *kept;
    const int state = probeState(access, account);
    keepVerdict(access, account, setAt, state == kPasswordUnknown ? std::nullopt : std::optional<int>(state));
    return state;
}

std::string accountErrorCode(const std::string& code) {
    if (code == "local_account_required" || code == "account_invalid" || code == "account_unavailable") return code;
    return "account_unavailable";
}

std::string errorJson(const std::string& code) { return "{\"error\":\"" + code + "\"}"; }

std::string windowsAccountPasswordState(const Access& access, const Json& request) {
    try {
        const std::u16string name = toWide(jsonString(&jsonMember(&request, "username")));
        const autologon::Account account = access.resolveAccount(name);
        if (!account.usable) return errorJson("account_restricted");
        const int state = passwordState(access, account);
        std::uint32_t minimum = access.minimumPasswordLength();
        if (minimum > 256) minimum = 256;
        return "{\"error\":\"\",\"state\":\"" + std::string(stateName(state)) + "\",\"sid\":" +
               jsonQuote(toUtf8(account.sid)) + ",\"minimumLength\":" + std::to_string(minimum) + "}";
    } catch (const Failure& failure) {
        return errorJson(accountErrorCode(failure.what()));
    } catch (...) {
        return errorJson("account_unavailable");
    }
}

std::string setWindowsAccountPassword(const Access& access, const Json& request) {
    if (!request.isObject()) return errorJson("invalid_request");
    for (const auto& [name, value] : std::get<JsonObject>(request)) {
        if (name != "action" && name != "username" && name != "sid" && name != "password" &&
            name != "passwordConfirmation" && name != "confirmed") {
            return errorJson("invalid_request");
        }
    }
    const Json& confirmed = jsonMember(&request, "confirmed");
    if (!confirmed.isBool() || !std::get<bool>(confirmed)) return errorJson("confirmation_required");
    const Json& password = jsonMember(&request, "password");
    const Json& confirmation = jsonMember(&request, "passwordConfirmation");
    if (!password.isString() || !confirmation.isString() ||
        std::get<std::string>(password) != std::get<std::string>(confirmation)) {
        return errorJson("password_confirmation");
    }
    std::optional<std::u16string> wide = tryToWide(std::get<std::string>(password));
    Secret secret(wide ? std::u16string_view(*wide) : std::u16string_view());
    if (wide) secureZero(wide->data(), wide->size() * sizeof(char16_t));
    if (!wide || secret.empty() || secret.size() > 256) return errorJson("password_invalid_input");
    for (char16_t c : secret.text()) {
        if (c < 0x20 || c == 0x7F) return errorJson("password_invalid_input");
    }
    std::string code;
    try {
        const std::u16string name = toWide(jsonString(&jsonMember(&request, "username")));
        const std::string sid = jsonString(&jsonMember(&request, "sid"));
        const autologon::Account account = access.resolveAccount(name);
        if (sid.empty() || sid != toUtf8(account.sid)) return errorJson("account_changed");
        if (!account.usable) return errorJson("account_restricted");
        const int state = passwordState(access, account);
        if (state == kPasswordSet) return errorJson("password_exists");
        if (state == kPasswordUnknown) return errorJson("password_state_unknown");
        if (access.resolveAccount(name).sid != account.sid) return errorJson("account_changed");
        const std::uint32_t status = access.setPassword(account, secret);
        switch (status) {
            case 0: code = ""; break;
            case 5: code = "password_set_denied"; break;
            case 1324: case 1325: case 2244: case 2245: case 2246: case 2703: case 2704: case 2705:
                code = "password_policy";
                break;
            case 2221: code = "account_changed"; break;
            default: code = "password_set_failed"; break;
        }
        if (status == 0) keepVerdict(access, account, std::nullopt, std::nullopt);
    } catch (const Failure& failure) {
        code = accountErrorCode(failure.what());
    } catch (...) {
        code = "password_set_failed";
    }
    return errorJson(code);
}

}  // namespace host::account_password
