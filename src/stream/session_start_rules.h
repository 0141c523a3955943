// What a session.start asks of the stream beyond its size: cursor tracks and Opus audio.
#pragma once

#include "foundation/json.h"

namespace host {

// A stream-mode tracks session whose cursor travels as its own track.
bool sessionStartUsesCursorTracks(const Json& sessionStart);
// "audioCodec" is exactly "opus", whatever the other members.
bool requestsOpusAudio(const Json& message);

}  // namespace host
