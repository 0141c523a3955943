// A stream session's display v2 changes: the start of a single-monitor or a track stream on the
// owned monitors, and the resizes the client asks for later. The starts record the topology
// they replace before the first change; a failed change puts it back. None of them throws.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "display/topology/resize_requests.h"
#include "display/v2/v2_access.h"

namespace host {

using DisplayV2Confirm = std::function<bool()>;

void startOwnedDisplayV2(DisplayV2Session& session, DisplayV2ChangeResult& result, const std::string& sessionId,
                         std::uint32_t width, std::uint32_t height, bool identifyConsole, std::uint64_t deadline,
                         const DisplayV2Confirm& confirm);
void startOwnedTracksV2(DisplayV2Session& session, DisplayV2ChangeResult& result, const std::string& sessionId,
                        std::span<const DisplayV2Output> tracks, bool identifyConsole, std::uint64_t deadline,
                        const DisplayV2Confirm& confirm);
void changeOwnedDisplaySizeV2(DisplayV2Session& session, DisplayV2ChangeResult& result, std::uint32_t width,
                              std::uint32_t height, std::uint64_t deadline, const DisplayV2Confirm& confirm);
// fallbackFollows: the caller tries the previous tracks itself, so a failure restores nothing.
void changeOwnedDisplaySizesV2(DisplayV2Session& session, DisplayV2ChangeResult& result,
                               std::span<const DisplayV2Output> tracks, std::uint64_t deadline,
                               const DisplayV2Confirm& confirm, bool fallbackFollows);

// The reported stage and error of a change that ended ok or not: 0 and 0 when ok; a failed stage
// outside 1..9 is 9; stage 8 reports the kind of foreign change.
std::uint32_t displayV2NativeStage(const DisplayV2ChangeResult& result, bool ok);
std::uint32_t displayV2NativeError(const DisplayV2ChangeResult& result, bool ok);

// {"type":"worker.v2.started","sessionId":..,"ok":..,...,"display":<displayJson>}
std::string workerV2StartedJson(const std::string& sessionId, const DisplayV2ChangeResult& result, bool ok,
                                bool desktopAvailable, const std::string& displayJson);
// {"type":"worker.initial.result",<the viewport's identity>,"ok":..,...,"display":<displayJson>,
// "nativeReason":0,"unchanged":false,"command":<commandJson>}: a viewport start's answer.
std::string initialViewportV2ResultJson(const StreamResize& viewport, const DisplayV2ChangeResult& result, bool ok,
                                        bool desktopAvailable, const std::string& displayJson,
                                        const std::string& commandJson);
// {"type":"worker.v2.tracks.started",...}: the fourteen members the service reads strictly.
std::string tracksStartedJson(const std::string& sessionId, const DisplayV2ChangeResult& result, bool ok,
                              bool desktopAvailable, const std::string& displayJson);

// ---- A tracks session's resize results ----

// ,"sdkRetries":N,"confirmRetries":N,"deferredPackets":N (capped at 64, 64 and 1024).
std::string resizeRetryCountersJson(const DisplayV2ChangeResult& result, std::uint32_t deferredPackets);
struct ResizeRetryCounters {
    std::uint32_t sdkRetries = 0;
    std::uint32_t confirmRetries = 0;
    std::uint32_t deferredPackets = 0;
    friend bool operator==(const ResizeRetryCounters&, const ResizeRetryCounters&) = default;
};
// Values outside their ranges read as 0; never fails.
ResizeRetryCounters parseResizeRetryCounters(const Json& message);
// {"type":"worker.tracks.resize.result",<the resize's members>,"ok":..,...,"display":<displayJson>}.
// Throws "invalid_track_request" when the resize cannot be written.
std::string tracksResizeResultJson(const NativeTrackResize& resize, const DisplayV2ChangeResult& result, bool ok,
                                   bool desktopAvailable, const std::string& displayJson, std::uint32_t deferredPackets);
// The message with the resize's ids, epochs, fps and tracks, and its maxima raised to the tracks.
Json mergeTrackResizeRequest(const Json& message, const NativeTrackResize& resize);
std::vector<DisplayV2Output> trackResizeOutputs(const NativeTrackResize& resize);

}  // namespace host
