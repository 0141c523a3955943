// The worker's agent: built once the service's bind is answered, with the pipe as its output
// sink, the worker's stream side, the stream failure reporter ("worker.stream.failure") and the
// encoder fallback observer; it receives every message the dispatch hands on.
#pragma once

#include <memory>

#include "foundation/text/json.h"
#include "host/worker/worker_main_loop.h"

namespace host {

// Fills the state's agent hooks (control, endStream, stopAgent, displayStatus, captureMonitors,
// startWarmUp); returns the agent's owner.
std::shared_ptr<void> makeWorkerAgent(InteractiveWorkerState& state);

}  // namespace host
