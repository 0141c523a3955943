#include "stream/reports/worker_stream_failure.h"

#include <stdexcept>

#include "foundation/text/json.h"

namespace host {

std::string workerStreamFailureJson(std::string_view sessionId, std::uint32_t stage, std::uint32_t error) {
    bool valid = !sessionId.empty() && sessionId.size() <= 80 && stage >= 1 && stage <= 255;
    for (char c : sessionId)
        valid = valid && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-');
    if (!valid) throw std::runtime_error("invalid_stream_diagnostic");
    return "{\"type\":\"worker.stream.failure\",\"sessionId\":" + jsonQuote(sessionId) +
           ",\"stage\":" + std::to_string(stage) + ",\"error\":" + std::to_string(error) + "}";
}

}  // namespace host
