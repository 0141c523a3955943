// How the stream reads a "session.start": its feature predicates (the single-stream rule: type
// "session.start", mode "stream", the protocol value byte for byte, no "mediaProtocol"), the
// bitrate policy, the checked reads of its identity, epoch, sizes and capture geometry, and what
// it asks beyond its size (the cursor channel, compose and echo, cursor tracks, Opus audio), with
// the client's cursor switch requests. Pure; any thread. The throwing reads carry the texts the
// stream start refuses with.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/text/json.h"

namespace host {

// One stream (no "mediaProtocol"), mode not "rdp", "cursorProtocol" "cursor-v1".
bool sessionStartUsesCursor(const Json& sessionStart);
// The one-stream cursor in mode "stream" with "cursorComposeProtocol" "cursor-compose-v1".
bool sessionStartUsesCursorCompose(const Json& sessionStart);
// The one-stream cursor in mode "stream" with "cursorEchoProtocol" "cursor-echo-v1".
bool sessionStartUsesCursorEcho(const Json& sessionStart);
// The tracks cursor with "cursorComposeProtocol" "cursor-compose-v1" (tracks have no echo).
bool sessionStartUsesTrackCursorCompose(const Json& sessionStart);
// The "on" of an object whose "type" is "cursor.compose" (or "cursor.echo") and whose members
// are only "type", "on" (a boolean) and "sessionId"; nothing otherwise.
std::optional<bool> parseSwitchRequest(const Json& message, std::string_view type);
std::optional<bool> parseCursorComposeRequest(const Json& message);
std::optional<bool> parseCursorEchoRequest(const Json& message);
// A stream-mode tracks session whose cursor travels as its own track.
bool sessionStartUsesCursorTracks(const Json& sessionStart);
// "audioCodec" is exactly "opus", whatever the other members.
bool requestsOpusAudio(const Json& message);
// The single-stream rule for one protocol member and its value.
bool singleStreamFeature(const Json& sessionStart, const char* member, const char* value);
bool singleStreamRequestsOpus(const Json& sessionStart);
bool singleStreamRequestsCaret(const Json& sessionStart);

// The bitrate a single stream runs at ("bitrateMode", "mediaProtocol", "bitrate", "bitrateMax").
struct StreamBitratePolicy {
    bool adaptive = false;
    std::int32_t bitrate = 12000000;
    std::int32_t bitrateMax = 12000000;
    friend bool operator==(const StreamBitratePolicy&, const StreamBitratePolicy&) = default;
};
// Never throws.
StreamBitratePolicy parseStreamBitratePolicy(const Json& sessionStart);
// A tracks session ("mediaProtocol" "tracks-v1") that asked for adaptive bitrate ("bitrateMode"
// "auto"): its tracks' bitrate follows the link as a single stream's does, below the tracks'
// "bitrate", which stays their ceiling. Never throws.
bool tracksFollowTheLink(const Json& sessionStart);

// "fps" clamped to 1..60; 60 when absent or not a number.
std::int32_t streamFps(const Json& sessionStart);

// 1 to 80 characters of A-Z, a-z, 0-9, "_" and "-".
bool isPairedSessionId(const std::string& id);

// The session's stream epoch: "epoch" must be a whole number 0..65535 (absent: 0), else throws
// "Invalid stream epoch"; the result is that epoch under "resizeProtocol" "epoch-v1", else 0.
std::uint16_t parseStreamEpoch(const Json& sessionStart);

// The raw identity text appended to stream results: empty without "epoch-v1"; else
// ,"sessionId":..,"epoch":N and, with a non-empty "resizeId", ,"requestId":..,"resizeId":...
std::string streamResultSuffix(const Json& sessionStart, std::uint16_t epoch);
// "resizeStages" under "epoch-v1" with a non-empty "resizeId": nine stage timings, in the order
// suspend, display, sdk, settle, confirm, start, capture, encoder, audio.
std::optional<std::array<std::int32_t, 9>> parseResizeStages(const Json& sessionStart);
// The member when it is a whole number in [0, 600000], else 0.
std::int32_t readStageMs(const Json& stages, const char* key);

// The member (the fallback when absent or not a number) when it is a whole number from 16
// (streamSizeV2) or 128 up to maximum; else throws "encoder_format_unsupported".
std::int32_t readStreamDimension(const Json& sessionStart, const char* key, std::int32_t fallback,
                                 std::int32_t maximum, bool streamSizeV2);
// The member when it is a whole number within the bounds; missing fails. Throws
// "Validated virtual display geometry required".
std::int32_t readCaptureCoordinate(const Json& sessionStart, const char* key, std::int64_t minimum,
                                   std::int64_t maximum);

// A capture rectangle (left, top, right, bottom).
struct StreamCaptureGeometry {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};
// "captureLeft", "captureTop", "captureWidth", "captureHeight" as a rectangle whose BGRA frame
// layout exists and whose right and bottom edges fit in 32 bits; else throws "Validated virtual
// display geometry required".
StreamCaptureGeometry readCaptureGeometry(const Json& sessionStart);

}  // namespace host
