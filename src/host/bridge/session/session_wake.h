// The service bridge's session wake event: signalled when controls wait for the worker, waited on
// by the session thread together with the worker pipe. Auto-reset: the waiter takes the signal.
#pragma once

#include <memory>

#include "pipe/pipe_frame.h"

namespace host {

class SessionWakeEvent {
public:
    virtual ~SessionWakeEvent() = default;
    // What the pipe wait watches.
    virtual WaitableHandle handle() const = 0;
    virtual void signal() = 0;
    // Takes a pending signal, where the wait itself does not.
    virtual void take() = 0;
};

// Unsignalled; throws std::runtime_error when the system refuses one.
std::shared_ptr<SessionWakeEvent> createSessionWakeEvent();

}  // namespace host
