// The worker's agent: built once the service's bind is answered, with the pipe as its output
// sink, the worker's stream side, the stream failure reporter ("worker.stream.failure") and the
// encoder fallback observer; it receives every message the dispatch hands on.
#pragma once

#include <memory>

#include "foundation/json.h"
#include "host/worker/worker_main_loop.h"
#include "media/capture/selection/capture_selection.h"

namespace host {

// Fills state.agentControl, endStream, stopAgent and addCaptureGeometry; returns the agent's owner.
std::shared_ptr<void> makeWorkerAgent(InteractiveWorkerState& state);

// The capture geometry members of a plain session start for the monitor it names ("monitor":
// empty or "0" the primary monitor, else the decimal index in enumeration order): "captureLeft",
// "captureTop", "captureWidth", "captureHeight", "displayDeviceName" and "captureDisplays".
// Throws "monitor_not_available" when there is no such monitor.
void addMonitorCaptureGeometry(Json& sessionStart, const std::vector<CaptureMonitor>& monitors);

}  // namespace host
