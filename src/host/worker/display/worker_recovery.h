// The worker's recovery handlers over this machine: the retirement observation a fresh console
// worker answers, and the expired-console restore it runs under the service's proofs. Both read
// the journals of the host data directory's private folder and the console through the same
// platform calls the worker's profile owner uses.
#pragma once

#include "display/recovery/expired/expired_restore_request.h"
#include "display/recovery/retirement/retirement_observe.h"
#include "host/worker/worker_main_loop.h"

namespace host {

// Sets the state's observeRetirement and restoreExpiredConsole.
void installWorkerRecovery(InteractiveWorkerState& state);

RetirementObserveAccess workerRetirementObserveAccess(InteractiveWorkerState& state);
ExpiredRestoreRequestAccess workerExpiredRestoreAccess(InteractiveWorkerState& state);

}  // namespace host
