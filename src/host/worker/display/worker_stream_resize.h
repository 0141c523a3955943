// The worker's handler of a single-monitor session's resize ("stream.resize"), run while the
// stream is stopped, and what the worker does with messages that arrive while it waits.
#pragma once

#include "foundation/text/json.h"
#include "host/worker/worker_main_loop.h"

namespace host {

inline constexpr std::size_t kWorkerInboxLimit = 256;

// The stream controls a waiting operation keeps for after it: true when the message was queued,
// or merged into the queued "stream.lossless". Every offer of one of their types is counted.
bool offerToWorkerInbox(InteractiveWorkerState& state, const Json& message);

// "clip.packet": to the session's clipboard worker when it names the clipboard's session.
void passClipboardPacket(InteractiveWorkerState& state, const Json& message);

// What a native change does with a message that arrives while it waits for the service: a
// clipboard packet and an input reset are served at once, any session's stop ends the wait (and
// the worker), everything else is offered to the inbox. True when the message was consumed.
bool nativeChangeWaitFilter(InteractiveWorkerState& state, const Json& message);

// What a session's display preparation does with a message that arrives while it waits for the
// service: an input reset is served at once, the stop of the prepared session ends the wait (and
// the worker), everything else is offered to the inbox. True when the message was consumed.
bool preparationWaitFilter(InteractiveWorkerState& state, const Json& message);

// "worker.initial.prepare": the session start's initial viewport laid out on the native display
// before the session starts, answered with "worker.initial.result"; the start command it gives
// is kept for the session.start the service forwards. Anything but a sent success ends the worker.
WorkerDispatchOutcome serveInitialViewportPrepare(InteractiveWorkerState& state, const Json& message);

// "stream.resize" without display v2. Throws the request parser's errors and "Invalid worker
// resize deadline"; false when an answer could not be written (the worker then ends).
bool serveWorkerStreamResize(InteractiveWorkerState& state, const Json& message);

}  // namespace host
