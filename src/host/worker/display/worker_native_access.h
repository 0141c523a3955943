// The worker's native viewport change bound to the real calls: the console checks, the display
// state, the desktop's monitors, the service's published native display state, the display
// configuration and the worker pipe. It lives here, beside the capture side, because the console
// checks ask whether the thread sees the input desktop.
#pragma once

#include <functional>

#include "display/virtual/worker/native_worker_count.h"
#include "display/virtual/worker/native_worker_tracks.h"
#include "display/virtual/worker/native_worker_viewport.h"
#include "display/virtual/worker/stream_resize.h"
#include "display/virtual/worker/worker_console_check.h"
#include "host/worker/worker_main_loop.h"

namespace host {

// The service's native display state for this worker's service, as published now.
Json workerNativeState(const InteractiveWorkerState& state);

// One resize's table: its state reads take their waits from the budget, its requests go to the
// service on the worker pipe and hand every other message to `handle`. The state, the resize and
// the budget are borrowed for the table's life.
NativeWorkerViewportAccess nativeWorkerViewportAccess(InteractiveWorkerState& state, const WorkerConsoleAccess& console,
                                                      const StreamResize& resize, const StreamResizeBudget& budget,
                                                      std::function<bool(const Json&)> handle);

// One tracks change's table, bound likewise; its requests carry a copy of the change and its
// display state reads stop once a copy of the budget is spent. The console profile slots stay
// empty. The state is borrowed for the table's life.
NativeWorkerTrackAccess nativeWorkerTrackAccess(InteractiveWorkerState& state, const WorkerConsoleAccess& console,
                                                const NativeTrackResize& resize, const StreamResizeBudget& budget,
                                                std::function<bool(const Json&)> handle);

// A host display request's count change table: `alive` is the request's continue check, the
// display state its table's, and its requests go to the service on the worker pipe, each reply
// the next frame. The state is borrowed for the table's life.
NativeWorkerCountAccess nativeWorkerCountAccess(InteractiveWorkerState& state, const NativeCountRequest& request,
                                                std::function<bool()> alive, std::function<DisplayState()> displayState);

// The helper route's table without the native provider: the display state within each wait, the
// desktop's monitors, the console checks and the display helper's "viewport" at 60 Hz.
StreamResizeAccess helperStreamResizeAccess(InteractiveWorkerState& state, const WorkerConsoleAccess& console);

// Fills the state's resize hooks: the native changes (applyViewport and applyTracks) with the
// native provider on, the helper's viewport (applyViewport only) without it.
void installWorkerDisplayHooks(InteractiveWorkerState& state);

}  // namespace host
