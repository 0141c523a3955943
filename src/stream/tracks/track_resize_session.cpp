#include "stream/tracks/track_resize_session.h"

#include <algorithm>

#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/maintenance/display_state_parse.h"
#include "foundation/text/text.h"
#include "stream/tracks/track_resize.h"

namespace host {

namespace {

// Outside stream-size-v2 every track, and all of them together, stay within 4K.
bool withinClassicSizes(const NativeTrackResize& request) {
    std::uint64_t total = 0;
    for (const NativeTrack& t : request.tracks) {
        const std::uint64_t area = std::uint64_t{t.width} * t.height;
        if (!validDisplaySize(t.width, t.height) || t.width > 3840 || t.height > 2160 || area > 8294400) return false;
        total += area;
    }
    return total <= 8294400;
}

// The tracks a session started with are described without a request identity; a client's change
// is described with its own, since the worker plans its restart from the changed session.start.
bool describedWithoutIds(const TrackResizeSession& session, const NativeTrackResize& tracks) {
    return session.tracksInfoWithoutIds && tracks.requestId == "initial-source" && tracks.resizeId == tracks.sessionId;
}

// The refusal of a request that does not parse but whose identity reads: this session's id, a
// request id of 1 to 64 of A-Z, a-z, 0-9, "_", "-" and a resize id of UUID form, with its
// topology epoch when that reads too. Nothing when the identity does not read: no client can
// be waiting for an answer it could not match.
std::optional<std::string> malformedTrackResizeRefusal(const Json& message, const std::string& sessionId) {
    const std::string session = jsonString(&jsonMember(&message, "sessionId"));
    const std::string requestId = jsonString(&jsonMember(&message, "requestId"));
    const std::string resizeId = jsonString(&jsonMember(&message, "resizeId"));
    const bool requestIdReads = !requestId.empty() && requestId.size() <= 64 &&
                                std::all_of(requestId.begin(), requestId.end(), [](char c) {
                                    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                           c == '_' || c == '-';
                                });
    if (session.empty() || session != sessionId || !isUuidString(session) || !requestIdReads || !isUuidString(resizeId))
        return std::nullopt;
    std::string text = "{\"type\":\"stream.tracks.resize.failed\",\"sessionId\":" + jsonQuote(session) +
                       ",\"requestId\":" + jsonQuote(requestId) + ",\"resizeId\":" + jsonQuote(resizeId);
    std::uint32_t epoch = 0;
    if (readJsonUint32(message, "topologyEpoch", epoch) && epoch >= 1) text += ",\"topologyEpoch\":" + std::to_string(epoch);
    return text + ",\"reason\":\"unsupported_display_mode\"}";
}

}  // namespace

void TrackResizeSession::start(const Json& sessionStart, std::int64_t nowMs) {
    current = initialSourceTrackResize(sessionStart);
    pending = current;
    // A console profile's starting tracks must still be on screen when the stream first
    // describes them.
    initialProfileTracks.reset();
    initialProfileTracksConfirmed = true;
    if (jsonHasMember(sessionStart, "streamProfileTracksProtocol")) {
        initialProfileTracks = current;
        initialProfileTracksConfirmed = false;
    }
    protocol = true;
    tracksInfoWithoutIds = true;
    firstTracksInfoSeen = false;
    workerConfirmed = false;
    deadlineMs = nowMs + kTrackResizeDeadlineMs;
}

TrackAdmission admitTrackResize(TrackResizeSession& session, const Json& message, const TrackAdmissionFacts& facts,
                                std::int64_t nowMs, std::int64_t workerDeadlineMs) {
    TrackAdmission out;
    NativeTrackResize request;
    try {
        request = parseNativeTrackResize(message);
    } catch (const std::runtime_error&) {
        // A malformed request is answered as a refused one whenever it names itself, so that
        // its client does not wait for an answer.
        std::optional<std::string> refusal = malformedTrackResizeRefusal(message, facts.sessionId);
        if (!refusal) throw;
        out.refusal = std::move(*refusal);
        return out;
    }
    const bool sizes = facts.streamSizeV2 || withinClassicSizes(request);
    const bool admitted =
        sizes && session.protocol && session.firstTracksInfoSeen && session.current && !session.pending &&
        !facts.singleResizePending && facts.nativeDisplayMode && request.sessionId == facts.sessionId &&
        session.current->isFollowedBy(request) && facts.cachedState && facts.cachedState->viewportProvisioning &&
        facts.cachedState->monitors.size() == request.tracks.size() && facts.consoleUserUnlocked;
    if (!admitted) {
        out.refusal = streamTracksResizeFailedJson(request, "unsupported_display_mode");
        return out;
    }
    session.pending = request;
    session.workerConfirmed = false;
    session.deadlineMs = nowMs + kTrackResizeDeadlineMs;
    Json forward = message;
    setJsonNumber(forward, "workerDeadlineMs", static_cast<double>(workerDeadlineMs));
    out.admitted = true;
    out.forward = serializeJson(&forward);
    return out;
}

int handleWorkerTracksResize(TrackResizeSession& session, const Json& message, const TrackHandlingFacts& facts,
                             std::int64_t nowMs, std::int64_t& lastMediaMs) {
    const std::string type = jsonString(&jsonMember(&message, "type"));
    if (type != "worker.tracks.resize.result" && type != "stream.tracks.info" && type != "stream.tracks.resize.failed" &&
        type != "stream.tracks.resize.restored")
        return 0;
    if (facts.stopping || !session.protocol) return -1;

    if (type == "stream.tracks.resize.restored") {
        if (!session.initialProfileTracksConfirmed || !pendingTrackResizeMatches(session.pending, message) ||
            !session.current || !checkRestoredTrackResize(*session.current, *session.pending, message) ||
            !facts.consoleUserUnlocked)
            return -1;
        const NativeTrackResize restored = parseNativeTrackResize(message);
        const bool shown = facts.consoleDisplayMode
                               ? facts.displayState && facts.satisfiesTracks &&
                                     facts.satisfiesTracks(facts.displayState(), restored, true)
                               : facts.profileAgreesWithRestore &&
                                     facts.profileAgreesWithRestore(*session.pending, restored);
        if (!shown) return -1;
        session.pending = restored;
        session.firstTracksInfoSeen = false;
        session.workerConfirmed = true;
        return 0;
    }

    if (type == "worker.tracks.resize.result") {
        if (!pendingTrackResizeMatches(session.pending, message)) return 1;
        if (!(parseNativeTrackResize(message) == *session.pending) || !facts.consoleUserUnlocked) return -1;
        if (facts.consoleDisplayMode && !(facts.consoleOutcome && facts.consoleOutcome(message))) return -1;
        const DisplayState display = parseDisplayState(jsonMember(&message, "display"));
        const bool stored = facts.storeDisplay && facts.storeDisplay(display);
        const Json& ok = jsonMember(&message, "ok");
        session.workerConfirmed = stored && ok.isBool() && std::get<bool>(ok) && virtualDisplayReady(display);
        return 1;
    }

    if (type == "stream.tracks.resize.failed") {
        if (!pendingTrackResizeMatches(session.pending, message)) return 1;
        session.pending.reset();
        session.deadlineMs = 0;
        lastMediaMs = nowMs;
        return 2;
    }

    // "stream.tracks.info"
    const DisplayState display = facts.displayState ? facts.displayState() : DisplayState{};
    if (!session.pending) {
        if (!session.current || !acceptStreamTracksInfo(message, *session.current, display, true,
                                                        describedWithoutIds(session, *session.current), facts.sourceSizes))
            return -1;
        session.firstTracksInfoSeen = true;
        return 0;
    }
    if (!acceptStreamTracksInfo(message, *session.pending, display, session.workerConfirmed,
                                describedWithoutIds(session, *session.pending), facts.sourceSizes))
        return -1;
    if (session.initialProfileTracks && !session.initialProfileTracksConfirmed) {
        if (facts.stopping || !facts.consoleUserUnlocked || !facts.satisfiesTracks ||
            !facts.satisfiesTracks(display, *session.initialProfileTracks, true) ||
            !acceptStreamTracksInfo(message, *session.initialProfileTracks, display, true, true, facts.sourceSizes))
            return -1;
        session.initialProfileTracksConfirmed = true;
    }
    session.current = session.pending;
    session.pending.reset();
    session.workerConfirmed = false;
    session.deadlineMs = 0;
    lastMediaMs = nowMs;
    session.firstTracksInfoSeen = true;
    return 0;
}

}  // namespace host
