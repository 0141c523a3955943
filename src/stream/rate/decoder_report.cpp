#include "stream/rate/decoder_report.h"

#include <cmath>

namespace host {

std::optional<std::uint64_t> parseStreamDecoderReport(const Json& message) {
    if (!message.isObject() || std::get<JsonObject>(message).size() != 4) return std::nullopt;
    const Json& type = jsonMember(&message, "type");
    const Json& session = jsonMember(&message, "sessionId");
    if (!type.isString() || std::get<std::string>(type) != "stream.decoder") return std::nullopt;
    if (!session.isString() || std::get<std::string>(session).empty()) return std::nullopt;
    const Json& busyMember = jsonMember(&message, "busy");
    if (!busyMember.isNumber()) return std::nullopt;
    const double busy = std::get<double>(busyMember);
    if (!(busy >= -1 && busy <= 1000) || std::floor(busy) != busy) return std::nullopt;
    double backlog = 0;
    if (!jsonWholeNumberAtMost(&jsonMember(&message, "backlogMs"), 60000, backlog)) return std::nullopt;
    const auto shifted = static_cast<std::uint64_t>(busy + 1);
    return ((shifted | (std::uint64_t{1} << 24)) << 16) | static_cast<std::uint64_t>(backlog);
}

std::string streamDecoderMembers(std::uint64_t packed) {
    const auto low = static_cast<std::uint32_t>(packed);
    const std::int64_t busy = static_cast<std::int64_t>((low >> 16) & 0x7FF) - 1;
    return ",\"busy\":" + std::to_string(busy) + ",\"backlogMs\":" + std::to_string(low & 0xFFFF);
}

}  // namespace host
