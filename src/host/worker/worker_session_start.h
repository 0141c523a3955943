// The worker's preparation of a "session.start" before its agent sees it: the gate against the
// display preparation it needed, the session's ids, the stream warm-up, the virtual display's
// readiness and, for a monitor stream, the owned monitors it captures.
#pragma once

#include "foundation/text/json.h"
#include "host/worker/worker_main_loop.h"

namespace host {

enum class SessionStartStep {
    handOn,        // the message (completed) goes on to the agent
    continueLoop,  // refused with a report; the worker waits for what comes next
    shutdown,      // refused; the worker ends
};

// Needs the session not to be active. Reports stage 13 (no matching preparation), 11 (the
// virtual display is not ready) and 12 (no capture selection), with "stream.unavailable" for
// the last two.
SessionStartStep prepareSessionStart(InteractiveWorkerState& state, Json& message);

// Whether a session start can only follow a display preparation: an initial viewport, profile
// tracks, or the first epoch of an "epoch-v1" stream.
bool sessionStartNeedsPreparation(const Json& message);

}  // namespace host
