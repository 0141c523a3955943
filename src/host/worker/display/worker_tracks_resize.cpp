#include "host/worker/display/worker_tracks_resize.h"

#include <stdexcept>

#include "display/virtual/display_state_json.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/time/clocks.h"
#include "host/worker/worker_bind.h"
#include "stream/session/initial_layout.h"
#include "stream/session/initial_profile_tracks.h"
#include "stream/tracks/track_resize.h"
#include "stream/tracks/track_worker_resize.h"

namespace host {

namespace {

WorkerTrackResizeAccess trackResizeAccess(InteractiveWorkerState& state) {
    WorkerTrackResizeAccess access;
    access.clock = [] { return steadyMilliseconds(); };
    access.cancelled = [&state] { return state.stopFlag.load(); };
    access.apply = state.applyTracks;
    access.send = [&state](const std::string& text) { return writeWorkerText(state, text); };
    access.desktopAvailable = state.desktopAvailable;
    return access;
}

void restart(InteractiveWorkerState& state, const WorkerTrackResizeOutcome& outcome) {
    state.currentStart = outcome.description;
    if (outcome.restart && state.agentControl) state.agentControl(outcome.description);
}

}  // namespace

bool startWithInitialTracks(InteractiveWorkerState& state, const Json& sessionStart) {
    if (!state.applyTracks) return true;
    const WorkerTrackResizeAccess access = trackResizeAccess(state);
    restart(state, serveInitialTracks(sessionStart, access.clock() + kInitialTracksBudgetMs, access));
    return false;
}

WorkerDispatchOutcome serveInitialTracksPrepare(InteractiveWorkerState& state, const Json& message) {
    // Prepared once, before any session or profile.
    if (!state.streamSessionId.empty() || state.profileWorker || state.prepared) return WorkerDispatchOutcome::shutdown;
    state.prepared = true;
    // A request that fails its own checks is still reported under the session it was sent for,
    // which only its command names: without that id the service never sees the report.
    const Json& commandSession = jsonMember(&jsonMember(&message, "sourceCommand"), "sessionId");
    if (commandSession.isString()) *state.failureSessionId = std::get<std::string>(commandSession);
    try {
        if (!message.isObject() || std::get<JsonObject>(message).size() != 3)
            throw std::runtime_error("native_stream_journal_invalid");
        const Json command = jsonMember(&message, "sourceCommand");
        const std::optional<NativeTrackResize> tracks = parseInitialProfileTracks(command);
        if (!tracks || !state.applyInitialTracks ||
            !nativeStreamProfileTrialEnabled(readNativeDisplayConfig(), nativeDisplayModeEnabled()))
            return WorkerDispatchOutcome::shutdown;
        state.commandSessionId = tracks->sessionId;
        *state.failureSessionId = tracks->sessionId;
        StreamResizeBudget budget;
        budget.clock = [] { return steadyMilliseconds(); };
        budget.cancelled = [&state] { return state.stopFlag.load(); };
        budget.deadlineMs = workerResizeDeadline(message, steadyMilliseconds());
        const NativeWorkerTrackResult result = state.applyInitialTracks(command, *tracks, budget);
        if (!result.ok) sendWorkerStreamFailure(state, 18, initialTracksFailureCode(result));
        const bool desktop = state.desktopAvailable && state.desktopAvailable();
        const std::string reply = initialTracksResultJson(*tracks, result.ok, desktop, displayStateJson(result.display),
                                                          serializeJson(&result.stream));
        if (!writeWorkerText(state, reply) || !result.ok) return WorkerDispatchOutcome::shutdown;
        state.preparedCommand = result.stream;
        state.initialTracks = true;
        return WorkerDispatchOutcome::continueLoop;
    } catch (...) {
        sendWorkerStreamFailure(state, 16, 0);
        return WorkerDispatchOutcome::shutdown;
    }
}

WorkerDispatchOutcome serveProfileTracksResize(InteractiveWorkerState& state, const Json& message) {
    const NativeTrackResize request = parseNativeTrackResize(message);
    StreamResizeBudget budget;
    budget.clock = [] { return steadyMilliseconds(); };
    budget.cancelled = [&state] { return state.stopFlag.load(); };
    budget.deadlineMs = workerResizeDeadline(message, steadyMilliseconds());
    ConsoleProfileTracksResult result;
    if (state.applyProfileTracks) result = state.applyProfileTracks(state.currentStart, request, budget);
    const bool desktop = state.desktopAvailable && state.desktopAvailable();
    if (!writeWorkerText(state, workerTracksResizeResultJson(request, result.ok, desktop, result.change.display)))
        return WorkerDispatchOutcome::shutdown;
    const bool shown = result.plan.has_value() && result.tracks.has_value();
    if (shown && result.restored &&
        !writeWorkerText(state, streamTracksResizeRestoredJson(*result.tracks, result.reason)))
        return WorkerDispatchOutcome::shutdown;
    if (shown && (result.ok || result.restored)) {
        state.currentStart = result.stream;
        if (state.agentControl) state.agentControl(state.currentStart);
        return WorkerDispatchOutcome::continueLoop;
    }
    writeWorkerText(state, streamTracksResizeFailedJson(request, result.reason));
    return WorkerDispatchOutcome::shutdown;
}

void serveWorkerTracksResize(InteractiveWorkerState& state, const Json& message) {
    const WorkerTrackResizeAccess access = trackResizeAccess(state);
    const std::int64_t deadline = workerResizeDeadline(message, access.clock());
    if (!state.applyTracks) {
        // Nothing here can change the owned monitors: the stream goes on and the service ends the
        // session on the failure.
        writeWorkerText(state, streamTracksResizeFailedJson(parseNativeTrackResize(message), "display_change_failed"));
        return;
    }
    if (state.endStream) state.endStream(false);
    restart(state, serveTrackResizeRequest(state.currentStart, state.streamSessionId, message, deadline, access));
}

}  // namespace host
