// The autologon calls of the Linux build: the Winlogon and policy values in the simulated
// registry (HKLM keys), the LSA secret in the simulated LSA store, logons against the simulated
// account database and the console user from the simulated sessions.
#include <cstdio>
#include <ctime>

#include "accounts/autologon/autologon_platform.h"
#include "accounts/linux/simulated_accounts.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux/machine/simulated_registry.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "foundation/text/text.h"

namespace host::autologon {
namespace {

constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidData = 13;
constexpr std::uint32_t kErrorMoreData = 234;

std::string hklm(std::u16string_view key) { return "HKLM\\" + toUtf8(key); }

std::uint32_t typeNumber(const std::string& name) {
    if (name == "REG_SZ") return 1;
    if (name == "REG_EXPAND_SZ") return 2;
    if (name == "REG_BINARY") return 3;
    if (name == "REG_DWORD") return 4;
    if (name == "REG_MULTI_SZ") return 7;
    if (name.rfind("REG_TYPE_", 0) == 0) {
        try {
            return static_cast<std::uint32_t>(std::stoul(name.substr(9)));
        } catch (const std::exception&) {
        }
    }
    return 0xFFFFFFFFu;
}

std::string typeName(std::uint32_t type) {
    switch (type) {
        case 1: return "REG_SZ";
        case 3: return "REG_BINARY";
        case 4: return "REG_DWORD";
        default: return "REG_TYPE_" + std::to_string(type);
    }
}

std::optional<std::vector<std::uint8_t>> fromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

void appendUtf16(std::vector<std::uint8_t>& out, std::u16string_view text) {
    for (char16_t unit : text) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

// The value's bytes as RegQueryValueExW would give them; no value for data of another shape.
std::optional<std::vector<std::uint8_t>> valueBytes(const SimulatedRegistryValue& value, std::uint32_t type) {
    const Json& hex = jsonMember(&value.data, "hex");
    if (hex.isString()) return fromHex(std::get<std::string>(hex));
    std::vector<std::uint8_t> bytes;
    if ((type == 1 || type == 2) && value.data.isString()) {
        appendUtf16(bytes, toWide(std::get<std::string>(value.data)));
        return bytes;
    }
    if (type == 4 && value.data.isNumber()) {
        const auto number = static_cast<std::uint32_t>(std::get<double>(value.data));
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(number >> shift));
        return bytes;
    }
    if (type == 3 && value.data.isString()) return fromHex(std::get<std::string>(value.data));
    if (type == 7 && value.data.isArray()) {
        for (const Json& item : std::get<JsonArray>(value.data)) appendUtf16(bytes, toWide(jsonString(&item)));
        bytes.push_back(0);
        bytes.push_back(0);
        return bytes;
    }
    return std::nullopt;
}

// The data to store: a plain form where one spells the bytes exactly, otherwise {"hex": ...}.
Json storedData(const WinlogonValue& value) {
    const auto& d = value.data;
    if (value.type == 1 && d.size() >= 2 && d.size() % 2 == 0 && d[d.size() - 1] == 0 && d[d.size() - 2] == 0) {
        std::u16string text;
        for (std::size_t i = 0; i + 2 < d.size(); i += 2) text.push_back(static_cast<char16_t>(d[i] | d[i + 1] << 8));
        if (text.find(u'\0') == std::u16string::npos) {
            try {
                return Json(toUtf8(text));
            } catch (const std::exception&) {
            }
        }
    }
    if (value.type == 4 && d.size() == 4) {
        return Json(static_cast<double>(d[0] | d[1] << 8 | d[2] << 16 | static_cast<std::uint32_t>(d[3]) << 24));
    }
    return Json(JsonObject{{"hex", Json(lowerHex(d))}});
}

}  // namespace

AutologonPlatform linuxAutologonPlatform() {
    AutologonPlatform p;
    p.openKey = [](std::u16string_view key) -> std::uint32_t {
        try {
            return simulatedRegistryKeyExists(hklm(key)) ? 0 : kErrorFileNotFound;
        } catch (const std::exception&) {
            return kErrorAccessDenied;
        }
    };
    p.queryValue = [](std::u16string_view key, std::u16string_view name, bool withData) {
        RegistryRead read;
        try {
            const std::optional<SimulatedRegistryValue> value = readSimulatedRegistryValue(hklm(key), toUtf8(name));
            if (!value) {
                read.error = kErrorFileNotFound;
                return read;
            }
            read.type = typeNumber(value->type);
            std::optional<std::vector<std::uint8_t>> bytes = valueBytes(*value, read.type);
            if (read.type == 0xFFFFFFFFu || !bytes) {
                read.error = kErrorInvalidData;
                return read;
            }
            read.size = static_cast<std::uint32_t>(bytes->size());
            if (withData && bytes->size() > kWinlogonValueMaxBytes) {
                read.error = kErrorMoreData;
                return read;
            }
            if (withData) read.data = std::move(*bytes);
        } catch (const std::exception&) {
            read.error = kErrorAccessDenied;
        }
        return read;
    };
    p.keyCounts = [](std::u16string_view key, std::uint32_t& subkeys, std::uint32_t& values) -> std::uint32_t {
        subkeys = 0;
        values = 0;
        // The simulated registry lists keys flat: a subkey is a listed key below this one.
        const std::string prefix = asciiLowercase(hklm(key) + "\\");
        try {
            const Json registry = readMachineJson("registry.json");
            const Json& keys = jsonMember(&registry, "keys");
            if (!keys.isObject()) return kErrorFileNotFound;
            for (const auto& [name, entry] : std::get<JsonObject>(keys)) {
                const std::string lower = asciiLowercase(name);
                if (lower == prefix.substr(0, prefix.size() - 1) && entry.isObject()) {
                    values = static_cast<std::uint32_t>(std::get<JsonObject>(entry).size());
                } else if (lower.rfind(prefix, 0) == 0) {
                    ++subkeys;
                }
            }
            return 0;
        } catch (const std::exception&) {
            return kErrorAccessDenied;
        }
    };
    p.writeWinlogonValue = [](std::u16string_view name, const WinlogonValue& value, std::uint32_t& openError) {
        openError = 0;
        try {
            if (!simulatedRegistryKeyExists(hklm(kWinlogonKey))) {
                openError = kErrorFileNotFound;
                return kErrorFileNotFound;
            }
            if (!value.present) {
                deleteSimulatedRegistryValue(hklm(kWinlogonKey), toUtf8(name));
            } else {
                writeSimulatedRegistryValue(hklm(kWinlogonKey), toUtf8(name), typeName(value.type), storedData(value));
            }
            return std::uint32_t{0};
        } catch (const std::exception&) {
            return kErrorAccessDenied;
        }
    };
    p.retrieveLsaPassword = [] {
        LsaRead read;
        const std::uint32_t error = readSimulatedLsaSecret(toUtf8(kLsaDefaultPasswordKey), read.bytes);
        if (error == kErrorAccessDenied) {
            read.openError = error;
        } else {
            read.error = error;
            read.hasData = error == 0;
            read.hasBuffer = error == 0 && !read.bytes.empty();
        }
        return read;
    };
    p.storeLsaPassword = [](bool present, const std::u16string& text, std::uint32_t& openError, std::uint32_t& error) {
        std::vector<std::uint8_t> bytes;
        for (char16_t unit : text) {
            bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
        openError = 0;
        error = writeSimulatedLsaSecret(toUtf8(kLsaDefaultPasswordKey), present, bytes);
        secureZero(bytes);
    };
    p.logonInteractive = [](const std::u16string& user, const std::u16string& domain, const Secret& password) {
        LogonAnswer answer;
        try {
            std::string sid;
            answer.error = simulatedLogon(toUtf8(user), toUtf8(domain), password.text(), sid);
            if (answer.error == 0) answer.tokenSid = toWide(sid);
        } catch (const std::exception&) {
            answer.error = 1326;
        }
        return answer;
    };
    p.logonNetwork = [](const std::u16string& user, const std::u16string& domain, const Secret& password) {
        try {
            std::string sid;
            return simulatedLogon(toUtf8(user), domain.empty() ? "." : toUtf8(domain), password.text(), sid);
        } catch (const std::exception&) {
            return std::uint32_t{1326};
        }
    };
    p.observeLogon = [](const Account& account) {
        LogonObservation seen;
        try {
            const std::optional<std::string> computer = simulatedComputerName();
            if (!computer || !equalsIgnoringAsciiCase(toWide(*computer), account.domain)) return seen;
            for (const SimulatedSession& session : readSimulatedSessions()) {
                if (!session.console || session.state != SessionState::Active) continue;
                if (session.userName.empty() || !equalsIgnoringAsciiCase(toWide(session.userName), account.userName)) {
                    return seen;
                }
                const std::time_t now = std::time(nullptr);
                std::tm utc{};
                ::gmtime_r(&now, &utc);
                char text[32];
                std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", utc.tm_year + 1900u,
                              utc.tm_mon + 1u, static_cast<unsigned>(utc.tm_mday), static_cast<unsigned>(utc.tm_hour),
                              static_cast<unsigned>(utc.tm_min), static_cast<unsigned>(utc.tm_sec));
                seen.loggedIn = true;
                seen.observedAt = text;
            }
        } catch (const std::exception&) {
            return LogonObservation{};
        }
        return seen;
    };
    return p;
}

AutologonPlatform platformAutologonPlatform() { return linuxAutologonPlatform(); }

}  // namespace host::autologon
