#include "host/worker/worker_tracks_resize.h"

#include "foundation/time/clocks.h"
#include "host/worker/worker_bind.h"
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
    if (outcome.restart && state.agentControl) state.agentControl(serializeJson(&outcome.description));
}

}  // namespace

bool startWithInitialTracks(InteractiveWorkerState& state, const Json& sessionStart) {
    if (!state.applyTracks) return true;
    const WorkerTrackResizeAccess access = trackResizeAccess(state);
    restart(state, serveInitialTracks(sessionStart, access.clock() + kInitialTracksBudgetMs, access));
    return false;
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
