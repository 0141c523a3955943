#include "host/service/native_reset_host.h"

#include <exception>
#include <filesystem>

#include "accounts/console_sessions.h"
#include "broker/status/broker_status_pipe.h"
#include "display/recovery/native_reset_commit.h"
#include "display/virtual/native/native_display_service.h"
#include "foundation/events/event_log.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/process_facts.h"
#include "host/bridge/service_bridge.h"

namespace host {
namespace {

constexpr std::uint16_t kRemoteDesktopProtocol = 2;

std::optional<NativeResetConsoleResult> consoleExchange(const NativeResetTransfer& client) {
    if (!writeNativeResetMessage(client, kNativeResetConsoleJson, kNativeResetRequestMs)) return std::nullopt;
    const std::optional<Json> answer = readNativeResetMessage(client, 20000);
    if (!answer) return std::nullopt;
    return parseNativeResetConsoleResult(*answer);
}

}  // namespace

NativeResetHostAccess platformNativeResetHostAccess(NativeDisplayService& service) {
    NativeResetHostAccess access;
    access.nativeDisplayModeEnabled = [] { return nativeDisplayModeEnabled(); };
    access.rdpSessionActive = [] { return rdpSessionActive(); };
    access.preflight = [&service] { return nativeResetServicePreflight(service, nativeResetIo); };
    access.commit = [&service] { return commitNativeReset(service, nativeResetIo); };
    access.logReset = [](std::size_t steps, bool ok, bool changed) {
        appendOperationalEvent("hostAction", {{"action", 210}, {"stage", steps}, {"ok", ok ? 1u : 0u},
                                              {"changed", changed ? 1u : 0u}});
    };
    return access;
}

std::string performNativeRecoveryReset(const NativeResetTransfer& client, const Json& request, ServiceBridge* bridge,
                                       const NativeResetHostAccess& access) {
    std::vector<NativeResetStep> steps;
    std::uint64_t moved = 0;
    bool ok = false;
    try {
        if (!access.nativeDisplayModeEnabled || !access.nativeDisplayModeEnabled()) {
            steps.push_back({"sdk", "not_selected", false});
        } else {
            NativeResetAccess reset;
            reset.sessionState = [&]() -> std::string {
                if (bridge != nullptr) return bridge->nativeResetBlocker(access.rdpSessionActive);
                return access.rdpSessionActive && access.rdpSessionActive() ? "rdp_session_active" : "";
            };
            reset.preflight = access.preflight;
            reset.console = [&client] { return consoleExchange(client); };
            reset.commit = access.commit;
            const auto sequence = [&] { return nativeResetPreflight(request, reset, steps, moved); };
            ok = bridge != nullptr ? bridge->runUnderNativeResetLocks(sequence) : sequence();
        }
    } catch (...) {
        steps.push_back({"service", "protocol", false});
        ok = false;
    }
    if (ok && bridge != nullptr) {
        try {
            bridge->clearRecoveryAfterReset();
        } catch (...) {
        }
    }
    if (access.logReset) access.logReset(steps.size(), ok, moved != 0);
    return nativeResetResultJson(ok, steps, moved);
}

bool rdpSessionActive(const ConsoleSessionApi& api) {
    try {
        const std::optional<std::vector<ListedSession>> sessions = api.enumerateSessions();
        if (!sessions) return true;
        for (const ListedSession& session : *sessions) {
            if (session.state != static_cast<std::int32_t>(SessionState::Active) || session.id == 0) continue;
            const std::optional<std::vector<std::uint8_t>> protocol =
                api.querySession(session.id, SessionInfoClass::clientProtocolType);
            if (!protocol) return true;
            if (protocol->size() >= 2 &&
                (std::uint16_t{(*protocol)[0]} | std::uint16_t((*protocol)[1]) << 8) == kRemoteDesktopProtocol) {
                return true;
            }
        }
        return false;
    } catch (...) {
        return true;
    }
}

bool rdpSessionActive() { return rdpSessionActive(platformConsoleSessionApi()); }

bool isNativeResetClient(const PipeHandle& client, const NativeResetClientFacts& facts) {
    try {
        const NativeResetClientFacts::Process process = facts.openClientProcess(client);
        if (!process) return false;
        const std::optional<std::uint32_t> session = facts.processSessionId(process);
        if (!session || *session == 0 || *session != facts.activeConsoleSessionId()) return false;
        const std::u16string image = facts.processImagePath(process);
        return !image.empty() && pathsEqualIgnoringCase(image, facts.toolPath());
    } catch (...) {
        return false;
    }
}

bool isNativeResetClient(const PipeHandle& client) { return isNativeResetClient(client, platformNativeResetClientFacts()); }

}  // namespace host
