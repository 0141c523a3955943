// The print redirection's service-side pieces: the spooler recovery thread started with the
// service and the flag that makes the next print readiness query re-read the spooler.
#pragma once

#include <atomic>

#include "host/service_events.h"

namespace host {

// Set by the host check (user control 129); cleared by the next print readiness query.
extern std::atomic<bool> printReadinessRefresh;

// Waits for the Spooler service to run (ending early when the stop event is signalled), then
// recovers the print redirection state left by an earlier run. Print redirection is not part of
// this build yet: there is no state to recover and the thread ends at once.
void spoolerRecoveryThread(ServiceEventPtr stopEvent);

}  // namespace host
