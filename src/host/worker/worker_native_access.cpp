#include "host/worker/worker_native_access.h"

#include <memory>
#include <optional>

#include "display/profile/logon_scope.h"
#include "display/topology/topology_access.h"
#include "display/virtual/display_helper_runner.h"
#include "display/virtual/display_status.h"
#include "display/virtual/native_display_service.h"
#include "display/virtual/native_display_state.h"
#include "display/virtual/worker/native_change_request.h"
#include "display/virtual/worker/native_worker_count.h"
#include "foundation/platform/process_facts.h"
#include "foundation/time/clocks.h"
#include "host/worker/worker_bind.h"
#include "host/worker/worker_foreign_path.h"
#include "media/capture/input_desktop.h"
#include "media/selection/monitor_list.h"

namespace host {

namespace {

bool configurationPendingTrue(const Json& snapshot) {
    const Json& value = jsonMember(&snapshot, "configurationPending");
    return value.isBool() && std::get<bool>(value);
}

NativeRecoveryScope currentProcessScope(const NativeTopologyBaseline& baseline) {
    return captureNativeRecoveryScope(
        baseline, [] { return recoveryScopeForCurrentProcess(); },
        [](const DisplayConfigPath& path) {
            const WorkerForeignPath d = describeWorkerForeignPath(path);
            NativeForeignBinding b;
            b.sourceAdapterLow = d.sourceAdapterLow;
            b.sourceAdapterHigh = d.sourceAdapterHigh;
            b.targetAdapterLow = d.targetAdapterLow;
            b.targetAdapterHigh = d.targetAdapterHigh;
            b.source = d.source;
            b.target = d.target;
            b.connector = d.connector;
            b.sourcePath = d.sourcePath;
            b.targetPath = d.targetPath;
            b.monitorPath = d.monitorPath;
            b.complete = d.complete;
            return b;
        });
}

}  // namespace

Json workerNativeState(const InteractiveWorkerState& state) {
    return readNativeDisplayStateFor(state.servicePid, machineTickMilliseconds());
}

NativeBootstrapAccess nativeWorkerBootstrapAccess(const InteractiveWorkerState& state, const WorkerConsoleAccess& console) {
    NativeBootstrapAccess access;
    access.nativeModeEnabled = [] { return nativeDisplayModeEnabled(); };
    access.consoleReady = [console] { return workerConsoleCheck(console, true); };
    const InteractiveWorkerState* owner = &state;
    access.displayState = [owner] { return displayStatusFor(owner->servicePid); };
    access.nativeState = [owner] { return workerNativeState(*owner); };
    access.applyTopology = [owner, console](std::span<const NativeDisplayTarget> targets, const std::string& leaseKey) {
        auto guard = [owner, console, leaseKey] {
            try {
                const Json snapshot = workerNativeState(*owner);
                return workerConsoleCheck(console, true) && !configurationPendingTrue(snapshot) &&
                       nativeDisplayStateSignature(snapshot) == leaseKey;
            } catch (...) {
                return false;
            }
        };
        NativeTopologyAccess topology = platformNativeTopologyAccess(guard);
        auto kept = std::make_shared<std::optional<NativeCcdIssue>>();
        topology.query = [kept] {
            try {
                return queryNativeActivationCcd(platformNativeCcdQueryAccess());
            } catch (const NativeActivationCcdError& e) {
                *kept = e.issue;
                throw;
            }
        };
        NativeTopologyResult result = applyNativeTopology(targets, topology, 5000, {}, nullptr, {}, {});
        result.diagnostic = *kept;
        return result;
    };
    return access;
}

WorkerDisplayAccess nativeWorkerDisplayAccess(const InteractiveWorkerState& state, const WorkerConsoleAccess& console) {
    WorkerDisplayAccess access;
    const std::uint32_t servicePid = state.servicePid;
    access.displayState = [servicePid] { return displayStatusFor(servicePid); };
    access.consoleReady = [console] { return workerConsoleCheck(console, false); };
    access.administrator = [] { return isProcessAdministrator(); };
    access.runTopology = [](int count) { return runDisplayHelper(count == 1 ? u"topology 1" : u"topology 2", 20000); };
    access.nativeModeEnabled = [] { return nativeDisplayModeEnabled(); };
    return access;
}

WorkerDisplayRoutes nativeWorkerDisplayRoutes(InteractiveWorkerState& state, const WorkerConsoleAccess& console) {
    WorkerDisplayRoutes routes;
    InteractiveWorkerState* owner = &state;
    routes.send = [owner](const std::string& text) { return writeWorkerText(*owner, text); };
    routes.receive = [owner](std::uint32_t timeoutMs) -> std::optional<std::string> {
        bool isText = false;
        std::vector<std::uint8_t> payload;
        if (!readPipeMessage(owner->io, owner->pipe, isText, payload, owner->stopFlag, timeoutMs, nullptr, nullptr) ||
            !isText)
            return std::nullopt;
        return std::string(payload.begin(), payload.end());
    };
    routes.steadyNow = [] { return steadyMilliseconds(); };
    routes.workerDeadline = [](const Json& prepare, std::int64_t now) { return workerResizeDeadline(prepare, now); };
    routes.stopped = [owner] { return owner->stopFlag.load(); };
    routes.nativeCount = [owner, console](const NativeCountRequest& request, const StreamResizeBudget& budget) {
        auto continueCheck = [owner, console] {
            return !owner->stopFlag.load() && workerConsoleCheck(console, true);
        };
        NativeWorkerCountAccess access;
        access.alive = continueCheck;
        access.displayState = [owner] { return displayStatusFor(owner->servicePid); };
        access.monitors = [] { return listCaptureMonitors(); };
        access.nativeState = [owner] { return workerNativeState(*owner); };
        access.topology = platformNativeTopologyAccess(continueCheck);
        access.recoveryScope = currentProcessScope;
        access.request = [owner, request](const std::string& type, const std::string& leaseKey, bool windowsVerified,
                                          const std::string& baselineText, const StreamResizeBudget& b) {
            return sendNativeCountRequest(request, type, leaseKey, windowsVerified, baselineText, b,
                                          nativeWorkerPipe(owner->pipe, owner->stopFlag, owner->writeMutex));
        };
        return applyNativeWorkerCount(request, access, budget);
    };
    return routes;
}

NativeWorkerViewportAccess nativeWorkerViewportAccess(InteractiveWorkerState& state, const WorkerConsoleAccess& console,
                                                      const StreamResize& resize, const StreamResizeBudget& budget,
                                                      std::function<bool(const Json&)> handle) {
    InteractiveWorkerState* owner = &state;
    const StreamResize* request = &resize;
    const StreamResizeBudget* within = &budget;
    auto consoleReady = [owner, console] { return !owner->stopFlag.load() && workerConsoleCheck(console, true); };
    NativeWorkerViewportAccess access;
    access.displayState = [owner, within](std::uint32_t waitMs) {
        within->take(waitMs, 0);
        return displayStatusFor(owner->servicePid);
    };
    access.monitors = [] { return listCaptureMonitors(); };
    access.consoleReady = [console] { return workerConsoleCheck(console, false); };
    access.administrator = [] { return isProcessAdministrator(); };
    // The native change replaces the application; the helper's viewport is not this path's.
    access.applyViewport = [](const std::u16string&, int, int, std::uint32_t) { return DisplayHelperOutput{}; };
    access.nativeState = [owner] { return workerNativeState(*owner); };
    access.topology = platformNativeTopologyAccess(consoleReady);
    access.request = [owner, request, within, handle](const std::string& type, const std::string& leaseKey,
                                                      bool windowsVerified, const std::string& baselineText) {
        return requestNativeWorkerViewport(owner->pipe, *request, type, leaseKey, windowsVerified, *within,
                                           owner->stopFlag, owner->writeMutex, handle, baselineText);
    };
    access.recoveryScope = currentProcessScope;
    return access;
}

void installWorkerDisplayHooks(InteractiveWorkerState& state) {
    const WorkerConsoleAccess console = platformWorkerConsoleAccess([] { return isInputDesktopCurrent(); });
    InteractiveWorkerState* owner = &state;
    state.reportedDisplay = [owner] { return displayStatusFor(owner->servicePid); };
    state.consoleReady = [console] { return workerConsoleCheck(console, false); };
    state.privileged = [] { return isProcessAdministrator(); };
    state.activateDisplay = [owner, console] {
        return activateNativeDisplay(nativeWorkerBootstrapAccess(*owner, console));
    };
    state.configureDisplays = [owner, console](const Json& prepare) {
        configureWorkerDisplays(prepare, nativeWorkerDisplayAccess(*owner, console),
                                nativeWorkerDisplayRoutes(*owner, console));
    };
    if (!nativeDisplayModeEnabled()) return;
    state.applyViewport = [owner, console](const Json& description, const StreamResize& resize,
                                           const std::string& monitor, const StreamResizeBudget& budget,
                                           std::function<bool(const Json&)> handle) {
        return applyNativeWorkerViewport(description, resize, monitor,
                                         nativeWorkerViewportAccess(*owner, console, resize, budget, std::move(handle)),
                                         budget);
    };
}

}  // namespace host
