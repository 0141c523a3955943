// The service's display requests to a worker: a host display operation's prepare, served through
// to its result, and the probe and native activation, answered with one "worker.display". The
// platform tables they run on are built here from the worker's own view of its session.
#pragma once

#include <cstdint>
#include <functional>

#include "display/virtual/worker/native_activation.h"
#include "display/virtual/worker/worker_display_configuration.h"
#include "foundation/text/json.h"
#include "host/worker/worker_main_loop.h"

namespace host {

// "worker.display.prepare": the whole exchange of one host display operation; the worker ends
// afterwards. A prepare with a bad correlation or count throws and is not answered.
WorkerDispatchOutcome serveWorkerDisplayPrepare(InteractiveWorkerState& state, const Json& prepare);

// "worker.catalog.prepare": the catalog status and, when the service says so, its update; the
// worker ends afterwards.
WorkerDispatchOutcome serveWorkerCatalogPrepare(InteractiveWorkerState& state, const Json& prepare);

// "worker.probe" and "worker.native.activate": continue when the answer was written.
WorkerDispatchOutcome serveWorkerDisplayProbe(InteractiveWorkerState& state, const Json& request);

// The worker's display state: the native provider's as the service with that process id publishes
// it (this process's own native status when it is 0), or the display helper's topology and
// viewport answers when this is the administrator's unlocked console session.
DisplayState workerSessionDisplayStatus(std::uint32_t servicePid);
// The same state within `waitMs` (1 to 10 000; the helper path's runs end by then), ended early
// as failed when `cancelled` answers true.
DisplayState waitForDisplayState(std::uint32_t waitMs, std::function<bool()> cancelled);
// The tables of the worker's display configuration and of its native activation (the native
// state read for the service with that process id).
WorkerDisplayAccess nativeWorkerDisplayAccess(std::uint32_t servicePid);
NativeBootstrapAccess nativeWorkerBootstrapAccess(std::uint32_t servicePid);

}  // namespace host
