// The worker's report of a stream failure or health event to the service: one text frame
// {"type":"worker.stream.failure","sessionId":S,"stage":N,"error":E}, which the service logs as a
// session stage and never forwards to the client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace host {

// Throws std::runtime_error("invalid_stream_diagnostic") for a session id that is not 1 to 80
// characters of A-Z a-z 0-9 '_' '-', or a stage outside 1..255.
std::string workerStreamFailureJson(std::string_view sessionId, std::uint32_t stage, std::uint32_t error);

}  // namespace host
