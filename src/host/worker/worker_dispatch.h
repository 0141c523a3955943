// The worker's ordered dispatch: every message its main loop fetches goes through here once,
// and the answer says whether the loop goes on or the worker shuts down.
#pragma once

#include "foundation/text/json.h"
#include "host/worker/worker_main_loop.h"

namespace host {

WorkerDispatchOutcome dispatchWorkerMessage(InteractiveWorkerState& state, Json message);

}  // namespace host
