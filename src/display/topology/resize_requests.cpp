#include "display/topology/resize_requests.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "foundation/text/text.h"

namespace host {

namespace {

constexpr double kMaxSide = 536870911.0;
constexpr std::uint64_t kMaxArea = 0xAAAAAAAAull;
constexpr double kMaxInt32 = 2147483647.0;

bool isRequestIdText(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool isWhole(double value) { return std::isfinite(value) && std::floor(value) == value; }

// A viewport side: a whole even number from `lower` to kMaxSide.
std::uint32_t readViewportSide(const Json& message, std::string_view name, double lower) {
    const Json& member = jsonMember(&message, name);
    if (!member.isNumber()) throw std::runtime_error("Invalid viewport dimensions");
    const double value = std::get<double>(member);
    if (!isWhole(value) || value < lower || value > kMaxSide || std::fmod(value, 2.0) != 0.0)
        throw std::runtime_error("Invalid viewport dimensions");
    return static_cast<std::uint32_t>(value);
}

[[noreturn]] void invalidTrack() { throw std::runtime_error("invalid_track_request"); }

// A present, whole number from lower to upper.
double readTrackNumber(const Json& object, std::string_view name, double lower, double upper) {
    const Json& member = jsonMember(&object, name);
    if (!member.isNumber()) invalidTrack();
    const double value = std::get<double>(member);
    if (!isWhole(value) || value < lower || value > upper) invalidTrack();
    return value;
}

bool overlaps(const NativeTrack& a, const NativeTrack& b) {
    const std::int64_t aRight = std::int64_t{a.x} + a.width, aBottom = std::int64_t{a.y} + a.height;
    const std::int64_t bRight = std::int64_t{b.x} + b.width, bBottom = std::int64_t{b.y} + b.height;
    return a.x < bRight && b.x < aRight && a.y < bBottom && b.y < aBottom;
}

bool isValidLayout(const std::vector<NativeTrack>& tracks) {
    for (const NativeTrack& t : tracks) {
        if (t.width % 2 != 0 || t.height % 2 != 0) return false;
        if (std::uint64_t{t.width} * t.height > kMaxArea) return false;
        if (std::int64_t{t.x} + t.width > static_cast<std::int64_t>(kMaxInt32)) return false;
        if (std::int64_t{t.y} + t.height > static_cast<std::int64_t>(kMaxInt32)) return false;
    }
    if (tracks.size() == 2 && (tracks[0].id == tracks[1].id || overlaps(tracks[0], tracks[1]))) return false;
    return true;
}

}  // namespace

StreamResize parseStreamResize(const Json& message) {
    StreamResize out;
    out.sessionId = jsonString(&jsonMember(&message, "sessionId"));
    out.requestId = jsonString(&jsonMember(&message, "requestId"));
    out.resizeId = jsonString(&jsonMember(&message, "resizeId"));
    out.monitor = jsonString(&jsonMember(&message, "monitor"));
    out.width = readViewportSide(message, "width", 320);
    out.height = readViewportSide(message, "height", 180);
    const double fps = jsonNumber(&jsonMember(&message, "fps"), -1);
    const double epoch = jsonNumber(&jsonMember(&message, "epoch"), -1);
    const auto invalid = [] { throw std::runtime_error("Invalid stream resize request"); };
    if (!isUuidString(out.sessionId) || !isUuidString(out.resizeId) || !isRequestIdText(out.requestId)) invalid();
    if (out.monitor != "0" && out.monitor != "1") invalid();
    if (fps != 30.0 && fps != 60.0) invalid();
    if (!isWhole(epoch) || epoch < 1 || epoch > 65535) invalid();
    if (std::uint64_t{out.width} * out.height > kMaxArea) invalid();
    out.fps = static_cast<std::uint32_t>(fps);
    out.epoch = static_cast<std::uint32_t>(epoch);
    return out;
}

std::string resizeIdentityFields(const StreamResize& resize) {
    return "\"sessionId\":" + jsonQuote(resize.sessionId) + ",\"requestId\":" + jsonQuote(resize.requestId) +
           ",\"resizeId\":" + jsonQuote(resize.resizeId) + ",\"epoch\":" + std::to_string(resize.epoch);
}

std::string streamResizeFields(const StreamResize& resize) {
    return resizeIdentityFields(resize) + ",\"monitor\":" + jsonQuote(resize.monitor) +
           ",\"width\":" + std::to_string(resize.width) + ",\"height\":" + std::to_string(resize.height) +
           ",\"fps\":" + std::to_string(resize.fps);
}

bool streamResizeRoundTrips(const StreamResize& resize) noexcept {
    try {
        return parseStreamResize(parseControlJson("{" + streamResizeFields(resize) + "}")) == resize;
    } catch (...) {
        return false;
    }
}

NativeTrackResize parseNativeTrackResize(const Json& message) {
    NativeTrackResize out;
    out.sessionId = jsonString(&jsonMember(&message, "sessionId"));
    out.requestId = jsonString(&jsonMember(&message, "requestId"));
    out.resizeId = jsonString(&jsonMember(&message, "resizeId"));
    if (!isUuidString(out.sessionId) || !isUuidString(out.resizeId) || !isRequestIdText(out.requestId)) invalidTrack();
    const Json& epochMember = jsonMember(&message, "topologyEpoch");
    const double epoch = epochMember.isNull() ? 0.0 : (epochMember.isNumber() ? std::get<double>(epochMember) : -1.0);
    if (!isWhole(epoch) || epoch < 1 || epoch > 4294967295.0) invalidTrack();
    const Json& fpsMember = jsonMember(&message, "fps");
    const double fps = fpsMember.isNull() ? 29.0 : (fpsMember.isNumber() ? std::get<double>(fpsMember) : -1.0);
    if (fps != 30.0 && fps != 60.0) invalidTrack();
    out.topologyEpoch = static_cast<std::uint32_t>(epoch);
    out.fps = static_cast<std::uint32_t>(fps);

    const Json& tracks = jsonMember(&message, "tracks");
    if (!tracks.isArray()) invalidTrack();
    const JsonArray& list = std::get<JsonArray>(tracks);
    if (list.empty() || list.size() > 2) invalidTrack();
    for (const Json& element : list) {
        if (!element.isObject() || std::get<JsonObject>(element).size() != 6) invalidTrack();
        NativeTrack track;
        const Json& id = jsonMember(&element, "id");
        if (!id.isString()) invalidTrack();
        track.id = std::get<std::string>(id);
        if (track.id != "0" && track.id != "1") invalidTrack();
        track.width = static_cast<std::uint32_t>(readTrackNumber(element, "width", 320, kMaxSide));
        track.height = static_cast<std::uint32_t>(readTrackNumber(element, "height", 180, kMaxSide));
        track.x = static_cast<std::int32_t>(readTrackNumber(element, "x", -2147483648.0, kMaxInt32));
        track.y = static_cast<std::int32_t>(readTrackNumber(element, "y", -2147483648.0, kMaxInt32));
        track.epoch = static_cast<std::uint32_t>(readTrackNumber(element, "epoch", 1, 4294967295.0));
        out.tracks.push_back(std::move(track));
    }
    if (!isValidLayout(out.tracks)) invalidTrack();
    if (out.tracks.size() == 2 && out.tracks[0].id > out.tracks[1].id) std::swap(out.tracks[0], out.tracks[1]);
    return out;
}

std::string nativeTrackResizeFields(const NativeTrackResize& tracks) {
    if (tracks.tracks.empty() || tracks.tracks.size() > 2) invalidTrack();
    std::string text = "\"sessionId\":" + jsonQuote(tracks.sessionId) + ",\"requestId\":" + jsonQuote(tracks.requestId) +
                       ",\"resizeId\":" + jsonQuote(tracks.resizeId) +
                       ",\"topologyEpoch\":" + std::to_string(tracks.topologyEpoch) +
                       ",\"fps\":" + std::to_string(tracks.fps) + ",\"tracks\":[";
    for (std::size_t i = 0; i < tracks.tracks.size(); ++i) {
        const NativeTrack& t = tracks.tracks[i];
        if (i != 0) text += ",";
        text += "{\"id\":" + jsonQuote(t.id) + ",\"width\":" + std::to_string(t.width) +
                ",\"height\":" + std::to_string(t.height) + ",\"x\":" + std::to_string(t.x) +
                ",\"y\":" + std::to_string(t.y) + ",\"epoch\":" + std::to_string(t.epoch) + "}";
    }
    return text + "]";
}

bool trackResizeRoundTrips(const NativeTrackResize& tracks) noexcept {
    try {
        return parseNativeTrackResize(parseControlJson("{" + nativeTrackResizeFields(tracks) + "}")) == tracks;
    } catch (...) {
        return false;
    }
}

NativeTrackResize initialSourceTrackResize(const Json& sessionStart) {
    if (!sessionStart.isObject()) invalidTrack();
    Json copy = sessionStart;
    setJsonString(copy, "requestId", "initial-source");
    setJsonString(copy, "resizeId", jsonString(&jsonMember(&sessionStart, "sessionId")));
    return parseNativeTrackResize(copy);
}

bool NativeTrackResize::isFollowedBy(const NativeTrackResize& next) const {
    if (!trackResizeRoundTrips(*this) || !trackResizeRoundTrips(next)) return false;
    if (sessionId != next.sessionId) return false;
    if (topologyEpoch == 0xFFFFFFFFu || next.topologyEpoch != topologyEpoch + 1) return false;
    if (tracks.size() != next.tracks.size()) return false;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const NativeTrack& before = tracks[i];
        const NativeTrack& after = next.tracks[i];
        if (before.id != after.id) return false;
        const bool changed = before.width != after.width || before.height != after.height || fps != next.fps;
        if (changed) {
            if (before.epoch == 0xFFFFFFFFu || after.epoch != before.epoch + 1) return false;
        } else if (after.epoch != before.epoch) {
            return false;
        }
    }
    return true;
}

std::optional<ViewportEncoderSize> parseViewportEncoderLimits(const Json& sessionStart) {
    if (!jsonHasMember(sessionStart, "viewportEncoderLimitsProtocol")) return std::nullopt;
    auto text = [&](std::string_view key) { return jsonString(&jsonMember(&sessionStart, key)); };
    const bool sizeV2 = text("streamSizeProtocol") == "stream-size-v2";
    const std::uint32_t width = readEncoderLimitDimension(sessionStart, "width", sizeV2 ? 536870911 : 3840, sizeV2);
    const std::uint32_t height = readEncoderLimitDimension(
        sessionStart, "height", sizeV2 ? 536870911 : (jsonHasMember(sessionStart, "streamSizeProtocol") ? 3840 : 2160),
        sizeV2);
    if (text("viewportEncoderLimitsProtocol") != "separate-v1" || text("type") != "session.start" ||
        text("mode") != "stream" || text("resizeProtocol") != "epoch-v1" || text("monitor") != "0" ||
        jsonHasMember(sessionStart, "mediaProtocol") || jsonHasMember(sessionStart, "tracks") ||
        jsonHasMember(sessionStart, "initialTracks"))
        throw std::runtime_error("Invalid viewport encoder limits");
    return ViewportEncoderSize{width, height};
}

std::uint32_t readEncoderLimitDimension(const Json& sessionStart, std::string_view key, double upper, bool streamSizeV2) {
    const Json& member = jsonMember(&sessionStart, key);
    const double value = member.isNumber() ? std::get<double>(member) : -1;
    if (!isWhole(value) || value < (streamSizeV2 ? 16 : 128) || value > upper || std::fmod(value, 2.0) != 0.0)
        throw std::runtime_error("Invalid viewport encoder limits");
    return static_cast<std::uint32_t>(value);
}

}  // namespace host
