#include "display/topology/console_profile/console_profile_request.h"

#include <stdexcept>

#include "foundation/text/json.h"

namespace host {
namespace {

bool isStreamId(const std::string& text) {
    return !text.empty() && text.size() <= 128 &&
           text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._:-") ==
               std::string::npos;
}

// 8-4-4-4-12 hexadecimal digits of either case, neither all "0" nor all "f".
bool isGuidText(const std::string& text) {
    if (text.size() != 36) return false;
    bool allZero = true;
    bool allF = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
            continue;
        }
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
        allZero = allZero && c == '0';
        allF = allF && (c == 'f' || c == 'F');
    }
    return !allZero && !allF;
}

bool isStringEqual(const Json& value, const char* text) { return value.isString() && std::get<std::string>(value) == text; }

}  // namespace

NativeConsoleModelProof parseConsoleProfileRequest(const Json& start, bool allowTracks) {
    auto require = [](bool valid) {
        if (!valid) throw std::runtime_error("native_stream_profile_request_invalid");
    };
    require(isStringEqual(jsonMember(&start, "type"), "session.start"));
    require(!isStringEqual(jsonMember(&start, "mode"), "rdp"));
    const Json& profile = jsonMember(&start, "consoleProfile");
    require(profile.isObject() && std::get<JsonObject>(profile).size() == 4);
    require(isStringEqual(jsonMember(&profile, "protocol"), "console-profile-v1"));
    const Json& sessionId = jsonMember(&start, "sessionId");
    require(sessionId.isString() && isStreamId(std::get<std::string>(sessionId)));
    const Json& profileSession = jsonMember(&profile, "sessionId");
    require(profileSession.isString() && std::get<std::string>(profileSession) == std::get<std::string>(sessionId));
    require(isStringEqual(jsonMember(&profile, "model"), "std"));
    const Json& uuid = jsonMember(&profile, "machineUuid");
    require(uuid.isString() && isGuidText(std::get<std::string>(uuid)));

    const Json& media = jsonMember(&start, "mediaProtocol");
    const bool tracksProtocol = jsonHasMember(start, "streamProfileTracksProtocol");
    if (isStringEqual(media, "tracks-v1")) {
        if (!allowTracks || !tracksProtocol || !isStringEqual(jsonMember(&start, "mode"), "stream") ||
            !isStringEqual(jsonMember(&start, "streamProfileTracksProtocol"), "group-v1"))
            throw std::runtime_error("native_stream_profile_tracks_unavailable");
    } else if (tracksProtocol) {
        throw std::runtime_error("native_stream_profile_tracks_unavailable");
    }
    return {std::get<std::string>(uuid), "std"};
}

}  // namespace host
