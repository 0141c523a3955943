// The account database calls of the Linux build, answered from the simulated account database.
#include <ctime>

#include "accounts/linux/simulated_accounts.h"
#include "accounts/local_accounts.h"
#include "foundation/text/text.h"

namespace host {

LocalAccountApi linuxLocalAccountApi() {
    LocalAccountApi api;
    api.userInfo4 = [](const std::u16string& name, UserInfo4& out) -> std::uint32_t {
        try {
            const Json database = readSimulatedAccounts();
            const Json* user = findSimulatedUser(database, toUtf8(name));
            if (user == nullptr) return kNerrUserNotFound;
            out.name = toWide(jsonString(&jsonMember(user, "name")));
            const std::string sid = jsonString(&jsonMember(user, "sid"));
            out.sid = sid.empty() ? std::vector<std::uint8_t>{} : sidFromText(toWide(sid)).value_or(std::vector<std::uint8_t>{});
            out.flags = jsonMemberUint32(*user, "flags");
            const double setAt = jsonNumber(&jsonMember(user, "passwordSetAt"), 0);
            const double now = static_cast<double>(std::time(nullptr));
            out.passwordAge = static_cast<std::uint32_t>(now > setAt ? now - setAt : 0);
            out.accountExpires = jsonHasMember(*user, "accountExpires") ? jsonMemberUint32(*user, "accountExpires")
                                                                         : kTimeqForever;
            out.passwordExpired = jsonMemberUint32(*user, "passwordExpired");
            return 0;
        } catch (const std::exception&) {
            return 2104;  // NERR_InternalError
        }
    };
    api.userModals0 = [](UserModals0& out) -> std::uint32_t {
        try {
            const Json database = readSimulatedAccounts();
            out.minPasswordLength = jsonMemberUint32(database, "minimumPasswordLength");
            out.maxPasswordAge = jsonHasMember(database, "maximumPasswordAge")
                                     ? jsonMemberUint32(database, "maximumPasswordAge")
                                     : kTimeqForever;
            return 0;
        } catch (const std::exception&) {
            return 2104;
        }
    };
    api.lookupSid = [](std::span<const std::uint8_t> sid) {
        SidLookup lookup;
        lookup.error = 1332;  // ERROR_NONE_MAPPED
        try {
            const std::optional<std::u16string> text = sidToText(sid);
            const Json database = readSimulatedAccounts();
            const Json& users = jsonMember(&database, "users");
            if (!text || !users.isArray()) return lookup;
            for (const Json& user : std::get<JsonArray>(users)) {
                if (toWide(jsonString(&jsonMember(&user, "sid"))) != *text) continue;
                lookup.error = 0;
                lookup.name = toWide(jsonString(&jsonMember(&user, "name")));
                const std::string domain = jsonString(&jsonMember(&user, "domain"));
                lookup.domain = toWide(domain.empty() ? simulatedComputerName().value_or("") : domain);
                lookup.use = jsonString(&jsonMember(&user, "kind")) == "group" ? 4u : kSidTypeUser;
                if (lookup.name.empty() || lookup.name.size() > 256 || lookup.domain.empty()) lookup.error = 1332;
                return lookup;
            }
        } catch (const std::exception&) {
        }
        return lookup;
    };
    api.userInfo24 = [](const std::u16string& name, bool& linked) -> std::uint32_t {
        try {
            const Json database = readSimulatedAccounts();
            const Json* user = findSimulatedUser(database, toUtf8(name));
            if (user == nullptr) return kNerrUserNotFound;
            linked = jsonBool(&jsonMember(user, "msaLinked"), false);
            return 0;
        } catch (const std::exception&) {
            return 2104;
        }
    };
    api.computerName = []() -> std::optional<std::u16string> {
        const std::optional<std::string> name = simulatedComputerName();
        if (!name || name->size() > 15) return std::nullopt;
        return toWide(*name);
    };
    api.lookupName = [](const std::u16string& typed) {
        NameLookup lookup;
        lookup.error = 1332;
        try {
            std::u16string name = typed;
            const std::size_t slash = name.find(u'\\');
            if (slash != std::u16string::npos) {
                const std::optional<std::string> computer = simulatedComputerName();
                if (!computer || !equalsIgnoringAsciiCase(name.substr(0, slash), toWide(*computer))) return lookup;
                name = name.substr(slash + 1);
            }
            const Json database = readSimulatedAccounts();
            const Json* user = findSimulatedUser(database, toUtf8(name));
            if (user == nullptr) return lookup;
            const auto sid = sidFromText(toWide(jsonString(&jsonMember(user, "sid"))));
            if (!sid || sid->size() > 68) return lookup;
            lookup.error = 0;
            lookup.sid = *sid;
            lookup.use = jsonString(&jsonMember(user, "kind")) == "group" ? 4u : kSidTypeUser;
        } catch (const std::exception&) {
        }
        return lookup;
    };
    api.setPassword = [](const std::u16string& name, const autologon::Secret& password) -> std::uint32_t {
        try {
            return simulatedSetPassword(toUtf8(name), password.text());
        } catch (const std::exception&) {
            return 2104;
        }
    };
    api.nowSeconds = [] { return static_cast<std::uint64_t>(std::time(nullptr)); };
    return api;
}

LocalAccountApi platformLocalAccountApi() { return linuxLocalAccountApi(); }

}  // namespace host
