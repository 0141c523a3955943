// What a session.start asks of the stream beyond its size: the cursor channel and its compose
// and echo switches, cursor tracks and Opus audio; and the client's cursor switch requests.
#pragma once

#include <optional>
#include <string_view>

#include "foundation/json.h"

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

}  // namespace host
