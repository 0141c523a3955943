// A session's display size requests as records: one monitor's viewport (a stream.resize or an
// initial viewport) and a layout of tracks. Their canonical texts are what the display journals
// embed and the native display service compares, so the parsers, the texts and the equality
// here are the only ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/json.h"

namespace host {

// A viewport size request: a stream.resize, or the "initialViewport" of a session.start.
struct StreamResize {
    std::string sessionId;
    std::string requestId;
    std::string resizeId;
    std::string monitor;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t epoch = 0;
    friend bool operator==(const StreamResize&, const StreamResize&) = default;
};

struct NativeTrack {
    std::string id;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t epoch = 0;
    friend bool operator==(const NativeTrack&, const NativeTrack&) = default;
};

// A track layout request: the tracks of a session and their geometry.
struct NativeTrackResize {
    std::string sessionId;
    std::string requestId;
    std::string resizeId;
    std::uint32_t topologyEpoch = 0;
    std::uint32_t fps = 0;
    std::vector<NativeTrack> tracks;
    friend bool operator==(const NativeTrackResize&, const NativeTrackResize&) = default;

    // next is this layout's successor: both canonical, same session, the next topology epoch,
    // the same track ids, and a track's epoch advanced by one exactly when its size or the fps
    // changed. Positions and request ids do not matter.
    bool isFollowedBy(const NativeTrackResize& next) const;
};

// Reads the eight members of a stream.resize; ignores every other member. Throws "Invalid
// viewport dimensions" for a bad width or height (checked first), else "Invalid stream resize
// request".
StreamResize parseStreamResize(const Json& message);
// "sessionId","requestId","resizeId","epoch" without braces.
std::string resizeIdentityFields(const StreamResize& resize);
// The identity members, then "monitor","width","height","fps"; without braces.
std::string streamResizeFields(const StreamResize& resize);
// The record's text parses back into an equal record; never throws.
bool streamResizeRoundTrips(const StreamResize& resize) noexcept;

// The size the encoder keeps while a single-monitor session's viewport changes under it.
struct ViewportEncoderSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const ViewportEncoderSize&, const ViewportEncoderSize&) = default;
};

// A session.start's "viewportEncoderLimitsProtocol" "separate-v1" limits; none without that
// member. Throws "Invalid viewport encoder limits".
std::optional<ViewportEncoderSize> parseViewportEncoderLimits(const Json& sessionStart);
// One side of a session's viewport encoder limits: a whole even number from 16 (stream-size-v2)
// or 128 up to `upper`; throws "Invalid viewport encoder limits" otherwise.
std::uint32_t readEncoderLimitDimension(const Json& sessionStart, std::string_view key, double upper, bool streamSizeV2);

// Throws "invalid_track_request" for every broken rule; two tracks come out with "0" first.
NativeTrackResize parseNativeTrackResize(const Json& message);
// "sessionId","requestId","resizeId","topologyEpoch","fps","tracks":[...] without braces;
// throws "invalid_track_request" for no track or more than two.
std::string nativeTrackResizeFields(const NativeTrackResize& tracks);
bool trackResizeRoundTrips(const NativeTrackResize& tracks) noexcept;
// The layout of a "session.start", read as request "initial-source" whose resize id is the
// session id; throws "invalid_track_request".
NativeTrackResize initialSourceTrackResize(const Json& sessionStart);

}  // namespace host
