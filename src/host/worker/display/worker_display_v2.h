// The worker's display v2 handlers: the start of a stream on the session's owned monitors
// ("worker.v2.start", "worker.v2.tracks.start"), the client's resize of such a stream, the
// restore a short-lived worker runs for the service ("worker.v2.restore"), and the client's
// display scale ("display.scale") with its re-application after a session start.
#pragma once

#include "display/virtual/worker/worker_display_v2_access.h"
#include "foundation/text/json.h"
#include "host/worker/worker_main_loop.h"

namespace host {

WorkerDispatchOutcome serveWorkerV2Start(InteractiveWorkerState& state, const Json& message);
WorkerDispatchOutcome serveWorkerV2TracksStart(InteractiveWorkerState& state, const Json& message);
// Always ends the worker.
WorkerDispatchOutcome serveWorkerV2Restore(InteractiveWorkerState& state, const Json& message);
// A "stream.resize" of a display v2 session; false when the session has none (the caller
// handles the resize another way).
bool serveDisplayV2StreamResize(InteractiveWorkerState& state, const Json& message, WorkerDispatchOutcome& outcome);

// A "stream.tracks.resize" of a display v2 track session; false when the session has none.
bool serveDisplayV2TracksResize(InteractiveWorkerState& state, const Json& message, WorkerDispatchOutcome& outcome);

// The session start's gate of a display v2 preparation: the start must be the prepared command.
bool acceptDisplayV2SessionStart(InteractiveWorkerState& state, const Json& message);

// "display.scale" of the worker's session; answered with "display.scale.applied".
void serveDisplayScale(InteractiveWorkerState& state, const Json& message);
// After a single-display session start: select the captured display, put back a leftover scale
// and apply the start's requested scale.
void reapplySessionDisplayScale(InteractiveWorkerState& state, const Json& sessionStart);

// After a display v2 track start or resize: each track's output scale store selects the display
// the track shows (per-output scale).
void reapplyTrackDisplayScales(InteractiveWorkerState& state, const Json& sessionStart);

// The display v2 table and the selected-monitor wait bound to Windows and this worker's pipe.
void installPlatformDisplayV2(InteractiveWorkerState& state);

// The worker pipe and the service a display v2 table's requests go to; the state is borrowed.
WorkerDisplayV2Binding workerPipeDisplayV2Binding(InteractiveWorkerState& state);

}  // namespace host
