#include "display/profile/worker_stop_report.h"

#include "foundation/text/json.h"

namespace host {

std::string workerSessionStoppedJson(std::string_view sessionId, bool profileRequired, bool profileRestored) {
    std::string text = "{\"type\":\"worker.session.stopped\",\"sessionId\":";
    text += jsonQuote(sessionId);
    text += ",\"profileRequired\":";
    text += profileRequired ? "true" : "false";
    text += ",\"profileRestored\":";
    text += profileRestored ? "true" : "false";
    text += '}';
    return text;
}

}  // namespace host
