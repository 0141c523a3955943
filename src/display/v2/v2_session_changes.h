// A stream session's display v2 changes: the start of a single-monitor or a track stream on the
// owned monitors, and the resizes the client asks for later. The starts record the topology
// they replace before the first change; a failed change puts it back. None of them throws.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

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
// {"type":"worker.v2.tracks.started",...}: the fourteen members the service reads strictly.
std::string tracksStartedJson(const std::string& sessionId, const DisplayV2ChangeResult& result, bool ok,
                              bool desktopAvailable, const std::string& displayJson);

}  // namespace host
