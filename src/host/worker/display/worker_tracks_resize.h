// The worker's hooks for a tracks session's layout: the tracks a session starts with and the
// client's changes the service forwards, each run while the stream is stopped.
#pragma once

#include "foundation/text/json.h"
#include "host/worker/worker_main_loop.h"

namespace host {

// How long the initial tracks may take; the service waits for the first description no longer.
inline constexpr std::int64_t kInitialTracksBudgetMs = 60000;

// A tracks "session.start": when the worker can change its owned monitors, they are set to the
// start's tracks first and the stream starts with the applied description; otherwise the start is
// handed on as it is. False: the start is not handed on.
bool startWithInitialTracks(InteractiveWorkerState& state, const Json& sessionStart);

// "worker.initial.tracks.prepare": the console profile's start tracks applied before the session
// starts, answered with "worker.initial.tracks.result"; the applied start is kept for the
// session.start the service forwards. Anything but a sent success ends the worker.
WorkerDispatchOutcome serveInitialTracksPrepare(InteractiveWorkerState& state, const Json& message);

// "stream.tracks.resize" of a session whose console the stream profile holds: the stream goes on
// with the tracks the desktop shows once the profile settled the change; anything else ends the
// worker, whose finish gives the console back. Throws like serveWorkerTracksResize.
WorkerDispatchOutcome serveProfileTracksResize(InteractiveWorkerState& state, const Json& message);

// "stream.tracks.resize". Throws "Invalid worker resize deadline" for a missing or late deadline
// and "invalid_track_request" for a request that does not parse.
void serveWorkerTracksResize(InteractiveWorkerState& state, const Json& message);

}  // namespace host
