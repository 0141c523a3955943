#include "ui/settings_rpc.h"

#include <cmath>
#include <exception>
#include <stdexcept>

#include "foundation/crypto/dpapi.h"
#include "foundation/crypto/released_memory.h"
#include "foundation/text/text.h"
#include "ui/settings_modes.h"
#include "ui/settings_stdio.h"

namespace host {
namespace {

constexpr std::size_t kMaxDisplayAdapterIds = 64;

std::string okReply(const std::string& name, const std::string& value) {
    return "{\"ok\":true,\"" + name + "\":" + value + "}";
}

// A session id of "consoleTransfer": a whole number from 1 to 4294967294; a missing member is -1.
std::uint32_t transferSessionId(const Json& request, const char* name) {
    const Json& member = jsonMember(&request, name);
    const double value = member.isNumber() ? jsonNumber(&member, -1) : -1;
    if (!std::isfinite(value) || value != std::floor(value) || value < 1 || value > 4294967294.0)
        throw std::runtime_error("console_transfer_session_changed");
    return static_cast<std::uint32_t>(value);
}

std::string helperReply(const DisplayHelperRun& run, const char* name) {
    return std::string("{\"ok\":true,\"") + name + "\":" + run.json + ",\"helperExitCode\":" +
           std::to_string(run.exitCode) + ",\"timedOut\":" + (run.timedOut ? "true" : "false") + "}";
}

// Owns a copy of a secret member and zeroes it before its memory goes back.
struct SecretCopy {
    std::string text;
    explicit SecretCopy(const Json& request, const char* name) : text(jsonString(&jsonMember(&request, name))) {}
    ~SecretCopy() { secureZero(text); }
    SecretCopy(const SecretCopy&) = delete;
    SecretCopy& operator=(const SecretCopy&) = delete;
};

// The reply text of a served request; failures propagate to the caller's failure reply.
std::string dispatch(const SettingsRpcAccess& access, const std::string& action, const Json& request) {
    const auto text = [&](const char* name) { return jsonString(&jsonMember(&request, name)); };
    const auto confirmed = [&] {
        const Json& member = jsonMember(&request, "confirmed");
        return member.isBool() && jsonBool(&member, false);
    };

    if (action == "logs") return okReply("events", access.logs());
    if (action == "status") return okReply("status", access.status());
    if (action == "windowsAutologonStatus") return access.autologonStatus(text("operationId"));
    if (action == "windowsAutologonApply" || action == "windowsAutologonDisable" || action == "windowsAutologonRepair")
        return access.autologonAction(action, request);
    if (action == "encoderSettings") return okReply("encoderSettings", access.encoderSettings());
    if (action == "applyEncoderSettings") return okReply("encoderSettings", access.applyEncoderSettings(request));
    if (action == "testBroker")
        return okReply("version", jsonQuote(access.testBroker(text("origin"), text("httpConsentOrigin"))));
    if (action == "elevate") {
        access.elevate();
        return "{\"ok\":true}";
    }

    if (!access.isAdministrator()) throw std::runtime_error(kSettingsAdministratorRequired);

    if (action == "requestConnection") {
        if (access.requestConnection(text("origin"), text("httpConsentOrigin"))) {
            // The approval is stored as the registration: a running service's pending-connection
            // watcher takes it up even when the reload cannot be asked, and a request asked again
            // after a failure reply would only start a new one with the broker.
            try {
                access.requestServiceReload();
            } catch (const std::exception&) {
            }
        }
        return "{\"ok\":true}";
    }
    if (action == "cancelConnection") {
        access.cancelConnection();
        return "{\"ok\":true}";
    }
    if (action == "saveRdpCredentials" || action == "clearRdpCredentials") {
        if (action == "saveRdpCredentials") {
            const SecretCopy password(request, "password");
            const SecretCopy confirmation(request, "passwordConfirmation");
            access.saveRdpCredentials(request, password.text, confirmation.text);
        } else {
            access.clearRdpCredentials();
        }
        bool refreshed = false;
        try {
            refreshed = access.requestCapabilitiesRefresh();
        } catch (const std::exception&) {
        }
        return std::string("{\"ok\":true,\"capabilitiesRefreshRequested\":") + (refreshed ? "true" : "false") + "}";
    }
    if (action == "windowsAccountPasswordState") return okReply("account", access.accountPasswordState(request));
    if (action == "setWindowsAccountPassword") return okReply("password", access.setAccountPassword(request));
    if (action == "consoleTransfer") {
        const std::uint32_t source = transferSessionId(request, "sourceSessionId");
        const std::uint32_t console = transferSessionId(request, "consoleSessionId");
        const ConsoleTransferOutcome outcome = access.consoleTransfer(source, console);
        return std::string("{\"ok\":true,\"transfer\":{\"requested\":") + (outcome.requested ? "true" : "false") +
               ",\"completed\":" + (outcome.completed ? "true" : "false") + "}}";
    }
    if (action == "resetNativeRecovery") return okReply("reset", access.resetNativeRecovery(request));
    if (action == "installWinfsp") return capabilityRefreshReply(access, "winfsp", access.installWinfsp(confirmed()));
    if (action == "cleanDisplayAdapters") {
        const Json& ids = jsonMember(&request, "ids");
        if (!confirmed() || !ids.isArray() || std::get<JsonArray>(ids).empty() ||
            std::get<JsonArray>(ids).size() > kMaxDisplayAdapterIds)
            throw std::runtime_error("display_adapters_confirmation_required");
        std::vector<std::u16string> adapters;
        for (const Json& id : std::get<JsonArray>(ids)) adapters.push_back(toWide(jsonString(&id)));
        return okReply("adapters", access.cleanDisplayAdapters(adapters));
    }
    if (action == "replaceUsbController")
        return capabilityRefreshReply(access, "usb", access.replaceUsbController(confirmed()));
    if (action == "startPrintSpooler") return capabilityRefreshReply(access, "spooler", access.startPrintSpooler());
    if (action == "displayRepairPlan") return helperReply(access.displayRepairPlan(), "plan");
    if (action == "repairDisplay") return helperReply(access.repairDisplay(text("planId")), "result");
    if (action == "service") {
        const std::string command = text("command");
        if (command != "start" && command != "stop") throw std::runtime_error(kSettingsUnsupportedServiceCommand);
        access.startOrStopService(command == "stop");
        return "{\"ok\":true}";
    }
    if (action == "display") {
        access.prepareVirtualDisplay();
        return "{\"ok\":true}";
    }
    if (action == "recoverDisplay") {
        if (!displayRecoveryCompleted(access.runDisplayHelper("viewport-recover", 75000)))
            throw std::runtime_error(kSettingsDisplayRecoveryIncomplete);
        access.requestServiceReload();
        return "{\"ok\":true}";
    }
    throw std::runtime_error(kSettingsUnsupportedRequest);
}

}  // namespace

std::string settingsFailureLine(std::string_view message) {
    return "{\"ok\":false,\"error\":" + jsonQuote(message) + "}\n";
}

SettingsRequestRead readSettingsRequest(const std::function<std::size_t(char*, std::size_t)>& readSome) {
    SettingsRequestRead read;
    // One byte beyond the bound tells an oversized request; the block never moves, so no copy
    // of the request is left behind in released memory.
    read.text.resize(kSettingsRequestMaxBytes + 1);
    std::size_t size = 0;
    for (;;) {
        const std::size_t got = readSome(read.text.data() + size, read.text.size() - size);
        if (got == 0) break;
        size += got;
        if (size > kSettingsRequestMaxBytes) {
            secureZero(read.text);
            read.text.clear();
            read.tooLarge = true;
            return read;
        }
    }
    secureZero(read.text.data() + size, read.text.size() - size);
    read.text.resize(size);
    return read;
}

bool displayRecoveryCompleted(const DisplayHelperRun& run) {
    if (run.timedOut || run.exitCode != 0) return false;
    Json answer;
    try {
        answer = parseControlJson(run.json);
    } catch (const std::exception&) {
        return false;
    }
    const auto flag = [&](const char* name, bool missing) {
        const Json& member = jsonMember(&answer, name);
        return member.isBool() ? jsonBool(&member, missing) : missing;
    };
    return flag("recovered", false) && flag("rollbackSucceeded", false) && !flag("configurationPending", true);
}

std::string capabilityRefreshReply(const SettingsRpcAccess& access, const std::string& name, const std::string& result) {
    const Json parsed = parseControlJson(result);
    bool refreshed = false;
    if (jsonString(&jsonMember(&parsed, "error")).empty()) {
        try {
            refreshed = access.requestCapabilitiesRefresh();
        } catch (const std::exception&) {
        }
    }
    return "{\"ok\":true,\"" + name + "\":" + result + ",\"capabilitiesRefreshRequested\":" +
           (refreshed ? "true" : "false") + "}";
}

SettingsRpcReply serveSettingsRequest(const SettingsRpcAccess& access, std::string& text) {
    SettingsRpcReply reply;
    Json request;
    try {
        try {
            request = parseControlJson(text);
        } catch (const ControlJsonBoundsError&) {
            secureZero(text);
            throw std::runtime_error(kSettingsRequestBeyondBounds);
        } catch (const std::runtime_error&) {
            // The settings program knows two answers for a request it cannot read, not the
            // parser's word for what it stumbled on.
            secureZero(text);
            throw std::runtime_error(kSettingsRequestNotJson);
        } catch (...) {
            secureZero(text);
            throw;
        }
        secureZero(text);
        const std::string action = jsonString(&jsonMember(&request, "action"));
        reply.line = dispatch(access, action, request) + "\n";
        reply.exitCode = 0;
    } catch (const std::exception& failure) {
        reply.line = settingsFailureLine(failure.what());
        reply.exitCode = 1;
    }
    wipeJsonStrings(&request);
    return reply;
}

int settingsRpc() {
    zeroReleasedMemoryFromNowOn();
    SettingsRpcReply reply;
    {
        SettingsRequestRead read = readSettingsRequest(readSettingsInput);
        if (read.tooLarge) {
            reply = {settingsFailureLine(kSettingsRequestTooLarge), 1};
        } else {
            reply = serveSettingsRequest(platformSettingsRpcAccess(), read.text);
        }
        secureZero(read.text);
    }
    // The request's passwords passed through the frames of every call that served it, and a
    // failure half-way leaves them there for good: the process exits with nothing deeper.
    zeroStackBelowCaller();
    writeSettingsOutput(reply.line);
    settingsRpcStopForInspection();
    return reply.exitCode;
}

}  // namespace host
