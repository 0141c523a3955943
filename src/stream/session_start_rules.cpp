#include "stream/session_start_rules.h"

#include <string_view>

namespace host {
namespace {

bool memberIs(const Json& object, const char* key, const char* value) {
    return jsonString(&jsonMember(&object, key)) == value;
}

}  // namespace

bool sessionStartUsesCursor(const Json& m) {
    return memberIs(m, "type", "session.start") && jsonString(&jsonMember(&m, "mode")) != "rdp" &&
           memberIs(m, "cursorProtocol", "cursor-v1") && jsonString(&jsonMember(&m, "mediaProtocol")).empty();
}

bool sessionStartUsesCursorCompose(const Json& m) {
    return sessionStartUsesCursor(m) && memberIs(m, "mode", "stream") &&
           memberIs(m, "cursorComposeProtocol", "cursor-compose-v1");
}

bool sessionStartUsesCursorEcho(const Json& m) {
    return sessionStartUsesCursor(m) && memberIs(m, "mode", "stream") && memberIs(m, "cursorEchoProtocol", "cursor-echo-v1");
}

bool sessionStartUsesTrackCursorCompose(const Json& m) {
    return sessionStartUsesCursorTracks(m) && memberIs(m, "cursorComposeProtocol", "cursor-compose-v1");
}

std::optional<bool> parseSwitchRequest(const Json& message, std::string_view type) {
    if (!message.isObject() || !jsonMember(&message, "type").isString() || jsonString(&jsonMember(&message, "type")) != type) {
        return std::nullopt;
    }
    for (const auto& [key, value] : std::get<JsonObject>(message)) {
        (void)value;
        if (key != "type" && key != "on" && key != "sessionId") return std::nullopt;
    }
    const Json& on = jsonMember(&message, "on");
    if (!on.isBool()) return std::nullopt;
    return std::get<bool>(on);
}

std::optional<bool> parseCursorComposeRequest(const Json& message) { return parseSwitchRequest(message, "cursor.compose"); }
std::optional<bool> parseCursorEchoRequest(const Json& message) { return parseSwitchRequest(message, "cursor.echo"); }

bool sessionStartUsesCursorTracks(const Json& sessionStart) {
    return memberIs(sessionStart, "type", "session.start") && memberIs(sessionStart, "mode", "stream") &&
           memberIs(sessionStart, "mediaProtocol", "tracks-v1") && memberIs(sessionStart, "cursorProtocol", "cursor-v1") &&
           memberIs(sessionStart, "cursorTracksProtocol", "cursor-tracks-v1");
}

bool requestsOpusAudio(const Json& message) { return memberIs(message, "audioCodec", "opus"); }

}  // namespace host
