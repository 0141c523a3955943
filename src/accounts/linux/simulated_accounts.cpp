#include "accounts/linux/simulated_accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "foundation/crypto/dpapi.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux/writer_temps.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr std::uint32_t kLogonFailure = 1326;
constexpr std::uint32_t kAccountRestriction = 1327;
constexpr std::uint32_t kAccountDisabled = 1331;
constexpr std::uint32_t kAccountLockedOut = 1909;
constexpr std::uint32_t kUserNotFound = 2221;
constexpr std::uint32_t kPasswordTooShort = 2245;
constexpr double kFlagLockout = 0x10;
constexpr double kFlagDisabled = 0x2;

bool sameName(const std::string& a, const std::string& b) { return asciiLowercase(a) == asciiLowercase(b); }

Json* findUser(Json& database, const std::string& name) {
    Json* users = const_cast<Json*>(&jsonMember(&database, "users"));
    if (!users->isArray()) return nullptr;
    for (Json& user : std::get<JsonArray>(*users)) {
        if (sameName(jsonString(&jsonMember(&user, "name")), name)) return &user;
    }
    return nullptr;
}

std::filesystem::path lsaPath() { return linuxMachineFile("lsa-secrets.json"); }

bool rootOnly(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace

std::optional<std::string> simulatedComputerName() {
    try {
        std::string name = trimSpacesAndTabs(readMachineFile("computer-name", 256, "computer name"));
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        if (name.empty()) return std::nullopt;
        return name;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Json readSimulatedAccounts() { return readMachineJson(kSimulatedAccountsFile); }

const Json* findSimulatedUser(const Json& database, const std::string& name) {
    return findUser(const_cast<Json&>(database), name);
}

std::uint32_t simulatedLogon(const std::string& name, const std::string& domain, const std::u16string& password,
                             std::string& tokenSid) {
    std::uint32_t answer = kLogonFailure;
    const std::optional<std::string> computer = simulatedComputerName();
    std::string passwordUtf8 = toUtf8(password);
    updateMachineJson(kSimulatedAccountsFile, [&](Json& database) {
        Json* user = findUser(database, name);
        if (user == nullptr || !(domain == "." || (computer && sameName(domain, *computer)))) {
            answer = kLogonFailure;
            return false;
        }
        const auto flags = static_cast<std::uint32_t>(jsonNumber(&jsonMember(user, "flags"), 0));
        if (flags & static_cast<std::uint32_t>(kFlagDisabled)) {
            answer = kAccountDisabled;
            return false;
        }
        if (flags & static_cast<std::uint32_t>(kFlagLockout)) {
            answer = kAccountLockedOut;
            return false;
        }
        std::string stored = jsonString(&jsonMember(user, "password"));
        const bool match = stored == passwordUtf8;
        secureZero(stored);
        if (match && passwordUtf8.empty() && jsonBool(&jsonMember(&database, "limitBlankPasswordUse"), true)) {
            answer = kAccountRestriction;
            return false;
        }
        if (match) {
            answer = 0;
            tokenSid = jsonString(&jsonMember(user, "sid"));
            setJsonNumber(*user, "badLogonCount", 0);
            return true;
        }
        const double count = jsonNumber(&jsonMember(user, "badLogonCount"), 0) + 1;
        setJsonNumber(*user, "badLogonCount", count);
        const double threshold = jsonNumber(&jsonMember(&database, "lockoutThreshold"), 0);
        if (threshold > 0 && count >= threshold) setJsonNumber(*user, "flags", flags | static_cast<std::uint32_t>(kFlagLockout));
        answer = kLogonFailure;
        return true;
    });
    secureZero(passwordUtf8);
    return answer;
}

std::uint32_t simulatedSetPassword(const std::string& name, const std::u16string& password) {
    std::uint32_t answer = kUserNotFound;
    std::string passwordUtf8 = toUtf8(password);
    updateMachineJson(kSimulatedAccountsFile, [&](Json& database) {
        Json* user = findUser(database, name);
        if (user == nullptr) return false;
        if (password.size() < jsonNumber(&jsonMember(&database, "minimumPasswordLength"), 0)) {
            answer = kPasswordTooShort;
            return false;
        }
        setJsonString(*user, "password", passwordUtf8);
        setJsonNumber(*user, "passwordSetAt", static_cast<double>(std::time(nullptr)));
        answer = 0;
        return true;
    });
    secureZero(passwordUtf8);
    return answer;
}

std::uint32_t readSimulatedLsaSecret(const std::string& key, std::vector<std::uint8_t>& bytes) {
    const int fd = ::open(lsaPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 2 : 5;
    if (!rootOnly(fd)) {
        ::close(fd);
        return 5;
    }
    std::string text(65537, '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n < 0) return 5;
    text.resize(static_cast<std::size_t>(n));
    Json store;
    try {
        store = parseControlJson(text);
    } catch (const std::exception&) {
        secureZero(text);
        return 5;
    }
    secureZero(text);
    const Json& value = jsonMember(&store, key);
    std::uint32_t result = 2;
    if (value.isString()) {
        const std::string& hex = std::get<std::string>(value);
        bytes.clear();
        result = hex.size() % 2 == 0 ? 0 : 5;
        for (std::size_t i = 0; result == 0 && i < hex.size(); i += 2) {
            try {
                bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
            } catch (const std::exception&) {
                result = 5;
            }
        }
    }
    wipeJsonStrings(&store);
    return result;
}

std::uint32_t writeSimulatedLsaSecret(const std::string& key, bool present, const std::vector<std::uint8_t>& bytes) {
    Json store = JsonObject{};
    std::vector<std::uint8_t> old;
    const std::uint32_t readResult = readSimulatedLsaSecret("\x01", old);  // any key: checks the file
    if (readResult == 5) return 5;
    {
        const int fd = ::open(lsaPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            std::string text(65537, '\0');
            const ssize_t n = ::read(fd, text.data(), text.size());
            ::close(fd);
            if (n < 0) return 5;
            text.resize(static_cast<std::size_t>(n));
            try {
                store = parseControlJson(text);
            } catch (const std::exception&) {
                store = JsonObject{};
            }
            secureZero(text);
        }
    }
    if (!store.isObject()) store = JsonObject{};
    auto& members = std::get<JsonObject>(store);
    if (present) {
        members[key] = Json(lowerHex(bytes));
    } else {
        auto it = members.find(key);
        if (it != members.end()) {
            wipeJsonStrings(&it->second);
            members.erase(it);
        }
    }
    std::string text = serializeJson(&store);
    wipeJsonStrings(&store);
    std::error_code ec;
    std::filesystem::create_directories(linuxMachineDir(), ec);
    // A writer killed before its rename left its temporary, secrets and all; a live one's stays.
    const WriterTempPattern pattern{lsaPath().filename().string() + ".new", "", false};
    removeDeadWriterTemps(linuxMachineDir(), pattern);
    const std::filesystem::path temp = lsaPath().string() + ".new" + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        secureZero(text);
        return 5;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    secureZero(text);
    if (!written || ::rename(temp.c_str(), lsaPath().c_str()) != 0) {
        ::unlink(temp.c_str());
        return 5;
    }
    return 0;
}

}  // namespace host
