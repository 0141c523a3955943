#include "host/worker/display/worker_display_requests.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "clipboard/redirect/clipboard_worker.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/topology/topology_access.h"
#include "display/topology/topology_apply.h"
#include "display/virtual/display_helper_runner.h"
#include "display/virtual/display_status.h"
#include "display/virtual/maintenance/viewport_probe.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/native/native_display_state.h"
#include "display/virtual/exchange/owned_monitor_waits.h"
#include "display/virtual/worker/worker_display_v2_access.h"
#include "display/virtual/worker/worker_console_check.h"
#include "foundation/platform/process_facts.h"
#include "foundation/time/clocks.h"
#include "host/worker/worker_bind.h"
#include "host/worker/display/worker_display_v2.h"
#include "host/worker/display/worker_native_access.h"
#include "media/capture/input_desktop.h"
#include "media/selection/monitor_list.h"

namespace host {
namespace {

// The worker's session as the console checks see it: read once, when the table is built.
std::shared_ptr<const WorkerConsoleAccess> consoleFacts() {
    return std::make_shared<const WorkerConsoleAccess>(platformWorkerConsoleAccess([] { return isInputDesktopCurrent(); }));
}

bool consoleSession(const WorkerConsoleAccess& facts) {
    try {
        const std::uint32_t s = facts.sessionId;
        return s != 0 && s != 0xFFFFFFFFu && s == facts.activeConsoleSessionId() && s == facts.activeUserSessionId();
    } catch (...) {
        return false;
    }
}

// One text frame from the service within the time-out; nothing for a failure, a time-out or a
// binary frame.
std::optional<std::string> receiveText(InteractiveWorkerState& state, std::uint32_t timeoutMs) {
    bool isText = false;
    std::vector<std::uint8_t> payload;
    if (!readPipeMessage(state.io, state.pipe, isText, payload, state.stopFlag, timeoutMs, nullptr, nullptr) || !isText)
        return std::nullopt;
    return std::string(payload.begin(), payload.end());
}

// What the display v2 count change waits on once Windows shows the owned monitors: the
// session's display state and the desktop's monitors.
SelectedTopologyAccess ownedTopologyAccess(std::function<DisplayState()> displayState) {
    SelectedTopologyAccess access;
    access.status = std::move(displayState);
    access.monitors = []() -> std::optional<std::vector<CaptureMonitor>> {
        try {
            return listCaptureMonitors();
        } catch (...) {
            return std::nullopt;
        }
    };
    access.now = machineTickMilliseconds;
    access.sleep = [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    return access;
}

Json readStateFor(std::uint32_t servicePid) {
    return readNativeDisplayStateFor(servicePid);
}

}  // namespace

DisplayState workerSessionDisplayStatus(std::uint32_t servicePid) {
    const std::shared_ptr<const WorkerConsoleAccess> facts = consoleFacts();
    WorkerDisplayStatusAccess access;
    access.runHelper = [](const std::u16string& operation, std::uint32_t timeoutMs) {
        return runDisplayHelper(operation, timeoutMs);
    };
    access.interactive = isInputDesktopCurrent();
    access.console = consoleSession(*facts);
    access.administrator = isProcessAdministrator();
    access.clipboardSupported = [] { return probeClipboardWindow(); };
    access.nativeEnabled = [] { return nativeDisplayModeEnabled(); };
    // The native status is the one the worker's service publishes: only its leased outputs are the
    // owned display, so a console shown beside them is not a foreign display device.
    access.nativeStatus = [servicePid] { return servicePid != 0 ? displayStatusFor(servicePid) : displayStatus(); };
    // The native status already says whether its configuration allows a viewport trial.
    access.nativeViewportTrial = [](const DisplayState& state, bool privilegedConsole) {
        if (!privilegedConsole) return false;
        if (state.viewportProvisioning != 0) return true;
        // A status that does not say it (the simulated machine's) is judged by the configuration.
        try {
            return allowsViewportTrial(state, readNativeDisplayConfig(), nativeDisplayModeEnabled());
        } catch (...) {
            return false;
        }
    };
    access.displayStatus = [] { return displayStatus(); };
    return workerDisplayStatus(access);
}

DisplayState waitForDisplayState(std::uint32_t waitMs, std::function<bool()> cancelled) {
    const std::shared_ptr<const WorkerConsoleAccess> facts = consoleFacts();
    ViewportProbeAccess access;
    access.runHelper = [](const std::u16string& operation, std::uint32_t timeoutMs) {
        return runDisplayHelper(operation, timeoutMs);
    };
    access.now = [] { return steadyMilliseconds(); };
    access.interactive = isInputDesktopCurrent();
    access.console = consoleSession(*facts);
    access.administrator = isProcessAdministrator();
    access.clipboardSupported = probeClipboardWindow();
    access.cancelled = std::move(cancelled);
    access.nativeEnabled = [] { return nativeDisplayModeEnabled(); };
    access.nativeStatus = [] { return displayStatus(); };
    return probeViewportSupport(std::clamp<std::uint32_t>(waitMs, 1, 10000), access);
}

WorkerDisplayAccess nativeWorkerDisplayAccess(std::uint32_t servicePid) {
    const std::shared_ptr<const WorkerConsoleAccess> facts = consoleFacts();
    WorkerDisplayAccess access;
    access.displayState = [servicePid] { return workerSessionDisplayStatus(servicePid); };
    access.consoleReady = [facts] { return workerConsoleCheck(*facts, false); };
    access.administrator = [] { return isProcessAdministrator(); };
    access.runTopology = [](int count) {
        return runDisplayHelper(count == 1 ? u"topology 1" : u"topology 2", 20000);
    };
    access.nativeModeEnabled = [] { return nativeDisplayModeEnabled(); };
    return access;
}

NativeBootstrapAccess nativeWorkerBootstrapAccess(std::uint32_t servicePid) {
    const std::shared_ptr<const WorkerConsoleAccess> facts = consoleFacts();
    NativeBootstrapAccess access;
    access.nativeModeEnabled = [] { return nativeDisplayModeEnabled(); };
    access.consoleReady = [facts] { return workerConsoleCheck(*facts, true); };
    access.displayState = [servicePid] { return workerSessionDisplayStatus(servicePid); };
    access.nativeState = [servicePid] { return readStateFor(servicePid); };
    access.applyTopology = [facts, servicePid](std::span<const NativeDisplayTarget> targets,
                                               const std::string& leaseKey) {
        // Each step goes on only while the console is ready and the lease it applies is current.
        auto guard = [facts, servicePid, leaseKey] {
            try {
                if (!workerConsoleCheck(*facts, true)) return false;
                const Json snapshot = readStateFor(servicePid);
                const Json& pending = jsonMember(&snapshot, "configurationPending");
                return !(pending.isBool() && std::get<bool>(pending)) && nativeDisplayStateSignature(snapshot) == leaseKey;
            } catch (...) {
                return false;
            }
        };
        NativeTopologyAccess topology = platformNativeTopologyAccess(guard);
        auto kept = std::make_shared<std::optional<NativeCcdIssue>>();
        topology.query = [kept] {
            try {
                return queryNativeActivationCcd(platformNativeCcdQueryAccess());
            } catch (const NativeActivationCcdError& error) {
                *kept = error.issue;
                throw;
            }
        };
        NativeTopologyResult result = applyNativeTopology(targets, topology, 5000, {}, nullptr, {}, {});
        result.diagnostic = *kept;
        return result;
    };
    return access;
}

WorkerDispatchOutcome serveWorkerDisplayPrepare(InteractiveWorkerState& state, const Json& prepare) {
    if (!state.displayAccess) return WorkerDispatchOutcome::shutdown;
    WorkerDisplayRoutes routes;
    routes.send = [&state](const std::string& text) { return writeWorkerText(state, text); };
    routes.receive = [&state](std::uint32_t timeoutMs) { return receiveText(state, timeoutMs); };
    routes.steadyNow = [] { return steadyMilliseconds(); };
    routes.workerDeadline = [](const Json& message, std::int64_t now) { return workerResizeDeadline(message, now); };
    routes.stopped = [&state] { return state.stopFlag.load(); };
    const WorkerDisplayAccess access = state.displayAccess();
    // The count changes go on only while the worker runs in the console with its rights.
    const std::function<bool()> continueCheck = [&state, access] {
        return !state.stopFlag.load() && access.consoleReady() && access.administrator();
    };
    routes.nativeCount = [&state, access, continueCheck](const NativeCountRequest& request,
                                                         const StreamResizeBudget& budget) {
        return applyNativeWorkerCount(request, nativeWorkerCountAccess(state, request, continueCheck, access.displayState),
                                      budget);
    };
    routes.v2Count = [&state, access, continueCheck](const NativeCountRequest& request, std::int64_t remainingMs) {
        const SelectedTopologyAccess shown = ownedTopologyAccess(access.displayState);
        return runWorkerDisplayV2Count(workerDisplayV2CountAccess(workerPipeDisplayV2Binding(state), continueCheck, 5000),
                                       request, remainingMs,
                                       [shown](std::span<const NativeDisplayTarget> targets) {
                                           return waitForOwnedMonitorTopology(targets, shown);
                                       });
    };
    configureWorkerDisplays(prepare, access, routes);
    return WorkerDispatchOutcome::shutdown;
}

WorkerDispatchOutcome serveWorkerCatalogPrepare(InteractiveWorkerState& state, const Json& prepare) {
    if (!state.catalogAccess) return WorkerDispatchOutcome::shutdown;
    WorkerCatalogPipe pipe;
    pipe.send = [&state](const std::string& text) { return writeWorkerText(state, text); };
    pipe.receive = [&state](std::uint32_t timeoutMs) { return receiveText(state, timeoutMs); };
    pipe.stopped = [&state] { return state.stopFlag.load(); };
    handleCatalogPrepare(prepare, state.catalogAccess(), pipe);
    return WorkerDispatchOutcome::shutdown;
}

WorkerDispatchOutcome serveWorkerDisplayProbe(InteractiveWorkerState& state, const Json& request) {
    if (!state.displayAccess) return WorkerDispatchOutcome::continueLoop;
    const bool activate = jsonString(&jsonMember(&request, "type")) == "worker.native.activate";
    const WorkerDisplayAccess access = state.displayAccess();
    NativeActivationOutcome outcome;
    if (activate && state.bootstrapAccess) {
        outcome = activateNativeDisplay(state.bootstrapAccess());
    } else {
        outcome.state = access.displayState();
    }
    const bool desktop = state.inputDesktopCurrent && state.inputDesktopCurrent();
    const std::string text =
        workerDisplayMessage(outcome.state, desktop, access.administrator(), {activate, outcome.attempted}, outcome.diagnostic);
    return writeWorkerText(state, text) ? WorkerDispatchOutcome::continueLoop : WorkerDispatchOutcome::shutdown;
}

}  // namespace host
