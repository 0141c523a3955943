/*
 * Builds the JSON message for a stream that ended or a resize that failed, and picks the reason
 * text it can carry.
 */
#include "stream/stream_end.h"

#include "foundation/json.h"

namespace host {

// Four exact texts pass through, and only while allowed is true; with allowed false even
// "frame_layout_unsupported" comes back as the fallback.
std::string frameFailureReason(const std::string& message, const std::string& fallback, bool allowed) {
    if (allowed && (message == "frame_layout_unsupported" || message == "frame_memory_unavailable" ||
                    message == "frame_memory_insufficient" || message == "encoder_format_unsupported"))
        return message;
    return fallback;
}

std::string streamEndMessage(const StreamEndFacts& facts, const std::string& reason) {
    // identitySuffix is appended as it stands, so it must be empty or start with a comma and hold
    // finished JSON members. The reason argument plays no part in this branch.
    if (facts.startedByResize && !facts.streamInfoSent)
        return "{\"type\":\"stream.resize.failed\",\"reason\":\"resize_failed\"" + facts.identitySuffix + "}";
    return "{\"type\":\"stream.unavailable\",\"sessionId\":" + jsonQuote(facts.sessionId) +
           ",\"reason\":" + jsonQuote(reason) + "}";
}

}  // namespace host
