// A single-monitor resize's result in a session with a console stream profile: the profile
// settles the resize, and a result it cannot settle no longer reports success.
#pragma once

#include "display/profile/native_stream_profile_worker.h"
#include "display/virtual/worker/stream_resize.h"

namespace host {

// driverChangePossible: the change may have reached the driver (the native change's own report,
// true on every other path). Never throws.
void completeProfileViewport(NativeStreamProfileWorker& profile, WorkerViewportResult& result,
                             const StreamResize& request, bool driverChangePossible);

}  // namespace host
