#include "stream/session/session_start_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "foundation/text/json_members.h"
#include "stream/session/frame_buffer_layout.h"

namespace host {
namespace {

bool memberIs(const Json& object, const char* key, const char* value) {
    const Json& member = jsonMember(&object, key);
    return member.isString() && std::get<std::string>(member) == value;
}

bool hasMediaProtocol(const Json& sessionStart) { return !jsonString(&jsonMember(&sessionStart, "mediaProtocol")).empty(); }

const double* numberMember(const Json& object, const char* key) {
    return std::get_if<Json::kNumber>(&jsonMember(&object, key));
}

std::int32_t clampBitrate(double value, double low, double high) {
    return static_cast<std::int32_t>(std::clamp(value, low, high));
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

bool singleStreamFeature(const Json& sessionStart, const char* member, const char* value) {
    return memberIs(sessionStart, "type", "session.start") && memberIs(sessionStart, "mode", "stream") &&
           memberIs(sessionStart, member, value) && !hasMediaProtocol(sessionStart);
}

bool singleStreamRequestsOpus(const Json& sessionStart) { return singleStreamFeature(sessionStart, "audioCodec", "opus"); }

bool singleStreamRequestsCaret(const Json& sessionStart) {
    return singleStreamFeature(sessionStart, "caretProtocol", "caret-v1");
}

StreamBitratePolicy parseStreamBitratePolicy(const Json& sessionStart) {
    StreamBitratePolicy policy;
    policy.adaptive = memberIs(sessionStart, "bitrateMode", "auto") && !memberIs(sessionStart, "mediaProtocol", "tracks-v1");
    const double* bitrate = numberMember(sessionStart, "bitrate");
    if (bitrate != nullptr && std::isfinite(*bitrate)) {
        policy.bitrate = clampBitrate(*bitrate, policy.adaptive ? 2000000.0 : 4000000.0, 100000000.0);
    } else {
        policy.bitrate = 12000000;
    }
    policy.bitrateMax = policy.bitrate;
    if (policy.adaptive) {
        const double* maximum = numberMember(sessionStart, "bitrateMax");
        if (maximum != nullptr && std::isfinite(*maximum)) {
            policy.bitrateMax = clampBitrate(*maximum, policy.bitrate, 100000000.0);
        }
    }
    return policy;
}

bool tracksFollowTheLink(const Json& sessionStart) {
    return memberIs(sessionStart, "bitrateMode", "auto") && memberIs(sessionStart, "mediaProtocol", "tracks-v1");
}

std::int32_t streamFps(const Json& sessionStart) {
    const double* fps = numberMember(sessionStart, "fps");
    if (fps == nullptr || std::isnan(*fps)) return 60;
    return static_cast<std::int32_t>(std::clamp(*fps, 1.0, 60.0));
}

bool isPairedSessionId(const std::string& id) {
    if (id.empty() || id.size() > 80) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::uint16_t parseStreamEpoch(const Json& sessionStart) {
    const Json& epoch = jsonMember(&sessionStart, "epoch");
    double value = 0;
    if (!epoch.isNull() && !jsonMemberIsIntegerIn(sessionStart, "epoch", 0, 65535)) {
        throw std::runtime_error("Invalid stream epoch");
    }
    if (!epoch.isNull()) value = std::get<double>(epoch);
    if (!memberIs(sessionStart, "resizeProtocol", "epoch-v1")) return 0;
    return static_cast<std::uint16_t>(value);
}

std::string streamResultSuffix(const Json& sessionStart, std::uint16_t epoch) {
    if (!memberIs(sessionStart, "resizeProtocol", "epoch-v1")) return {};
    // Every stream description and refusal of the stream carries these ids: each is left out
    // past a small bound, so that none outgrows what the broker takes.
    auto echoed = [&](const char* key) { return echoedJsonMember(key, Json(jsonString(&jsonMember(&sessionStart, key)))); };
    std::string suffix = echoed("sessionId") + ",\"epoch\":" + std::to_string(epoch);
    if (!jsonString(&jsonMember(&sessionStart, "resizeId")).empty()) suffix += echoed("requestId") + echoed("resizeId");
    return suffix;
}

std::int32_t readStageMs(const Json& stages, const char* key) {
    return jsonMemberIsIntegerIn(stages, key, 0, 600000) ? static_cast<std::int32_t>(std::get<double>(jsonMember(&stages, key)))
                                                         : 0;
}

std::optional<std::array<std::int32_t, 9>> parseResizeStages(const Json& sessionStart) {
    if (!memberIs(sessionStart, "resizeProtocol", "epoch-v1") ||
        jsonString(&jsonMember(&sessionStart, "resizeId")).empty()) {
        return std::nullopt;
    }
    static constexpr const char* kKeys[9] = {"suspendMs", "displayMs", "sdkMs",     "settleMs", "confirmMs",
                                             "startMs",   "captureMs", "encoderMs", "audioMs"};
    const Json& stages = jsonMember(&sessionStart, "resizeStages");
    std::array<std::int32_t, 9> out{};
    for (std::size_t i = 0; i < 9; ++i) out[i] = readStageMs(stages, kKeys[i]);
    return out;
}

std::int32_t readStreamDimension(const Json& sessionStart, const char* key, std::int32_t fallback,
                                 std::int32_t maximum, bool streamSizeV2) {
    const double* v = numberMember(sessionStart, key);
    const double value = v == nullptr ? fallback : *v;
    const double low = streamSizeV2 ? 16 : 128;
    if (!std::isfinite(value) || std::floor(value) != value || value < low || value > maximum) {
        throw std::runtime_error("encoder_format_unsupported");
    }
    return static_cast<std::int32_t>(value);
}

std::int32_t readCaptureCoordinate(const Json& sessionStart, const char* key, std::int64_t minimum,
                                   std::int64_t maximum) {
    if (!jsonMemberIsIntegerIn(sessionStart, key, static_cast<double>(minimum), static_cast<double>(maximum))) {
        throw std::runtime_error("Validated virtual display geometry required");
    }
    return static_cast<std::int32_t>(std::get<double>(jsonMember(&sessionStart, key)));
}

StreamCaptureGeometry readCaptureGeometry(const Json& sessionStart) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    StreamCaptureGeometry g;
    g.left = readCaptureCoordinate(sessionStart, "captureLeft", kMin, kMax);
    g.top = readCaptureCoordinate(sessionStart, "captureTop", kMin, kMax);
    g.width = readCaptureCoordinate(sessionStart, "captureWidth", 16, kMax);
    g.height = readCaptureCoordinate(sessionStart, "captureHeight", 16, kMax);
    if (!frameBufferLayout(static_cast<std::uint64_t>(g.width), static_cast<std::uint64_t>(g.height), false) ||
        std::int64_t{g.left} + g.width > kMax || std::int64_t{g.top} + g.height > kMax) {
        throw std::runtime_error("Validated virtual display geometry required");
    }
    return g;
}

}  // namespace host
