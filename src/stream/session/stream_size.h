// The two stream size protocols ("stream-size-v1", "stream-size-v2") and the decoder limits a
// client sends with them: their bounds and the parsers of a session start's and a resize
// request's limits. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "foundation/text/json.h"

namespace host {

struct DecoderLimits {
    std::uint32_t maxWidth = 0;
    std::uint32_t maxHeight = 0;
    std::uint64_t maxPixels = 0;
    std::uint64_t maxPixelRate = 0;  // pixels per second; 0: not limited
    friend bool operator==(const DecoderLimits&, const DecoderLimits&) = default;
};

// "streamSizeProtocol" is the string "stream-size-v2".
bool usesStreamSizeV2(const Json& sessionStart);

// Absent when the start carries neither "streamSizeProtocol" nor "decoderLimits"; otherwise
// the limits of a single stream with "viewportEncoderLimitsProtocol" "separate-v1" or of a
// stream-size-v2 tracks session. Throws "Invalid stream size request".
std::optional<DecoderLimits> parseSessionDecoderLimits(const Json& sessionStart);
// An object of exactly the four members within the version's bounds; else throws "Invalid
// stream size request".
DecoderLimits parseDecoderLimitsObject(const Json& limits, bool streamSizeV2);
// Absent without "decoderLimits"; "Invalid resize decoder limits" in a session that is not
// stream-size-v2; the four values are read with the stream-size-v2 bounds.
std::optional<DecoderLimits> parseResizeDecoderLimits(const Json& request, bool streamSizeV2);
// A number member (missing or not a number reads as -1) that is 0 when zeroAllowed, or whole
// within [lower, upper]; else throws "Invalid stream size request".
double readStreamSizeNumber(const Json& object, const char* key, double lower, double upper, bool zeroAllowed);
// The member is a whole even number from 16 to upper.
bool isEvenDimensionWithin(const Json& message, const char* key, double upper);

}  // namespace host
