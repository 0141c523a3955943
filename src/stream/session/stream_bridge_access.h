// What the service's session handling asks of stream session control: the stream side's
// judgement of the worker's resize and statistics messages, its record of encoder usage, and
// the track packet header. Empty members answer as a stream side that takes part in nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"
#include "stream/session/session_shapes.h"
#include "stream/session/worker_deadline.h"

namespace host {

// A client's "stream.resize" as the stream side reads it.
struct StreamResizeRequest {
    std::string sessionId;
    std::string requestId;
    std::string resizeId;
    std::string monitor;
    std::uint32_t epoch = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t fps = 0;
};

// The session state of the bridge that the stream side reads and keeps while it records a
// worker's stream message; the bridge holds its display state mutex for the whole call.
struct StreamMessageState {
    const std::string& sessionId;
    const PendingResize& pendingResize;
    bool& resizePending;
    std::uint32_t& lastResizeEpoch;        // 1..65535, 0: none
    WorkerDeadline& workerDeadline;
};

// "stream.info" of the session: its "epoch" (1..65535) becomes the last resize epoch, and when
// it answers the pending resize (same session, request, resize and epoch) the resize is no
// longer pending and the worker deadline is cleared. Other messages change nothing.
void recordStreamInfoEpoch(const Json& message, StreamMessageState& state);

struct StreamBridgeAccess {
    // Throws the stream side's parse errors ("Invalid stream resize request", ...).
    std::function<StreamResizeRequest(const Json& message, bool streamSizeV2)> parseStreamResize;
    // Keeps the epoch of "stream.info" and ends a pending resize it confirms (default:
    // recordStreamInfoEpoch).
    std::function<void(const Json& message, std::uint64_t generation, StreamMessageState& state)> recordStreamMessage =
        [](const Json& message, std::uint64_t, StreamMessageState& state) { recordStreamInfoEpoch(message, state); };
    // The resize handlers: 1 consumed, 2 forward and stop the worker, negative refused, 0 not
    // theirs. lastVideoNs may be moved.
    std::function<int(const Json& message, std::int64_t& lastVideoNs)> handleWorkerResizeMessage;
    std::function<int(const Json& message, std::int64_t& lastVideoNs)> handleWorkerTracksResizeMessage;
    // The kind of a valid track packet header (1 video); nothing when not a track packet.
    std::function<std::optional<int>(const std::uint8_t* bytes, std::size_t size, bool opusAudio)> trackPacketKind;

    // The session's display requests. The parsers throw their reason codes; an empty parser
    // reads every request as absent, an empty check answers false.
    // Absent: present false. Malformed: "Invalid viewport encoder limits".
    std::function<ViewportEncoderLimits(const Json& sessionStart)> parseViewportEncoderLimits;
    // A stream.resize's "decoderLimits"; "Invalid stream size request" when malformed,
    // "Invalid resize decoder limits" when present without stream-size-v2.
    std::function<std::optional<ResizeDecoderLimits>(const Json& message, bool streamSizeV2)> parseResizeDecoderLimits;
    // Validates "consoleProfile"; throws "native_stream_profile_request_invalid" and related codes.
    std::function<void(const Json& sessionStart)> parseConsoleProfileRequest;
    // "initialViewport"; throws "initial_viewport_invalid".
    std::function<StreamResize(const Json& sessionStart, bool consoleProfile)> parseInitialViewport;
    // The stream profile tracks of "streamProfileTracksProtocol"; throws "initial_profile_tracks_invalid".
    std::function<NativeTrackResize(const Json& sessionStart)> parseInitialProfileTracks;
    // The worker changes a tracks session's owned monitors on the native display path (and reports
    // the tracks a session starts with); without it the bridge refuses every layout change and
    // leaves the descriptions unjudged.
    bool trackLayoutChanges = false;
    // A tracks session's source tracks; throws on an invalid track list.
    std::function<NativeTrackResize(const Json& sessionStart)> initialSourceTrackResize;
    // The worker's accepted initial viewport command fits the request and the display.
    std::function<bool(const Json& sessionStart, const Json& command, const DisplayState& display,
                       const StreamResize& request)>
        checkInitialViewportReply;
    // The worker's initial tracks command fits the requested tracks and the display.
    std::function<bool(const Json& request, const Json& command, const DisplayState& display,
                       const NativeTrackResize& tracks)>
        profileTracksMatchState;
    // Every track has an output of its size (strict: output "0" active at 0,0).
    std::function<bool(const DisplayState& display, const NativeTrackResize& tracks, bool strict)> satisfiesTracks;
    // The native display state shows this process's lease of the session's device, active and
    // verified, for these tracks.
    std::function<bool(const Json& nativeState, const DisplayState& display, const NativeTrackResize& tracks,
                       std::uint32_t processId, const std::string& deviceInstanceId)>
        nativeStateConfirmsLease;
    // The native maintenance record a refused "worker.initial.result" leaves; nothing when it
    // does not qualify.
    std::function<std::optional<NativeMaintenanceRecord>(const Json& message, std::uint32_t windowsSessionId,
                                                         const std::string& launchStateSignature,
                                                         const Json& currentState, const Json& startSnapshot)>
        parseWorkerInitialResult;
};

}  // namespace host
