#include "host/bridge/session/session_display_requests.h"

#include <algorithm>

namespace host {
namespace {

bool isTrue(const Json& value) { return value.isBool() && std::get<bool>(value); }

bool textEquals(const Json& message, const char* key, const std::string& expected) {
    const Json& value = jsonMember(&message, key);
    return value.isString() && std::get<std::string>(value) == expected;
}

std::uint32_t wholeDimension(const Json& value) {
    double out = 0;
    return jsonWholeNumberAtMost(&value, 4294967295.0, out) ? static_cast<std::uint32_t>(out) : 0;
}

}  // namespace

bool InitialViewportRequest::arm(const Json& sessionStart, bool consoleProfile, const StreamBridgeAccess& stream) {
    if (armed || !stream.parseInitialViewport) return false;
    try {
        StreamResize parsed = stream.parseInitialViewport(sessionStart, consoleProfile);
        identity = PendingResize{parsed.sessionId, parsed.requestId, parsed.resizeId, parsed.epoch};
        viewport = std::move(parsed);
        this->sessionStart = sessionStart;
        startWidth = wholeDimension(jsonMember(&sessionStart, "width"));
        startHeight = wholeDimension(jsonMember(&sessionStart, "height"));
    } catch (...) {
        return false;
    }
    command.reset();
    accepted = confirmed = false;
    armed = true;
    return true;
}

bool InitialViewportRequest::accept(const Json& message, bool qualified, const DisplayConfirm& confirm,
                                    const StreamBridgeAccess& stream, const BridgeDisplayAccess& display) {
    try {
        if (!armed || accepted || confirmed || !qualified || !confirm) return false;
        if (!textEquals(message, "type", "worker.initial.result") || !identity.matches(message)) return false;
        if (!isTrue(jsonMember(&message, "ok")) || !isTrue(jsonMember(&message, "desktopAvailable"))) return false;
        if (!display.parseDisplayState || !stream.checkInitialViewportReply) return false;
        const DisplayState state = display.parseDisplayState(jsonMember(&message, "display"));
        const Json& reply = jsonMember(&message, "command");
        if (!stream.checkInitialViewportReply(sessionStart, reply, state, viewport)) return false;
        if (!confirm(state)) return false;
        command = reply;
        accepted = true;
        return true;
    } catch (...) {
        return false;
    }
}

bool InitialTracksRequest::arm(const Json& sessionStart, bool trialEnabled, bool reservationHeld,
                               const StreamBridgeAccess& stream) {
    if (armed || !trialEnabled || reservationHeld || !stream.parseInitialProfileTracks) return false;
    try {
        NativeTrackResize parsed = stream.parseInitialProfileTracks(sessionStart);
        sessionId = parsed.sessionId;
        requestId = parsed.requestId;
        resizeId = parsed.resizeId;
        tracks = std::move(parsed);
    } catch (...) {
        return false;
    }
    message = sessionStart;
    command.reset();
    armed = true;
    return true;
}

bool InitialTracksRequest::accept(const Json& answer, bool qualified, const DisplayConfirm& confirm,
                                  const StreamBridgeAccess& stream, const BridgeDisplayAccess& display) {
    try {
        if (!answer.isObject() || std::get<JsonObject>(answer).size() != 9) return false;
        if (!armed || command || !qualified || !confirm) return false;
        if (!textEquals(answer, "type", "worker.initial.tracks.result") || !textEquals(answer, "sessionId", sessionId) ||
            !textEquals(answer, "requestId", requestId) || !textEquals(answer, "resizeId", resizeId))
            return false;
        const Json& epoch = jsonMember(&answer, "topologyEpoch");
        if (!epoch.isNumber() || std::get<double>(epoch) != 1.0) return false;
        if (!isTrue(jsonMember(&answer, "ok")) || !isTrue(jsonMember(&answer, "desktopAvailable"))) return false;
        if (!display.parseDisplayState || !stream.profileTracksMatchState) return false;
        const DisplayState state = display.parseDisplayState(jsonMember(&answer, "display"));
        const Json& reply = jsonMember(&answer, "command");
        if (!stream.profileTracksMatchState(message, reply, state, tracks)) return false;
        if (!confirm(state)) return false;
        command = reply;
        return true;
    } catch (...) {
        return false;
    }
}

bool InitialTracksRequest::acceptDisplayV2(const DisplayState& display, bool qualified, const DisplayConfirm& confirm,
                                           const StreamBridgeAccess& stream) {
    try {
        if (!armed || command || !qualified || !confirm || !stream.satisfiesTracks) return false;
        if (!stream.satisfiesTracks(display, tracks, true)) return false;
        if (!confirm(display)) return false;
        command = message;
        return true;
    } catch (...) {
        return false;
    }
}

ViewportEncoderLimits appliedEncoderLimits(const ViewportEncoderLimits& session,
                                           const std::optional<ResizeDecoderLimits>& decoder) {
    if (!session.present || !decoder) return session;
    return {std::min(decoder->maxWidth, kMaxAppliedEncoderDimension),
            std::min(decoder->maxHeight, kMaxAppliedEncoderDimension), true};
}

}  // namespace host
