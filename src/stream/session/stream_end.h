// How a worker's stream tells its end: the reason code that reaches the client and the message
// that carries it, and the capture loop's record of its own end that the stop report reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace host {

// `message` when `allowed` and it is one of the frame failure codes ("frame_layout_unsupported",
// "frame_memory_unavailable", "frame_memory_insufficient", "encoder_format_unsupported");
// otherwise `fallback`.
std::string frameFailureReason(const std::string& message, const std::string& fallback, bool allowed);

// The failure detail code a stream event carries for an error text: 1 "No initial virtual
// display frame" .. 13 "encoder_format_unsupported"; 0 for any other text.
std::uint32_t streamStopMessageCode(std::string_view message);

// The number the operational log keeps for a "stream.unavailable" reason: 1 "worker_failed",
// 2 "capture_failed", 3 "virtual_display_required", 4 "no_interactive_session",
// 5 "host_maintenance", 6 "encoder_failed", 7 "initial_viewport_failed",
// 8 "native_stream_profile_pending"; 0 for any other text.
std::uint32_t streamUnavailableReasonCode(std::string_view reason);

// What the end message is built from.
struct StreamEndFacts {
    bool startedByResize = false;  // the stream's start carried a non-empty "resizeId"
    bool streamInfoSent = false;   // it sent its first "stream.info"
    std::string identitySuffix;    // ,"sessionId":..,"epoch":..,"requestId":..,"resizeId":.. of a resized stream
    std::string sessionId;
};

// "stream.resize.failed" with "resize_failed" for a resized stream that never described
// itself, otherwise {"type":"stream.unavailable","sessionId":..,"reason":..}.
std::string streamEndMessage(const StreamEndFacts& facts, const std::string& reason);

// The capture and encode loop's end record; the loop and its stop report run on one thread,
// except `stopReported`, which makes the report run once per stream.
struct StreamStopState {
    std::atomic<bool> stopReported{false};
    std::uint32_t stage = 0;           // the loop's current stage
    std::string endReason = "capture_failed";
    bool frameFailureAllowed = false;  // frame failure codes may reach the client (stream-size-v2)
    StreamEndFacts facts;
};

}  // namespace host
