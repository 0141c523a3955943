// The session thread's worker over the real launch: a UserWorker started into the user's
// session, with the process probes of the same launch table.
#pragma once

#include "host/bridge/service_bridge.h"
#include "host/worker/worker_launch.h"

namespace host {

SessionWorkerLauncher userWorkerLauncher(WorkerLaunchAccess access);

// The bridge's platform of this build: the machine's session queries, the worker pipe I/O, the
// real worker launch and the operational event log.
BridgePlatform platformBridgePlatform();

}  // namespace host
