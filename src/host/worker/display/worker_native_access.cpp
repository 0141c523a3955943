#include "host/worker/display/worker_native_access.h"

#include <memory>
#include <optional>
#include <stdexcept>

#include "display/profile/logon_scope.h"
#include "display/topology/topology_access.h"
#include "display/virtual/display_helper_runner.h"
#include "display/virtual/display_status.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/native/native_display_state.h"
#include "display/virtual/worker/native_change_request.h"
#include "display/virtual/worker/native_worker_count.h"
#include "foundation/platform/process_facts.h"
#include "foundation/time/clocks.h"
#include "host/worker/worker_bind.h"
#include "host/worker/display/worker_display_requests.h"
#include "host/worker/display/worker_foreign_path.h"
#include "host/worker/display/worker_stream_resize.h"
#include "media/capture/input_desktop.h"
#include "media/selection/monitor_list.h"
#include "stream/session/initial_profile_tracks.h"
#include "stream/session/initial_viewport.h"

namespace host {

namespace {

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
    return readNativeDisplayStateFor(state.servicePid);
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
    // The session's console profile vouches for the baseline the change applies and for the
    // console binding while it runs.
    if (owner->profileWorker) {
        access.consoleProfile = [owner, request](const NativeTopologyBaseline& baseline) {
            return owner->profileWorker ? owner->profileWorker->consoleBinding(*request, baseline) : std::nullopt;
        };
        access.consoleProfileMatches = [owner, request](const NativeConsoleBinding& binding) {
            return owner->profileWorker && owner->profileWorker->ownsLaunch(*request, binding);
        };
    }
    return access;
}

NativeWorkerTrackAccess nativeWorkerTrackAccess(InteractiveWorkerState& state, const WorkerConsoleAccess& console,
                                                const NativeTrackResize& resize, const StreamResizeBudget& budget,
                                                std::function<bool(const Json&)> handle) {
    InteractiveWorkerState* owner = &state;
    NativeWorkerTrackAccess access;
    access.alive = [owner, console] { return !owner->stopFlag.load() && workerConsoleCheck(console, true); };
    access.displayState = [owner, within = budget] {
        if (within.spent()) throw std::runtime_error("resize_failed");
        return displayStatusFor(owner->servicePid);
    };
    access.monitors = [] { return listCaptureMonitors(); };
    access.nativeState = [owner] { return workerNativeState(*owner); };
    access.topology = platformNativeTopologyAccess(access.alive);
    access.recoveryScope = currentProcessScope;
    access.request = [owner, request = resize, handle = std::move(handle)](
                         const std::string& type, const std::string& leaseKey, bool windowsVerified,
                         const std::string& baselineText, const StreamResizeBudget& within) {
        return sendNativeTracksRequest(request, type, leaseKey, windowsVerified, baselineText, within,
                                       nativeWorkerPipe(owner->pipe, owner->stopFlag, owner->writeMutex, handle));
    };
    // The session's console profile vouches for the baseline and the console binding likewise.
    if (owner->profileWorker) {
        access.consoleProfile = [owner, resize](const NativeTopologyBaseline& baseline) {
            return owner->profileWorker ? owner->profileWorker->tracksConsoleBinding(resize, baseline) : std::nullopt;
        };
        access.consoleProfileMatches = [owner, resize](const NativeConsoleBinding& binding) {
            return owner->profileWorker && owner->profileWorker->ownsTracksLaunch(resize, binding);
        };
    }
    return access;
}

NativeWorkerCountAccess nativeWorkerCountAccess(InteractiveWorkerState& state, const NativeCountRequest& request,
                                                std::function<bool()> alive, std::function<DisplayState()> displayState) {
    InteractiveWorkerState* owner = &state;
    NativeWorkerCountAccess access;
    access.alive = alive;
    access.displayState = std::move(displayState);
    access.monitors = [] { return listCaptureMonitors(); };
    access.nativeState = [owner] { return workerNativeState(*owner); };
    access.topology = platformNativeTopologyAccess(std::move(alive));
    access.recoveryScope = currentProcessScope;
    access.request = [owner, request](const std::string& type, const std::string& leaseKey, bool windowsVerified,
                                      const std::string& baselineText, const StreamResizeBudget& within) {
        return sendNativeCountRequest(request, type, leaseKey, windowsVerified, baselineText, within,
                                      nativeWorkerPipe(owner->pipe, owner->stopFlag, owner->writeMutex));
    };
    return access;
}

StreamResizeAccess helperStreamResizeAccess(InteractiveWorkerState& state, const WorkerConsoleAccess& console) {
    InteractiveWorkerState* owner = &state;
    StreamResizeAccess access;
    access.displayState = [owner](std::uint32_t waitMs) {
        return waitForDisplayState(waitMs, [owner] { return owner->stopFlag.load(); });
    };
    access.monitors = [] { return listCaptureMonitors(); };
    access.consoleReady = [console] { return workerConsoleCheck(console, false); };
    access.administrator = [] { return isProcessAdministrator(); };
    access.applyViewport = [](const std::u16string& deviceName, int width, int height, std::uint32_t waitMs) {
        return runHelperViewport(deviceName, width, height, waitMs);
    };
    return access;
}

void installWorkerDisplayHooks(InteractiveWorkerState& state) {
    const WorkerConsoleAccess console = platformWorkerConsoleAccess([] { return isInputDesktopCurrent(); });
    InteractiveWorkerState* owner = &state;
    state.consoleReady = [console] { return workerConsoleCheck(console, false); };
    if (!nativeDisplayModeEnabled()) {
        // Without the native provider the display helper changes the monitor.
        state.applyViewport = [owner, console](const Json& description, const StreamResize& resize,
                                               const std::string& monitor, const StreamResizeBudget& budget,
                                               std::function<bool(const Json&)>) {
            return applyWorkerStreamResize(description, resize, monitor, helperStreamResizeAccess(*owner, console),
                                           budget);
        };
        return;
    }
    state.applyViewport = [owner, console](const Json& description, const StreamResize& resize,
                                           const std::string& monitor, const StreamResizeBudget& budget,
                                           std::function<bool(const Json&)> handle) {
        return applyNativeWorkerViewport(description, resize, monitor,
                                         nativeWorkerViewportAccess(*owner, console, resize, budget, std::move(handle)),
                                         budget);
    };
    state.applyInitialViewport = [owner, console](const Json& description, const StreamResize& viewport,
                                                  const StreamResizeBudget& budget,
                                                  std::function<bool(const Json&)> handle) {
        if (console.sessionId == kNoSessionId) throw std::runtime_error("Worker session unknown");
        return applyInitialViewport(
            description, nativeWorkerViewportAccess(*owner, console, viewport, budget, std::move(handle)), budget);
    };
    // What the service sends while a tracks change waits for its answers is served as during a
    // single monitor's change.
    state.applyTracks = [owner, console](const Json& description, const NativeTrackResize& request,
                                         const StreamResizeBudget& budget, bool initial) {
        return applyNativeWorkerTracks(
            description, request,
            nativeWorkerTrackAccess(*owner, console, request, budget,
                                    [owner](const Json& m) { return nativeChangeWaitFilter(*owner, m); }),
            budget, initial);
    };
    state.applyInitialTracks = [owner, console](const Json& description, const NativeTrackResize& tracks,
                                                const StreamResizeBudget& budget) {
        return applyInitialProfileTracks(
            description,
            nativeWorkerTrackAccess(*owner, console, tracks, budget,
                                    [owner](const Json& m) { return nativeChangeWaitFilter(*owner, m); }),
            budget);
    };
    state.applyProfileTracks = [owner, console](const Json& start, const NativeTrackResize& request,
                                                const StreamResizeBudget& budget) {
        ConsoleProfileTracksAccess a;
        a.alive = [owner, console] { return !owner->stopFlag.load() && workerConsoleCheck(console, true); };
        a.beginTracks = [owner](const NativeTrackResize& r) {
            return owner->profileWorker && owner->profileWorker->beginTracks(r);
        };
        a.endStream = [owner] {
            if (owner->endStream) owner->endStream(true);
        };
        a.applyTracks = [owner, &start, &request, &budget] {
            return owner->applyTracks(start, request, budget, false);
        };
        // An unchanged report to the service waits within the change's own deadline.
        a.completeTracks = [owner, &budget](const NativeTrackResize& r, bool ok) {
            if (!owner->profileWorker) return false;
            owner->profileResize = budget;
            const bool settled = owner->profileWorker->completeTracks(r, ok);
            owner->profileResize.reset();
            return settled;
        };
        a.displayState = [owner] { return displayStatusFor(owner->servicePid); };
        a.monitors = [] { return listCaptureMonitors(); };
        return prepareConsoleProfileTracks(start, request, a);
    };
}

}  // namespace host
