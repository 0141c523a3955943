// What a worker does with a message from the service that arrives while it waits for the answer
// to one of its own synchronous requests (the native display changes): an input reset is acted
// on at once, a stop of its own session ends the wait, and the stream controls are kept for
// after it.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "foundation/text/json.h"

namespace host {

struct WorkerWaitContext {
  // The worker agent's control dispatcher, given the message's text.
  std::function<void(const std::string&)> control;
  std::string sessionId;
  std::atomic<bool>* stop = nullptr;
  // The worker's stream inbox: true when it kept the message.
  std::function<bool(const Json&)> offer;
};

// True when the message was consumed (handled or kept).
bool workerWaitFilter(const WorkerWaitContext& context, const Json& message);

}  // namespace host
