#include "stream/session/initial_layout.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "display/journals/journal_values.h"
#include "display/topology/console_profile/console_profile_request.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/native/native_display_state.h"
#include "stream/session/stream_size.h"

namespace host {
namespace {

constexpr char kProvider[] = "libvirtualdisplay-1.6.4";
constexpr std::uint64_t kDefaultPixels = 8294400;

std::string text(const Json& message, std::string_view key) { return jsonString(&jsonMember(&message, key)); }

bool isTrue(const Json& object, std::string_view key) {
    const Json& value = jsonMember(&object, key);
    return value.isBool() && std::get<bool>(value);
}

bool numberEquals(const Json& object, std::string_view key, double expected) {
    const Json& value = jsonMember(&object, key);
    return value.isNumber() && std::get<double>(value) == expected;
}

// A session start's number member as its stream reads it: one that is missing or not a number
// counts as its default.
double startNumber(const Json& sessionStart, std::string_view key, double fallback) {
    return jsonNumber(&jsonMember(&sessionStart, key), fallback);
}

// A whole even number from the protocol's minimum up to upper.
bool evenDimension(const Json& message, std::string_view key, double upper, bool sizeV2) {
    const Json& value = jsonMember(&message, key);
    if (!value.isNumber()) return false;
    const double v = std::get<double>(value);
    return std::isfinite(v) && std::floor(v) == v && v >= (sizeV2 ? 16 : 128) && v <= upper && std::fmod(v, 2.0) == 0;
}

[[noreturn]] void invalidViewport() { throw std::runtime_error("initial_viewport_invalid"); }
[[noreturn]] void invalidTracks() { throw std::runtime_error("initial_profile_tracks_invalid"); }

bool fitsDefault(std::uint32_t width, std::uint32_t height, std::uint32_t maxHeight) {
    return validDisplaySize(width, height) && width <= 3840 && height <= maxHeight &&
           std::uint64_t{width} * height <= kDefaultPixels;
}

bool equalAtDepth(const Json& a, const Json& b, int depth) {
    if (depth > 16 || a.index() != b.index()) return false;
    if (a.isObject()) {
        const JsonObject& x = std::get<JsonObject>(a);
        const JsonObject& y = std::get<JsonObject>(b);
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->first != j->first || !equalAtDepth(i->second, j->second, depth + 1)) return false;
        return true;
    }
    if (a.isArray()) {
        const JsonArray& x = std::get<JsonArray>(a);
        const JsonArray& y = std::get<JsonArray>(b);
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!equalAtDepth(x[i], y[i], depth + 1)) return false;
        return true;
    }
    if (a.isNumber() && !std::isfinite(std::get<double>(a))) return false;
    return static_cast<const JsonVariant&>(a) == static_cast<const JsonVariant&>(b);
}

const DisplayMonitor* monitorWithId(const DisplayState& state, const std::string& id) {
    for (const DisplayMonitor& m : state.monitors)
        if (m.id == id) return &m;
    return nullptr;
}

// received without the two members the service adds for a console profile; false when either is
// missing or malformed, or the remembered command already has it.
bool withoutProfileMembers(const Json& remembered, const Json& received, Json& copy) {
    if (!received.isObject()) return false;
    copy = received;
    for (const char* key : {"profileOperation", "profileLaunchSha256"}) {
        const Json& value = jsonMember(&received, key);
        if (jsonHasMember(remembered, key) || !value.isString() || !isSha256Hex(std::get<std::string>(value)))
            return false;
        std::get<JsonObject>(copy).erase(key);
    }
    return true;
}

}  // namespace

std::optional<StreamResize> parseInitialViewport(const Json& sessionStart, bool allowConsoleProfile) {
    parseViewportEncoderLimits(sessionStart);
    parseSessionDecoderLimits(sessionStart);
    if (!jsonHasMember(sessionStart, "initialViewport")) return std::nullopt;
    const Json& viewport = jsonMember(&sessionStart, "initialViewport");
    if (!viewport.isObject() || std::get<JsonObject>(viewport).size() != 9) invalidViewport();
    for (const auto& [key, value] : std::get<JsonObject>(viewport)) {
        static constexpr std::string_view kKeys[] = {"protocol", "sessionId", "requestId", "resizeId", "monitor",
                                                     "width",    "height",    "fps",       "epoch"};
        if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) invalidViewport();
    }
    if (text(viewport, "protocol") != "epoch-v1" || !jsonMember(&viewport, "protocol").isString()) invalidViewport();
    const StreamResize request = parseStreamResize(viewport);
    const bool sizeV2 = usesStreamSizeV2(sessionStart);
    if (!sizeV2 && !fitsDefault(request.width, request.height, 3840)) invalidViewport();
    const Json& media = jsonMember(&sessionStart, "mediaProtocol");
    const Json& profile = jsonMember(&sessionStart, "consoleProfile");
    if (text(sessionStart, "type") != "session.start" || text(sessionStart, "mode") != "stream" ||
        text(sessionStart, "resizeProtocol") != "epoch-v1" || startNumber(sessionStart, "epoch", 0) != 0 ||
        request.epoch != 1 || request.monitor != "0" || !jsonMember(&sessionStart, "monitor").isString() ||
        text(sessionStart, "monitor") != request.monitor || !jsonMember(&sessionStart, "sessionId").isString() ||
        text(sessionStart, "sessionId") != request.sessionId || startNumber(sessionStart, "fps", 60) != request.fps ||
        (jsonHasMember(sessionStart, "mediaProtocol") && !(media.isString() && std::get<std::string>(media).empty())))
        invalidViewport();
    for (const char* key : {"tracks", "initialTracks", "profileOperation", "profileLaunchSha256", "workerDeadlineMs"})
        if (jsonHasMember(sessionStart, key)) invalidViewport();
    if (!profile.isNull() && !(profile.isObject() && allowConsoleProfile)) invalidViewport();
    const double maxSide = sizeV2 ? 536870911 : 3840;
    const double maxHeight = sizeV2 ? 536870911 : (jsonHasMember(sessionStart, "streamSizeProtocol") ? 3840 : 2160);
    if (!evenDimension(sessionStart, "width", maxSide, sizeV2) || !evenDimension(sessionStart, "height", maxHeight, sizeV2))
        invalidViewport();
    return request;
}

std::optional<NativeTrackResize> parseInitialProfileTracks(const Json& sessionStart) {
    if (!jsonHasMember(sessionStart, "streamProfileTracksProtocol")) return std::nullopt;
    parseSessionDecoderLimits(sessionStart);
    if (text(sessionStart, "streamProfileTracksProtocol") != "group-v1" || text(sessionStart, "type") != "session.start" ||
        text(sessionStart, "mode") != "stream" || text(sessionStart, "mediaProtocol") != "tracks-v1")
        invalidTracks();
    for (const char* key : {"initialViewport", "initialViewportProtocol", "viewportEncoderLimitsProtocol",
                            "resizeProtocol", "epoch", "requestId", "resizeId", "profileOperation",
                            "profileLaunchSha256", "workerDeadlineMs"})
        if (jsonHasMember(sessionStart, key)) invalidTracks();
    parseConsoleProfileRequest(sessionStart, true);
    const NativeTrackResize request = initialSourceTrackResize(sessionStart);
    const bool sizeV2 = usesStreamSizeV2(sessionStart);
    if (!sizeV2 && !fitsDefaultSizeLimits(request)) invalidTracks();
    // The track reader puts track "0" first; the broker must have sent it first.
    const JsonArray& listed = std::get<JsonArray>(jsonMember(&sessionStart, "tracks"));
    if (request.topologyEpoch != 1 || listed.empty() || text(listed.front(), "id") != "0" ||
        text(sessionStart, "monitor") != (request.tracks.size() == 2 ? "all" : "0"))
        invalidTracks();
    for (const NativeTrack& track : request.tracks)
        if (track.epoch != 1) invalidTracks();
    if (!evenDimension(sessionStart, "maxWidth", sizeV2 ? 536870911 : 3840, sizeV2) ||
        !evenDimension(sessionStart, "maxHeight", sizeV2 ? 536870911 : 2160, sizeV2))
        invalidTracks();
    const double maxWidth = std::get<double>(jsonMember(&sessionStart, "maxWidth"));
    const double maxHeight = std::get<double>(jsonMember(&sessionStart, "maxHeight"));
    for (const NativeTrack& track : request.tracks) {
        if (!validDisplaySize(track.width, track.height) || (!sizeV2 && (track.width > maxWidth || track.height > maxHeight)))
            invalidTracks();
    }
    return request;
}

bool fitsDefaultSizeLimits(const NativeTrackResize& tracks) {
    std::uint64_t total = 0;
    for (const NativeTrack& track : tracks.tracks) {
        if (!fitsDefault(track.width, track.height, 2160)) return false;
        total += std::uint64_t{track.width} * track.height;
    }
    return total <= kDefaultPixels;
}

bool nativeStreamProfileTrialEnabled(const Json& config, bool nativeModeEnabled) {
    const Json& provider = jsonMember(&config, "provider");
    return nativeModeEnabled && provider.isString() && std::get<std::string>(provider) == kProvider &&
           isTrue(config, "enabled") && isTrue(config, "streamProfileTrialEnabled") &&
           isTrue(config, "streamProfileTracksTrialEnabled");
}

bool satisfiesViewport(const DisplayState& state, const StreamResize& request) {
    if (!virtualDisplayReady(state) || state.remoteSession || state.monitors.size() != 1) return false;
    const DisplayMonitor& m = state.monitors.front();
    return m.id == request.monitor && m.width == request.width && m.height == request.height;
}

bool satisfiesTracks(const DisplayState& state, const NativeTrackResize& tracks, bool strict) {
    if (!virtualDisplayReady(state) || state.remoteSession || !state.viewportProvisioning ||
        state.monitors.size() != tracks.tracks.size() || tracks.tracks.empty())
        return false;
    const DisplayMonitor* origin = monitorWithId(state, "0");
    if (!origin || (strict && (!origin->primary || origin->left != 0 || origin->top != 0))) return false;
    const NativeTrack& first = tracks.tracks.front();
    for (const NativeTrack& track : tracks.tracks) {
        const DisplayMonitor* m = track.id.empty() ? nullptr : monitorWithId(state, track.id);
        if (!m || m->width != track.width || m->height != track.height ||
            std::int64_t{m->left} - origin->left != std::int64_t{track.x} - first.x ||
            std::int64_t{m->top} - origin->top != std::int64_t{track.y} - first.y)
            return false;
    }
    return true;
}

bool nativeStateConfirmsLease(const Json& nativeState, const DisplayState& state, const NativeTrackResize& tracks,
                              std::uint32_t servicePid, const std::string& deviceInstanceId) {
    try {
        for (const char* key : {"leaseActive", "activationVerified", "configurationPending", "recoveryRequired"})
            if (!jsonMember(&nativeState, key).isBool()) return false;
        const NativeDisplayLease lease = leaseFromNativeDisplayState(nativeState, servicePid);
        if (text(nativeState, "deviceInstanceId") != deviceInstanceId || lease.targets.size() != tracks.tracks.size() ||
            !satisfiesTracks(state, tracks, false))
            return false;
        return std::all_of(tracks.tracks.begin(), tracks.tracks.end(), [&](const NativeTrack& track) {
            return std::any_of(lease.targets.begin(), lease.targets.end(), [&](const NativeDisplayTarget& target) {
                return target.id == track.id && target.width == track.width && target.height == track.height;
            });
        });
    } catch (...) {
        return false;
    }
}

bool jsonEquals(const Json& a, const Json& b) { return equalAtDepth(a, b, 0); }

bool profileTracksMatchState(const Json& sessionStart, const Json& command, const DisplayState& state,
                             const NativeTrackResize& tracks) {
    try {
        if (!sessionStart.isObject() || !satisfiesTracks(state, tracks, false)) return false;
        const Json written = parseControlJson("{" + nativeTrackResizeFields(tracks) + "}");
        Json expected = sessionStart;
        std::get<JsonObject>(expected)["tracks"] = jsonMember(&written, "tracks");
        return jsonEquals(command, expected);
    } catch (...) {
        return false;
    }
}

bool viewportCommandMatches(const Json& remembered, const Json& received) {
    try {
        if (text(remembered, "type") != "session.start" || !numberEquals(remembered, "epoch", 1) ||
            text(remembered, "monitor") != "0" || text(remembered, "resizeProtocol") != "epoch-v1" ||
            jsonHasMember(remembered, "initialViewport") || jsonHasMember(received, "initialViewport"))
            return false;
        Json copy = received;
        if (!jsonMember(&remembered, "consoleProfile").isNull() && !withoutProfileMembers(remembered, received, copy))
            return false;
        return jsonEquals(copy, remembered);
    } catch (...) {
        return false;
    }
}

bool profileTracksCommandMatches(const Json& remembered, const Json& received) {
    try {
        Json copy;
        return parseInitialProfileTracks(remembered) && withoutProfileMembers(remembered, received, copy) &&
               jsonEquals(copy, remembered);
    } catch (...) {
        return false;
    }
}


}  // namespace host
