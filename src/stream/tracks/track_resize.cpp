#include "stream/tracks/track_resize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "display/topology/readiness/display_readiness.h"

namespace host {

namespace {

[[noreturn]] void invalidTrack() { throw std::runtime_error("invalid_track_request"); }

Json canonicalObject(const NativeTrackResize& tracks) { return parseControlJson("{" + nativeTrackResizeFields(tracks) + "}"); }

JsonObject& objectOf(Json& value) { return std::get<JsonObject>(value); }

double numberOr(const Json& object, std::string_view name, double fallback) {
    const Json& member = jsonMember(&object, name);
    return member.isNumber() ? std::get<double>(member) : fallback;
}

bool wholeIn(const Json& member, double lower, double upper, double& out) {
    if (!member.isNumber()) return false;
    out = std::get<double>(member);
    return std::isfinite(out) && std::floor(out) == out && out >= lower && out <= upper;
}

bool equalsNumber(const Json& member, double expected) {
    return member.isNumber() && std::get<double>(member) == expected;
}

bool isAbsent(const Json& object, std::string_view name) { return jsonMember(&object, name).isNull(); }

}  // namespace

NativeTrackResize restoredTrackResize(const NativeTrackResize& previous, const NativeTrackResize& failed) {
    if (!previous.isFollowedBy(failed)) throw std::runtime_error("stale_topology");
    NativeTrackResize restored = previous;
    restored.requestId = failed.requestId;
    restored.resizeId = failed.resizeId;
    restored.topologyEpoch = failed.topologyEpoch;
    if (!previous.isFollowedBy(restored)) invalidTrack();
    return restored;
}

std::string normalizeRestoreReason(const std::string& reason) {
    static constexpr const char* kKept[] = {"unsupported_display_mode", "display_change_failed",
                                            "virtual_display_required", "monitor_not_available", "resize_failed"};
    for (const char* kept : kKept)
        if (reason == kept) return reason;
    return "resize_failed";
}

Json mergeTrackResizeIntoStart(const Json& sessionStart, const NativeTrackResize& tracks) {
    if (!sessionStart.isObject() || jsonString(&jsonMember(&sessionStart, "mode")) != "stream" ||
        jsonString(&jsonMember(&sessionStart, "mediaProtocol")) != "tracks-v1" ||
        jsonString(&jsonMember(&sessionStart, "sessionId")) != tracks.sessionId || !trackResizeRoundTrips(tracks))
        invalidTrack();
    Json merged = sessionStart;
    Json canonical = canonicalObject(tracks);
    for (const char* name : {"requestId", "resizeId", "topologyEpoch", "fps", "tracks"})
        objectOf(merged).insert_or_assign(name, std::move(objectOf(canonical).at(name)));
    std::uint32_t widest = 0, tallest = 0;
    for (const NativeTrack& t : tracks.tracks) {
        widest = std::max(widest, t.width);
        tallest = std::max(tallest, t.height);
    }
    setJsonNumber(merged, "maxWidth", std::max(numberOr(sessionStart, "maxWidth", 0), static_cast<double>(widest)));
    setJsonNumber(merged, "maxHeight", std::max(numberOr(sessionStart, "maxHeight", 0), static_cast<double>(tallest)));
    return merged;
}

std::string streamTracksResizeFailedJson(const NativeTrackResize& request, const std::string& reason) {
    return "{\"type\":\"stream.tracks.resize.failed\",\"sessionId\":" + jsonQuote(request.sessionId) +
           ",\"requestId\":" + jsonQuote(request.requestId) + ",\"resizeId\":" + jsonQuote(request.resizeId) +
           ",\"topologyEpoch\":" + std::to_string(request.topologyEpoch) + ",\"reason\":" + jsonQuote(reason) + "}";
}

std::string streamTracksResizeRestoredJson(const NativeTrackResize& restored, const std::string& reason) {
    return "{\"type\":\"stream.tracks.resize.restored\"," + nativeTrackResizeFields(restored) +
           ",\"reason\":" + jsonQuote(normalizeRestoreReason(reason)) + "}";
}

bool pendingTrackResizeMatches(const std::optional<NativeTrackResize>& pending, const Json& message) {
    if (!pending) return false;
    if (jsonString(&jsonMember(&message, "sessionId")) != pending->sessionId ||
        jsonString(&jsonMember(&message, "requestId")) != pending->requestId ||
        jsonString(&jsonMember(&message, "resizeId")) != pending->resizeId)
        return false;
    const Json& epoch = jsonMember(&message, "topologyEpoch");
    const double value = epoch.isNull() ? 0.0 : (epoch.isNumber() ? std::get<double>(epoch) : -1.0);
    return value == static_cast<double>(pending->topologyEpoch);
}

bool checkRestoredTrackResize(const NativeTrackResize& current, const NativeTrackResize& pending,
                              const Json& message) noexcept {
    try {
        if (!message.isObject() || std::get<JsonObject>(message).size() != 8) return false;
        if (jsonString(&jsonMember(&message, "type")) != "stream.tracks.resize.restored") return false;
        const Json& reason = jsonMember(&message, "reason");
        if (!reason.isString() || normalizeRestoreReason(std::get<std::string>(reason)) != std::get<std::string>(reason))
            return false;
        return parseNativeTrackResize(message) == restoredTrackResize(current, pending);
    } catch (...) {
        return false;
    }
}

bool streamTracksInfoMatchesDisplay(const Json& message, const DisplayState& display, bool sourceSizes) noexcept {
    try {
        if (!virtualDisplayReady(display) || display.remoteSession) return false;
        const Json& tracks = jsonMember(&message, "tracks");
        if (!tracks.isArray()) return false;
        const JsonArray& list = std::get<JsonArray>(tracks);
        if (list.empty() || list.size() > 2) return false;
        for (const Json& track : list) {
            if (!track.isObject()) return false;
            const Json& id = jsonMember(&track, "id");
            const Json& primary = jsonMember(&track, "primary");
            if (!id.isString() || !primary.isBool()) return false;
            const auto monitor = std::find_if(display.monitors.begin(), display.monitors.end(),
                                              [&](const DisplayMonitor& m) { return m.id == std::get<std::string>(id); });
            if (monitor == display.monitors.end()) return false;
            if (!equalsNumber(jsonMember(&track, sourceSizes ? "sourceWidth" : "width"), monitor->width) ||
                !equalsNumber(jsonMember(&track, sourceSizes ? "sourceHeight" : "height"), monitor->height) ||
                !equalsNumber(jsonMember(&track, "left"), monitor->left) ||
                !equalsNumber(jsonMember(&track, "top"), monitor->top) || std::get<bool>(primary) != monitor->primary)
                return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool streamTracksInfoMatchesResize(const Json& message, const NativeTrackResize& tracks, bool checkIds,
                                   bool sourceSizes) noexcept {
    try {
        if (jsonString(&jsonMember(&message, "type")) != "stream.tracks.info" ||
            jsonString(&jsonMember(&message, "codec")) != "h264" ||
            jsonString(&jsonMember(&message, "sessionId")) != tracks.sessionId ||
            !equalsNumber(jsonMember(&message, "topologyEpoch"), tracks.topologyEpoch) ||
            !equalsNumber(jsonMember(&message, "fpsTarget"), tracks.fps))
            return false;
        if (checkIds && (jsonString(&jsonMember(&message, "requestId")) != tracks.requestId ||
                         jsonString(&jsonMember(&message, "resizeId")) != tracks.resizeId))
            return false;
        const Json& described = jsonMember(&message, "tracks");
        if (!described.isArray() || std::get<JsonArray>(described).size() != tracks.tracks.size()) return false;
        JsonArray rebuilt;
        int primaries = 0;
        for (const Json& track : std::get<JsonArray>(described)) {
            double width = 0, height = 0, sourceWidth = 0, sourceHeight = 0;
            if (!wholeIn(jsonMember(&track, "width"), 16, 536870911.0, width) ||
                !wholeIn(jsonMember(&track, "height"), 16, 536870911.0, height))
                return false;
            if (std::fmod(width, 2.0) != 0 || std::fmod(height, 2.0) != 0 || width * height > 2863311530.0) return false;
            if (!wholeIn(jsonMember(&track, "sourceWidth"), width, 536870911.0, sourceWidth) ||
                !wholeIn(jsonMember(&track, "sourceHeight"), height, 536870911.0, sourceHeight))
                return false;
            if (!sourceSizes && (sourceWidth != width || sourceHeight != height)) return false;
            const Json& primary = jsonMember(&track, "primary");
            if (!primary.isBool()) return false;
            if (std::get<bool>(primary)) ++primaries;
            JsonObject entry;
            entry.emplace("id", jsonMember(&track, "id"));
            entry.emplace("epoch", jsonMember(&track, "epoch"));
            entry.emplace("width", Json(sourceSizes ? sourceWidth : width));
            entry.emplace("height", Json(sourceSizes ? sourceHeight : height));
            entry.emplace("x", jsonMember(&track, "left"));
            entry.emplace("y", jsonMember(&track, "top"));
            rebuilt.emplace_back(std::move(entry));
        }
        if (primaries > 1) return false;
        Json candidate = canonicalObject(tracks);
        objectOf(candidate).insert_or_assign("tracks", Json(std::move(rebuilt)));
        const NativeTrackResize shown = parseNativeTrackResize(candidate);
        if (shown.tracks.size() != tracks.tracks.size()) return false;
        const std::int64_t dx = std::int64_t{shown.tracks[0].x} - tracks.tracks[0].x;
        const std::int64_t dy = std::int64_t{shown.tracks[0].y} - tracks.tracks[0].y;
        for (std::size_t i = 0; i < tracks.tracks.size(); ++i) {
            const NativeTrack& a = shown.tracks[i];
            const NativeTrack& b = tracks.tracks[i];
            if (a.id != b.id || a.width != b.width || a.height != b.height || a.epoch != b.epoch) return false;
            if (std::int64_t{a.x} - b.x != dx || std::int64_t{a.y} - b.y != dy) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool acceptStreamTracksInfo(const Json& message, const NativeTrackResize& tracks, const DisplayState& display,
                            bool workerSucceeded, bool withoutIds, bool sourceSizes) noexcept {
    if (!workerSucceeded || !streamTracksInfoMatchesDisplay(message, display, sourceSizes)) return false;
    if (withoutIds && (!isAbsent(message, "requestId") || !isAbsent(message, "resizeId"))) return false;
    return streamTracksInfoMatchesResize(message, tracks, !withoutIds, sourceSizes);
}

}  // namespace host
