#include "stream/session_start_rules.h"

namespace host {
namespace {

bool memberIs(const Json& object, const char* key, const char* value) {
    return jsonString(&jsonMember(&object, key)) == value;
}

}  // namespace

bool sessionStartUsesCursorTracks(const Json& sessionStart) {
    return memberIs(sessionStart, "type", "session.start") && memberIs(sessionStart, "mode", "stream") &&
           memberIs(sessionStart, "mediaProtocol", "tracks-v1") && memberIs(sessionStart, "cursorProtocol", "cursor-v1") &&
           memberIs(sessionStart, "cursorTracksProtocol", "cursor-tracks-v1");
}

bool requestsOpusAudio(const Json& message) { return memberIs(message, "audioCodec", "opus"); }

}  // namespace host
