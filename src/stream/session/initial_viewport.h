// A single-monitor session that starts at the client's size: the worker lays the owned monitor
// "0" out at the "initialViewport" size through the ordinary native viewport change before the
// first frame, and both sides check the stream command that comes out of it against the session
// start and the display. Pure apart from the access; the worker's main loop thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "display/topology/resize_requests.h"
#include "display/virtual/worker/native_worker_viewport.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"
#include "stream/session/session_shapes.h"

namespace host {

// The session start's initial viewport applied on the native display; the result's `stream` is
// the command the stream starts with. Never throws.
WorkerViewportResult applyInitialViewport(const Json& description, NativeWorkerViewportAccess access,
                                          const StreamResizeBudget& budget);

// The worker's command for an initial viewport: the stored session start without
// "initialViewport" and with the request's identity and the capture members, capturing exactly
// the display's single monitor at the requested size. Never throws.
bool checkInitialViewportReply(const Json& sessionStart, const Json& command, const DisplayState& display,
                               const StreamResize& request);

// A failed "worker.initial.result" that left the display as it was at the session's start (the
// native state still carries the signature taken then, or the restore brought back the same
// outputs) and that the capabilities remember; nothing for any other result. Never throws.
std::optional<NativeMaintenanceRecord> parseWorkerInitialResult(const Json& message, std::uint32_t windowsSessionId,
                                                                const std::string& expectedSignature,
                                                                const Json& currentState, const Json& startState);

}  // namespace host
