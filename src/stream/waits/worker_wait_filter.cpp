#include "stream/waits/worker_wait_filter.h"

namespace host {

bool workerWaitFilter(const WorkerWaitContext& context, const Json& message) {
  const std::string type = jsonString(&jsonMember(&message, "type"));
  if (type == "input.reset") {
    context.control(serializeJson(&message));
    return true;
  }
  if ((type == "session.stop" || type == "session.ended") &&
      jsonMember(&message, "sessionId").isString() && jsonString(&jsonMember(&message, "sessionId")) == context.sessionId) {
    context.stop->store(true);
    return false;
  }
  return context.offer(message);
}

}  // namespace host
