#include "settings/machine_settings.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "transport/broker_origin.h"
#include "foundation/files/data_dir.h"
#include "foundation/files/protected_file.h"
#include "foundation/text/text.h"

namespace host {

Json readMachineSettings() {
    const std::filesystem::path path = hostDataDirectory() / "settings.json";
    std::ifstream in(path, std::ios::binary);
    if (!in) return Json();
    if (!isTrustedSystemPath(path))
        throw std::runtime_error("Host machine settings permissions need administrator repair");
    // One byte over the parser's bound is enough to be refused as too long.
    std::string text(kControlJsonMaxBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    try {
        return parseControlJson(text);
    } catch (const ControlJsonBoundsError& failure) {
        throw DamagedMachineSettings(failure.what(), true);
    } catch (const std::runtime_error& failure) {
        throw DamagedMachineSettings(failure.what(), false);
    }
}

std::string machineSettingsText(const Credentials& registration, const Json& current) {
    std::string text = "{\"origin\":" + jsonQuote(toUtf8(registration.origin));
    if (!registration.httpConsentOrigin.empty()) {
        BrokerEndpoint endpoint(registration.origin, registration.httpConsentOrigin);
        text += ",\"httpConsentOrigin\":" + jsonQuote(toUtf8(endpoint.consentOriginW));
    }
    text += ",\"desktopId\":" + jsonQuote(registration.desktopId);
    auto isTrue = [&](const char* name) {
        const Json& member = jsonMember(&current, name);
        return member.isBool() && jsonBool(&member, false);
    };
    text += std::string(",\"rdpEnabled\":") + (isTrue("rdpEnabled") ? "true" : "false");
    text += std::string(",\"rdpAllowLan\":") + (isTrue("rdpAllowLan") ? "true" : "false");

    const Json& port = jsonMember(&current, "rdpPort");
    if (port.isNumber()) {
        const double value = std::trunc(jsonNumber(&port, 0));
        if (std::isfinite(value) && value >= 1 && value <= 65535) {
            text += ",\"rdpPort\":" + std::to_string(static_cast<int>(value));
        }
    }
    const Json& manager = jsonMember(&current, "displayManager");
    if (manager.isString()) {
        const std::string value = jsonString(&manager);
        if (value == "v1" || value == "v2") text += ",\"displayManager\":" + jsonQuote(value);
    }
    const Json& budget = jsonMember(&current, "videoPixelBudget");
    double pixels = 0;
    if (budget.isNumber() && jsonWholeNumberAtMost(&budget, 2863311530.0, pixels) && pixels >= 921600) {
        text += ",\"videoPixelBudget\":" + std::to_string(static_cast<std::uint64_t>(pixels));
    }
    text += "}";
    return text;
}

void saveMachineSettings(const Credentials& registration) {
    Json current;
    try {
        current = readMachineSettings();
    } catch (const DamagedMachineSettings&) {
        // Replacing it is the one way the settings program has to repair it; the writer still
        // asks for an administrator.
    }
    saveMachineSettingsFile(machineSettingsText(registration, current));
}

namespace {

// The text settings.json should hold for the registration, when what it holds names another.
std::optional<std::string> repairedSettingsText(const Credentials& registration) {
    const Json current = readMachineSettings();
    std::string text = machineSettingsText(registration, current);
    const Json wanted = parseControlJson(text);
    for (const char* name : {"origin", "httpConsentOrigin", "desktopId"}) {
        const Json& has = jsonMember(&current, name);
        const Json& should = jsonMember(&wanted, name);
        if (has.isString() != should.isString() || (has.isString() && jsonString(&has) != jsonString(&should)))
            return text;
    }
    return std::nullopt;
}

}  // namespace

bool repairMachineSettings(const Credentials& registration, const ProtectedFileAccess& files) {
    const std::optional<std::string> text = repairedSettingsText(registration);
    if (!text) return false;
    // No sweep of its own: the service removes what a killed writer left, as it starts and while
    // it runs.
    saveMachineSettingsFile(files, hostDataDirectory() / "settings.json", *text, false);
    return true;
}

bool repairMachineSettings(const Credentials& registration) {
    const std::optional<std::string> text = repairedSettingsText(registration);
    if (!text) return false;
    saveMachineSettingsFile(*text, false);
    return true;
}

}  // namespace host
