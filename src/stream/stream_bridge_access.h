// What the service's session handling asks of stream session control: the stream side's
// judgement of the worker's resize and statistics messages, its record of encoder usage, and
// the track packet header. Empty members answer as a stream side that takes part in nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/json.h"

namespace host {

// A client's "stream.resize" as the stream side reads it.
struct StreamResizeRequest {
    std::string sessionId;
    std::string monitor;
    std::uint32_t epoch = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct StreamBridgeAccess {
    // Throws the stream side's parse errors ("Invalid stream resize request", ...).
    std::function<StreamResizeRequest(const Json& message, bool streamSizeV2)> parseStreamResize;
    // "worker.encoder.usage" of the session generation.
    std::function<void(const Json& message, std::uint64_t generation)> recordEncoderUsage;
    // Keeps encoder details of statistics and the epoch of "stream.info".
    std::function<void(const Json& message, std::uint64_t generation)> recordStreamMessage;
    // The resize handlers: 1 consumed, 2 forward and stop the worker, negative refused, 0 not
    // theirs. lastVideoNs may be moved.
    std::function<int(const Json& message, std::int64_t& lastVideoNs)> handleWorkerResizeMessage;
    std::function<int(const Json& message, std::int64_t& lastVideoNs)> handleWorkerTracksResizeMessage;
    // The kind of a valid track packet header (1 video); nothing when not a track packet.
    std::function<std::optional<int>(const std::uint8_t* bytes, std::size_t size, bool opusAudio)> trackPacketKind;
};

}  // namespace host
