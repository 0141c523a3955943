// The client decoder's load and backlog ("stream.decoder"), packed into one number so the service
// can keep the latest report in an atomic slot until the session thread hands it to the worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/text/json.h"

namespace host {

// {"type":"stream.decoder","sessionId":…,"busy":-1..1000,"backlogMs":0..60000} and nothing else;
// the packed report is never 0.
std::optional<std::uint64_t> parseStreamDecoderReport(const Json& message);
// The members after "sessionId" of the message that carries a packed report on:
// ,"busy":…,"backlogMs":…
std::string streamDecoderMembers(std::uint64_t packed);

}  // namespace host
