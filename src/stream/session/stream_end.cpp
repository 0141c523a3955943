#include "stream/session/stream_end.h"

#include <iterator>

#include "foundation/text/json.h"

namespace host {
namespace {

constexpr std::string_view kStreamStopMessages[] = {
    "No initial virtual display frame",
    "Virtual display geometry changed; reconnect",
    "Virtual display geometry changed; reconnect the session",
    "Interactive desktop is locked, secure or unavailable",
    "Desktop capture is unavailable",
    "Selected display rectangle cuts a monitor",
    "Capture monitor pixel geometry mismatch",
    "Selected displays are not contiguous",
    "Desktop capture failed; check the interactive desktop",
    "frame_layout_unsupported",
    "frame_memory_unavailable",
    "frame_memory_insufficient",
    "encoder_format_unsupported",
};

constexpr std::string_view kStreamUnavailableReasons[] = {
    "worker_failed",    "capture_failed", "virtual_display_required", "no_interactive_session",
    "host_maintenance", "encoder_failed", "initial_viewport_failed",  "native_stream_profile_pending",
};

}  // namespace

std::uint32_t streamUnavailableReasonCode(std::string_view reason) {
    for (std::uint32_t i = 0; i < std::size(kStreamUnavailableReasons); ++i)
        if (kStreamUnavailableReasons[i] == reason) return i + 1;
    return 0;
}

std::uint32_t streamStopMessageCode(std::string_view message) {
    for (std::uint32_t i = 0; i < std::size(kStreamStopMessages); ++i)
        if (kStreamStopMessages[i] == message) return i + 1;
    return 0;
}

std::string frameFailureReason(const std::string& message, const std::string& fallback, bool allowed) {
    if (allowed && (message == "frame_layout_unsupported" || message == "frame_memory_unavailable" ||
                    message == "frame_memory_insufficient" || message == "encoder_format_unsupported"))
        return message;
    return fallback;
}

std::string streamEndMessage(const StreamEndFacts& facts, const std::string& reason) {
    if (facts.startedByResize && !facts.streamInfoSent)
        return "{\"type\":\"stream.resize.failed\",\"reason\":\"resize_failed\"" + facts.identitySuffix + "}";
    return "{\"type\":\"stream.unavailable\",\"sessionId\":" + jsonQuote(facts.sessionId) +
           ",\"reason\":" + jsonQuote(reason) + "}";
}

}  // namespace host
