#include "accounts/console_transfer.h"

#include <stdexcept>

#include "accounts/console_sessions.h"
#include "accounts/local_accounts.h"
#include "display/virtual/display_status.h"
#include "display/virtual/native/native_display_service.h"
#include "foundation/platform/process_facts.h"
#include "foundation/text/json.h"

namespace host {
namespace {

bool validSession(std::uint32_t id) { return id != 0 && id != 0xFFFFFFFFu; }

}  // namespace

ConsoleTransferObservation observeConsoleTransfer(const DisplayState& display, bool nativeProviderEnabled,
                                                  const ConsoleSessionApi& api, const LocalAccountApi& accounts,
                                                  bool administrator) {
    ConsoleTransferObservation o;
    o.administrator = administrator;
    o.nativeProviderEnabled = nativeProviderEnabled;
    o.displayInstalled = display.installed != 0;
    o.displayDeviceReady = display.deviceReady != 0;
    o.rebootRequired = display.rebootRequired != 0;
    // Each step only fills what it read; the first failure leaves the rest at its initial value.
    try {
        if (!nativeProviderEnabled) return o;
        const std::optional<std::uint32_t> own = api.processSessionId();
        if (!own) return o;
        o.sourceSessionId = *own;
        o.consoleSessionId = api.activeConsoleSessionId();
        if (!validSession(o.sourceSessionId)) return o;

        const auto protocol = api.querySession(o.sourceSessionId, SessionInfoClass::clientProtocolType);
        if (!protocol || protocol->empty() || protocol->size() > 8192 || protocol->size() != 2) return o;
        o.sourceProtocol = (*protocol)[0] | (*protocol)[1] << 8;

        const auto state = api.querySession(o.sourceSessionId, SessionInfoClass::connectState);
        if (!state || state->empty() || state->size() > 8192 || state->size() != 4) return o;
        const std::uint32_t connect = static_cast<std::uint32_t>((*state)[0]) | (*state)[1] << 8 |
                                      (*state)[2] << 16 | static_cast<std::uint32_t>((*state)[3]) << 24;
        o.sourceActive = connect == 0;
        o.sourceDisconnected = connect == 4;

        const std::optional<TokenLogonFacts> token = api.processToken();
        if (!token || token->sessionId != o.sourceSessionId || token->userSid.empty()) return o;

        bool sourceHasUser = false;
        const std::vector<std::uint8_t> sourceSid = sessionUserSid(api, accounts, o.sourceSessionId, sourceHasUser);
        o.sessionIdentity = sourceHasUser && !sourceSid.empty() && sourceSid == token->userSid;

        if (validSession(o.consoleSessionId)) {
            bool consoleHasUser = false;
            const std::vector<std::uint8_t> consoleSid = sessionUserSid(api, accounts, o.consoleSessionId, consoleHasUser);
            o.consoleHasUser = consoleHasUser;
            o.consoleIdentity = true;
            o.consoleUserMatches = consoleHasUser && !sourceSid.empty() && sourceSid == consoleSid;
        }
    } catch (...) {
    }
    return o;
}

ConsoleTransferObservation observeConsoleTransfer(const DisplayState& display, bool nativeProviderEnabled) {
    return observeConsoleTransfer(display, nativeProviderEnabled, platformConsoleSessionApi(),
                                  platformLocalAccountApi(), isProcessAdministrator());
}

std::string consoleTransferBlocker(const ConsoleTransferObservation& o, bool allowDisconnectedSource) {
    if (!o.administrator) return "administrator_required";
    if (!o.nativeProviderEnabled) return "native_provider_required";
    if (!validSession(o.sourceSessionId)) return "interactive_session_required";
    if (!(o.displayInstalled && o.displayDeviceReady)) return "virtual_device_not_ready";
    if (o.rebootRequired) return "restart_required";
    if (o.sourceProtocol == 0 && o.consoleSessionId == o.sourceSessionId) return "already_console";
    const bool movable = (o.sourceProtocol == 2 && o.sourceActive) ||
                         (allowDisconnectedSource && o.sourceDisconnected &&
                          (o.sourceProtocol == 0 || o.sourceProtocol == 2));
    if (!movable) return "active_rdp_session_required";
    if (!o.sessionIdentity) return "session_identity_unavailable";
    if (!validSession(o.consoleSessionId) || o.consoleSessionId == o.sourceSessionId) return "console_unavailable";
    if (!o.consoleIdentity) return "console_identity_unavailable";
    if (o.consoleHasUser && !o.consoleUserMatches) return "console_in_use";
    return "";
}

std::string consoleTransferEligibilityJson(const ConsoleTransferObservation& o) {
    const std::string blocker = consoleTransferBlocker(o, false);
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string text = std::string("{\"supported\":") + flag(o.nativeProviderEnabled);
    text += std::string(",\"eligible\":") + flag(blocker.empty());
    text += ",\"reason\":" + jsonQuote(blocker);
    text += ",\"sourceSessionId\":" + std::to_string(o.sourceSessionId);
    text += ",\"consoleSessionId\":" + std::to_string(o.consoleSessionId) + "}";
    return text;
}

ConsoleTransferResult requireConsoleTransfer(const ConsoleTransferAccess& access, std::uint32_t sourceSessionId,
                                             std::uint32_t consoleSessionId, bool allowDisconnectedSource) {
    ConsoleTransferObservation seen;
    for (int round = 0; round < 2; ++round) {
        seen = access.observe();
        const std::string blocker = consoleTransferBlocker(seen, allowDisconnectedSource);
        if (!blocker.empty()) throw std::runtime_error("console_transfer_" + blocker);
        if (seen.sourceSessionId != sourceSessionId || seen.consoleSessionId != consoleSessionId) {
            throw std::runtime_error("console_transfer_session_changed");
        }
    }
    if (!access.connect(seen.sourceSessionId, seen.consoleSessionId)) {
        throw std::runtime_error("console_transfer_rejected");
    }
    ConsoleTransferResult result;
    result.requested = true;
    for (int attempt = 0; attempt < 10; ++attempt) {
        ConsoleTransferObservation now;
        try {
            now = access.observe();
        } catch (...) {
            return result;
        }
        if (now.sourceSessionId == sourceSessionId && now.consoleSessionId == sourceSessionId &&
            now.sourceProtocol == 0 && now.sessionIdentity && now.sourceActive) {
            result.completed = true;
            break;
        }
        access.wait();
    }
    return result;
}

ConsoleTransferResult requestOwnConsoleTransfer(std::uint32_t sourceSessionId, std::uint32_t consoleSessionId,
                                                bool administrator, const ConsoleSessionApi& api,
                                                const std::function<ConsoleTransferObservation()>& observe) {
    if (!administrator) throw std::runtime_error("Administrator approval is required to change machine settings");
    ConsoleTransferAccess access;
    access.observe = observe;
    access.connect = [&api](std::uint32_t source, std::uint32_t console) {
        return api.connectSession(source, console) == 0;
    };
    access.wait = api.pause;
    return requireConsoleTransfer(access, sourceSessionId, consoleSessionId, false);
}

ConsoleTransferResult requestOwnConsoleTransfer(std::uint32_t sourceSessionId, std::uint32_t consoleSessionId) {
    const ConsoleSessionApi api = platformConsoleSessionApi();
    const LocalAccountApi accounts = platformLocalAccountApi();
    const bool administrator = isProcessAdministrator();
    return requestOwnConsoleTransfer(sourceSessionId, consoleSessionId, administrator, api, [&] {
        return observeConsoleTransfer(displayStatus(), nativeDisplayModeEnabled(), api, accounts, administrator);
    });
}

}  // namespace host
