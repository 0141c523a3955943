// The worker's console stream profile owner over this machine: the console session checks, the
// native display state, the display configuration, the logon's recovery scope, the console
// adapter's identity and the service's launch record, bound to one worker run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "display/profile/native_stream_profile_worker.h"
#include "host/worker/worker_main_loop.h"

namespace host {

// deviceInstanceId and generation: what a recovery expects of the native display state; empty
// and 0 for a session, which takes them from the state it reads first.
std::unique_ptr<NativeStreamProfileWorker> makeNativeStreamProfileWorker(InteractiveWorkerState& state,
                                                                         const std::string& deviceInstanceId,
                                                                         std::uint32_t generation);

// {"type":"worker.profile.active","sessionId":..,"desktopAvailable":true,"display":..}
std::string workerProfileActiveJson(const std::string& sessionId, const DisplayState& display);

}  // namespace host
