// The worker's console stream profile owner over this machine: the console session checks, the
// native display state, the display configuration, the logon's recovery scope, the console
// adapter's identity and the service's launch record, bound to one worker run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "display/journals/recovery_scope.h"
#include "display/profile/native_stream_profile_worker.h"
#include "display/topology/console_profile/console_identity.h"
#include "display/topology/topology_plan_records.h"
#include "display/virtual/worker/worker_console_check.h"
#include "host/worker/worker_main_loop.h"

namespace host {

// The console checks and the machine facts every profile handler of a worker run reads: the
// worker's session and its readiness (force: also while the worker shuts down), the logon's
// recovery scope over a baseline, the machine UUID and the console adapter's identity.
struct WorkerProfilePlatform {
    WorkerConsoleAccess console;
    std::function<bool(bool force)> sessionReady;
    std::function<NativeRecoveryScope(const NativeTopologyBaseline& baseline)> scopeFromBaseline;
    std::function<std::string()> readMachineUuid;
    NativeConsoleAdapterResolver adapterIdentity;
};
WorkerProfilePlatform workerProfilePlatform(InteractiveWorkerState& state);

// deviceInstanceId and generation: what a recovery expects of the native display state; empty
// and 0 for a session, which takes them from the state it reads first.
std::unique_ptr<NativeStreamProfileWorker> makeNativeStreamProfileWorker(InteractiveWorkerState& state,
                                                                         const std::string& deviceInstanceId,
                                                                         std::uint32_t generation);

// {"type":"worker.profile.active","sessionId":..,"desktopAvailable":true,"display":..}
std::string workerProfileActiveJson(const std::string& sessionId, const DisplayState& display);

}  // namespace host
