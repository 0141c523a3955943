// libFuzzer target for what the settings RPC reads from the outside settings program, and for
// the machine settings file that program edits. The first byte chooses:
//   bit 0 clear  a settings RPC run: bit 1 says whether the caller is an administrator, bits 2-7
//                how many bytes each read of standard input delivers (0: as many as fit); the
//                rest is standard input. The request must be read whole or refused as too large
//                past 8192 bytes, zeroed once served, answered with one JSON line whose "ok"
//                matches the exit code, and a caller who is no administrator must reach none of
//                the actions that change the machine;
//   bit 0 set    settings.json as the rewrite after an enrollment reads it (JSON): the text
//                written must be JSON with the registration first and only carried-over
//                members in their form.
// Fuzz sources: settings_rpc.cpp machine_settings.cpp broker_origin.cpp url_ascii_linux.cpp
// Fuzz sources: ipv6_groups.cpp dpapi.cpp json.cpp text.cpp
// Fuzz options: -max_len=9000
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/json.h"
#include "settings/machine_settings.h"
#include "ui/settings_rpc.h"

namespace {

using namespace host;

// Every action past the administrator gate, by the call it makes.
struct Calls {
    bool administrator = false;
    std::set<std::string> gated;  // calls that only an administrator may reach
    std::set<std::string> open;   // calls anyone may reach
};

SettingsRpcAccess recording(Calls& calls) {
    SettingsRpcAccess a;
    const auto gated = [&calls](const char* name) { calls.gated.insert(name); };
    const auto open = [&calls](const char* name) { calls.open.insert(name); };
    a.isAdministrator = [&calls] { return calls.administrator; };
    a.logs = [open] { return open("logs"), std::string("[]"); };
    a.status = [open] { return open("status"), std::string(R"({"state":"running","error":""})"); };
    a.autologonStatus = [open](const std::string&) {
        return open("autologonStatus"), std::string(R"({"ok":true,"autologon":{}})");
    };
    // The autologon actions check the administrator themselves.
    a.autologonAction = [open](const std::string&, const Json&) {
        return open("autologonAction"), std::string(R"({"ok":true})");
    };
    a.encoderSettings = [open] { return open("encoderSettings"), std::string("{}"); };
    a.applyEncoderSettings = [open](const Json&) { return open("applyEncoderSettings"), std::string("{}"); };
    a.testBroker = [open](const std::string&, const std::string&) { return open("testBroker"), std::string("1.0"); };
    a.elevate = [open] { open("elevate"); };
    a.requestConnection = [gated](const std::string&, const std::string&) { return gated("requestConnection"), true; };
    a.cancelConnection = [gated] { gated("cancelConnection"); };
    a.requestServiceReload = [gated] { gated("requestServiceReload"); };
    a.requestCapabilitiesRefresh = [gated] { return gated("requestCapabilitiesRefresh"), true; };
    a.saveRdpCredentials = [gated](const Json&, const std::string&, const std::string&) { gated("saveRdpCredentials"); };
    a.clearRdpCredentials = [gated] { gated("clearRdpCredentials"); };
    a.accountPasswordState = [gated](const Json&) { return gated("accountPasswordState"), std::string("{}"); };
    a.setAccountPassword = [gated](const Json&) { return gated("setAccountPassword"), std::string("{}"); };
    a.consoleTransfer = [gated](std::uint32_t, std::uint32_t) {
        return gated("consoleTransfer"), ConsoleTransferOutcome{true, false};
    };
    a.resetNativeRecovery = [gated](const Json&) { return gated("resetNativeRecovery"), std::string("{}"); };
    a.installWinfsp = [gated](bool) { return gated("installWinfsp"), std::string(R"({"error":""})"); };
    a.cleanDisplayAdapters = [gated](const std::vector<std::u16string>&) {
        return gated("cleanDisplayAdapters"), std::string(R"({"error":"","restart":true,"removed":1})");
    };
    a.replaceUsbController = [gated](bool) { return gated("replaceUsbController"), std::string(R"({"error":"x"})"); };
    a.startPrintSpooler = [gated] { return gated("startPrintSpooler"), std::string(R"({"error":""})"); };
    a.runDisplayHelper = [gated](const std::string&, std::uint32_t) {
        return gated("runDisplayHelper"),
               DisplayHelperRun{R"({"recovered":true,"rollbackSucceeded":true,"configurationPending":false})", 0, false};
    };
    a.displayRepairPlan = [gated] { return gated("displayRepairPlan"), DisplayHelperRun{"{}", 0, false}; };
    a.repairDisplay = [gated](const std::string&) { return gated("repairDisplay"), DisplayHelperRun{"{}", 1, true}; };
    a.startOrStopService = [gated](bool) { gated("startOrStopService"); };
    a.prepareVirtualDisplay = [gated] { gated("prepareVirtualDisplay"); };
    return a;
}

void rpc(std::uint8_t options, std::string_view input) {
    Calls calls;
    calls.administrator = (options & 2) != 0;
    const std::size_t piece = options >> 2;
    std::size_t at = 0;
    SettingsRequestRead read = readSettingsRequest([&](char* buffer, std::size_t capacity) {
        const std::size_t n = std::min({capacity, piece == 0 ? capacity : piece, input.size() - at});
        std::memcpy(buffer, input.data() + at, n);
        at += n;
        return n;
    });
    if (read.tooLarge != (input.size() > kSettingsRequestMaxBytes)) std::abort();
    if (read.tooLarge) {
        if (!read.text.empty()) std::abort();
        return;
    }
    if (read.text != input) std::abort();
    const SettingsRpcAccess access = recording(calls);
    const SettingsRpcReply reply = serveSettingsRequest(access, read.text);
    if (read.text.find_first_not_of('\0') != std::string::npos) std::abort();
    if (reply.line.empty() || reply.line.back() != '\n' || reply.line.find('\n') != reply.line.size() - 1) std::abort();
    Json answer;
    try {
        answer = parseControlJson(std::string_view(reply.line).substr(0, reply.line.size() - 1));
    } catch (const std::runtime_error&) {
        std::abort();
    }
    const Json& ok = jsonMember(&answer, "ok");
    if (!ok.isBool() || jsonBool(&ok, false) != (reply.exitCode == 0) || (reply.exitCode != 0 && reply.exitCode != 1))
        std::abort();
    if (!calls.administrator && !calls.gated.empty()) std::abort();
    if (calls.gated.size() + calls.open.size() > 2) std::abort();
}

void machineSettings(std::string_view text) {
    Json current;
    try {
        current = parseControlJson(text);
    } catch (const std::runtime_error&) {
        return;
    }
    Credentials registration;
    registration.origin = u"https://broker.example";
    registration.desktopId = "desk-1";
    const std::string written = machineSettingsText(registration, current);
    Json value;
    try {
        value = parseControlJson(written);
    } catch (const std::runtime_error&) {
        std::abort();
    }
    if (!value.isObject() || jsonString(&jsonMember(&value, "origin")) != "https://broker.example" ||
        jsonString(&jsonMember(&value, "desktopId")) != "desk-1" || !jsonMember(&value, "rdpEnabled").isBool() ||
        !jsonMember(&value, "rdpAllowLan").isBool())
        std::abort();
    for (const auto& [name, member] : std::get<JsonObject>(value)) {
        if (name == "origin" || name == "desktopId" || name == "rdpEnabled" || name == "rdpAllowLan") continue;
        const double number = member.isNumber() ? jsonNumber(&member, -1) : -1;
        if (name == "rdpPort") {
            if (number < 1 || number > 65535 || number != std::floor(number)) std::abort();
        } else if (name == "displayManager") {
            if (jsonString(&member) != "v1" && jsonString(&member) != "v2") std::abort();
        } else if (name == "videoPixelBudget") {
            if (number < 921600 || number > 2863311530.0 || number != std::floor(number)) std::abort();
            if (jsonNumber(&jsonMember(&current, "videoPixelBudget"), -1) != number) std::abort();
        } else {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        machineSettings(rest);
    } else {
        rpc(data[0], rest);
    }
    return 0;
}
