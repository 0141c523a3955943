// The bridge's host diagnostics report: it gathers what the service knows about the console
// session, the display, the native display service, the console recovery, the devices, the
// recent operational events and the running session's encoders, each source on its own so that
// one failing source only leaves its own section at its fallback.
#include <string>
#include <vector>

#include "display/virtual/display_failure_codes.h"
#include "foundation/diagnostics/diagnostics_report.h"
#include "foundation/diagnostics/diagnostics_fragments.h"
#include "foundation/events/event_log.h"
#include "foundation/events/event_reader.h"
#include "host/bridge/service_bridge.h"

namespace host {

namespace {

constexpr std::uint32_t kNoSession = 0xFFFFFFFFu;

template <typename Source, typename Fallback>
auto guarded(Source source, Fallback fallback) -> decltype(fallback) {
    try {
        return source();
    } catch (...) {
        return fallback;
    }
}

// The reason of a session whose display was never observed.
std::string unobservedReason(bool unlocked, bool console) {
    if (!unlocked) return "no_interactive_session";
    return console ? "viewport_probe_pending" : "interactive_console_required";
}

}  // namespace

std::string ServiceBridge::diagnostics() {
    DiagnosticsReportInput input;
    input.collectedAt = operationalEventTime();

    const std::uint32_t session = guarded([&] { return platform_.activeUserSessionId(); }, kNoSession);
    const bool unlocked = session != kNoSession && guarded([&] { return platform_.isSessionUnlocked(session); }, false);
    // The platform's test already holds: not 0 or 0xFFFFFFFF, the active console session, and
    // the active user session when asked again.
    const bool console = session != 0 && session != kNoSession &&
                         guarded([&] { return platform_.isActiveConsoleUserSession(session); }, false);
    input.interactiveSession = unlocked;
    input.consoleSession = console;

    bool desktopAvailable = false;
    bool observed = false;
    std::uint32_t ageMs = 0;
    input.display = displayCache_.snapshot(session, unlocked, &desktopAvailable, &observed, &ageMs);
    input.captureAvailable = desktopAvailable;
    input.observed = observed;
    input.observationAgeMs = ageMs;
    input.reason = observed ? viewportBlockingReason(input.display, unlocked, desktopAvailable, console)
                            : unobservedReason(unlocked, console);

    const BridgeDisplayAccess& display = neighbours_.display;
    const bool native = display.hasNativeDisplayService && display.nativeDisplayModeEnabled &&
                        guarded([&] { return display.nativeDisplayModeEnabled(); }, false);
    if (native && display.nativeDiagnostics) {
        const Json snapshot = guarded([&] { return display.nativeDiagnostics(); }, Json());
        const std::string recovery =
            display.nativeRecoveryFragment
                ? guarded([&] { return display.nativeRecoveryFragment(console ? session : kNoSession); }, std::string())
                : std::string();
        input.native = nativeDiagnosticsObject(snapshot, display.nativeActivationJson, recovery);
    }

    input.events = guarded(
        [&] {
            return parseControlJson(platform_.readOperationalEvents ? platform_.readOperationalEvents()
                                                                    : readOperationalEvents());
        },
        Json());

    if (neighbours_.console.consoleReadinessJson) {
        const Json readiness =
            guarded([&] { return parseControlJson(neighbours_.console.consoleReadinessJson()); }, Json());
        input.consoleRecovery = consoleRecoveryFragment(readiness);
    }

    input.encoder = encoderDiagnosticsJson(activeSession_.snapshot(),
                                           static_cast<std::uint64_t>(platform_.steadyNs() / 1000000));
    if (display.devicesFragment) input.devices = guarded([&] { return display.devicesFragment(); }, std::string());

    return buildDiagnosticsReport(input, &diagnosticsDelivery_);
}

bool ServiceBridge::diagnosticsAcknowledged(bool accepted) {
    return diagnosticsDelivery_.recordDiagnosticStrings(accepted);
}

}  // namespace host
