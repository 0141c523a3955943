/*
 * Decides what becomes of one text message from a session's worker, and holds the small parsers
 * and text rewriters that decision uses. A message passes a fixed chain: types settled on the
 * spot, then display handlers that may write a reply back to the worker, then the resize
 * judgement, then recording, and last the filter on what may reach the client. Each step either
 * returns a result code or lets the message fall to the next, so the order of the steps is part of
 * the behaviour. A rewrite changes only the outgoing frame, while the parsed message stays as the
 * worker sent it.
 */
#include "host/bridge/session/worker_messages.h"

#include <array>
#include <cstring>

#include "host/bridge/service_bridge.h"

namespace host {
namespace {

// The order is the numbering: a text's code is its index plus one, so
// "native_stream_profile_identity_changed" gives 1 and "native_stream_profile_pending" gives 17.
// Inserting or moving an entry renumbers the ones after it; a new reason belongs at the end, with
// the array size raised.
constexpr std::array<std::string_view, 17> kNativeProfileReasons = {
    "native_stream_profile_identity_changed",
    "native_stream_profile_recovery_required",
    "native_stream_profile_console_unverified",
    "native_stream_profile_launch_unverified",
    "native_stream_profile_entry_failed",
    "native_stream_profile_access_missing",
    "native_stream_profile_topology_changed",
    "native_stream_profile_path_unavailable",
    "native_stream_profile_prepare_unacknowledged",
    "native_stream_profile_validate_failed",
    "native_stream_profile_apply_failed",
    "native_stream_profile_verification_expired",
    "native_stream_profile_foreign_changed",
    "native_stream_profile_complete_unacknowledged",
    "native_stream_profile_query_failed",
    "native_stream_profile_failed",
    "native_stream_profile_pending",
};

template <std::size_t N>
std::uint32_t positionIn(const std::array<std::string_view, N>& list, std::string_view text) {
    // Codes start at 1 so that 0 stays free to mean "not in the list".
    for (std::size_t i = 0; i < N; ++i)
        if (list[i] == text) return static_cast<std::uint32_t>(i + 1);
    return 0;
}

std::uint32_t readLe32(const std::uint8_t* p) {
    // Each byte is widened before its shift, because a plain uint8_t promotes to int and a top
    // byte of 128 or more shifted by 24 would not fit. Bytes 10 01 00 00 (hex) read as 0x0110,
    // which is 272, whatever the host's byte order.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint64_t readLe64(const std::uint8_t* p) {
    return std::uint64_t(readLe32(p)) | std::uint64_t(readLe32(p + 4)) << 32;
}

std::string typeOf(const Json& message) { return jsonString(&jsonMember(&message, "type")); }
std::string sessionOf(const Json& message) { return jsonString(&jsonMember(&message, "sessionId")); }

void replaceFrame(std::vector<std::uint8_t>& frame, const std::string& text) {
    frame.assign(text.begin(), text.end());
}

}  // namespace

bool isClientBoundWorkerType(std::string_view type) {
    // "worker.input.latency" leaves only as the service's "input.ack"; "input.frame" only as
    // the service annotates it (the agent's send path).
    // "pong" answers a ping the client sent over its track relay, which the worker answers.
    static constexpr std::array<std::string_view, 10> kExact = {
        "stream.info", "stream.stats", "stream.unavailable", "stream.resize.failed", "display.scale.applied",
        "stream.tracks.stats", "caret", "input.frame", "worker.input.latency", "pong",
    };
    for (std::string_view t : kExact)
        if (type == t) return true;
    // The tracks side's own messages to the client ("stream.tracks.info", ".resize.failed", ...).
    constexpr std::string_view kTracksPrefix = "stream.tracks.";
    // The strict size test keeps the bare prefix "stream.tracks." out; at least one character must
    // follow it.
    return type.size() > kTracksPrefix.size() && type.substr(0, kTracksPrefix.size()) == kTracksPrefix;
}

std::uint32_t nativeProfileReasonCode(std::string_view reason) { return positionIn(kNativeProfileReasons, reason); }

bool isUnsupportedDisplayMode(bool streamSizeV2, bool qualified, bool okIsBool, std::int32_t nativeStage,
                              std::int32_t nativeError) {
    return streamSizeV2 && qualified && okIsBool && nativeStage == 4 && nativeError == 50;
}

bool isCursorTrackPacket(const std::uint8_t* bytes, std::size_t size) {
    // The length test comes first because the checks below read up to offset 27 without looking at
    // the size again.
    if (bytes == nullptr || size < 44 || size > kMaxPipePayloadBytes) return false;
    if (std::memcmp(bytes, "ZRT1", 4) != 0) return false;
    if (bytes[4] != 3 || bytes[5] != 0 || bytes[6] != 255 || bytes[7] != 0) return false;
    if (readLe32(bytes + 8) == 0 || readLe32(bytes + 12) != 0) return false;
    // The limit is 2^53 - 1, the largest value up to which a double holds every whole number
    // exactly.
    if (readLe64(bytes + 16) > 9007199254740991ull) return false;
    // The declared payload length must fill the packet exactly: a 44-byte packet has to say 16,
    // and trailing or missing bytes fail it.
    return readLe32(bytes + 24) == size - 28;
}

bool parseWorkerStreamFailure(const Json& message, const std::string& sessionId, WorkerStreamFailure& out) {
    // Four members here, together with the four looked up by name below, mean that an extra member
    // fails the whole report.
    if (!message.isObject() || std::get<JsonObject>(message).size() != 4) return false;
    if (typeOf(message) != "worker.stream.failure") return false;
    const Json& session = jsonMember(&message, "sessionId");
    // An empty current id is refused before the comparison, so a report carrying an empty
    // "sessionId" cannot match while no session is set.
    if (sessionId.empty() || !session.isString() || std::get<std::string>(session) != sessionId) return false;
    double stage = 0, error = 0;
    if (!jsonWholeNumberAtMost(&jsonMember(&message, "stage"), 255, stage) || stage < 1) return false;
    if (!jsonWholeNumberAtMost(&jsonMember(&message, "error"), 4294967295.0, error)) return false;
    // Written only after every check has passed, so a refused report leaves the caller's struct
    // untouched. The bounds above make both casts lossless.
    out.stage = static_cast<std::uint32_t>(stage);
    out.error = static_cast<std::uint32_t>(error);
    return true;
}

std::string appendStartStages(std::string text, const SessionStartTimeline& timeline) {
    // Finds the end of the object without cutting the text, so trailing whitespace survives the
    // insertion.
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    // Needs two characters, since a lone "{" has no closing brace to insert before.
    if (end < 2 || text[0] != '{' || text[end - 1] != '}') return text;
    // An object with nothing but whitespace between its braces takes no leading comma: "{ }"
    // becomes { "startStages":...}, while {"a":1} becomes {"a":1,"startStages":...}.
    bool empty = true;
    for (std::size_t i = 1; i + 1 < end; ++i) {
        const char c = text[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            empty = false;
            break;
        }
    }
    const std::string member = std::string(empty ? "" : ",") + "\"startStages\":" + timeline.stagesJson();
    text.insert(end - 1, member);
    return text;
}

int handleWorkerMessage(WorkerMessageContext& c) {
    ServiceBridge& bridge = c.bridge;
    const Json& message = c.message;
    const std::string type = typeOf(message);
    // A reference, not a copy: it follows the bridge's session id, and it is empty when no session
    // is set, which the checks below test for.
    const std::string& current = bridge.session_.id;
    auto stageEvent = [&](bool ok, std::int64_t stage, std::int64_t error) {
        bridge.logAction({{"action", 200}, {"ok", ok ? 1 : 0}, {"stage", stage}, {"error", error}});
    };
    const StreamBridgeAccess& stream = bridge.neighbours_.stream;
    const BridgeDisplayAccess& display = bridge.neighbours_.display;

    if (type == "worker.encoder.usage") {
        bridge.handleWorkerEncoderUsage(message, c.generation);
        return kMessageConsumed;
    }
    if (type == "worker.session.stopped") {
        // A stop report the fence refuses is a rejected message and leaves stopRequest alone.
        if (!bridge.stopFence_.acceptWorkerSessionStopped(message)) return kWorkerMessageRejected;
        c.stopRequest = true;
        return kWorkerStopAccepted;
    }
    if (type == "clip.diag") {
        if (bridge.neighbours_.clipboard) bridge.neighbours_.clipboard->recordDiagnostics(current, message);
        return kMessageConsumed;
    }
    if (type == "clip.packet") {
        if (bridge.neighbours_.clipboard && !current.empty() && sessionOf(message) == current) {
            // A missing generation defaults to 0, and 0 is dropped below; the message counts as
            // consumed either way.
            const std::uint64_t generation =
                positiveSafeInteger(jsonNumber(&jsonMember(&message, "generation"), 0));
            if (generation != 0)
                bridge.neighbours_.clipboard->queueForClient(generation,
                                                             serializeJson(&jsonMember(&message, "payload")));
        }
        return kMessageConsumed;
    }
    if (type == "worker.stream.failure") {
        WorkerStreamFailure failure;
        if (!parseWorkerStreamFailure(message, current, failure)) return kWorkerMessageRejected;
        // Worker stages 1 to 255 are logged as 201 to 455, so a worker's stage 5 appears as 205,
        // clear of the stages 8 and 90 logged here.
        stageEvent(false, failure.stage + 200, failure.error);
        return kMessageConsumed;
    }
    // Computed early but used twice: for the log entry next, and further down to request the stop.
    // The message itself carries on through the chain so that the client can still be told.
    const bool unavailableForSession =
        type == "stream.unavailable" && !current.empty() && sessionOf(message) == current;
    if (unavailableForSession)
        stageEvent(false, 90, streamUnavailableReasonCode(jsonString(&jsonMember(&message, "reason"))));

    if (type == "worker.profile.active") {
        if (!bridge.profileLaunchPending_.load() || current.empty() || sessionOf(message) != current)
            return kWorkerMessageRejected;
        DisplayState state;
        bool confirmed = false;
        try {
            const StreamProfileKey key{current, bridge.profileOperation_, bridge.session_.deviceInstanceId,
                                       bridge.windowsSessionId_.load()};
            confirmed = display.confirmProfileActive && display.confirmProfileActive(message, key, c.workerProcess, state);
        } catch (...) {
            // A throwing confirmation counts as a refusal, so nothing reaches the display cache
            // unless the callback returned true.
            confirmed = false;
        }
        if (!confirmed) return kWorkerMessageRejected;
        const std::uint32_t windowsSession = bridge.windowsSessionId_.load();
        const DisplayTicket ticket = bridge.displayCache_.ticket(windowsSession, {});
        bridge.displayCache_.store(ticket, std::move(state), c.nowNs,
                                   jsonBool(&jsonMember(&message, "desktopAvailable"), false), false);
        // The flag is set before the wake, so whoever is woken finds it already raised.
        bridge.capabilitiesDirty_ = true;
        if (bridge.platform_.signalServiceWake) bridge.platform_.signalServiceWake();
        c.stage = 8;
        stageEvent(true, 8, 0);
        return kMessageConsumed;
    }

    // Callers pass only a reply that holds a value. An empty text or a failed write to the worker
    // both turn into a rejection.
    auto replyToWorker = [&](const std::optional<std::string>& reply) {
        if (!reply->empty() && bridge.writeToWorker(*reply)) return kMessageConsumed;
        return kWorkerMessageRejected;
    };
    if (c.qemuConsole && display.displayV2Packet) {
        const std::optional<std::string> reply = display.displayV2Packet(message, bridge.displayV2Active_.load());
        if (reply) return replyToWorker(reply);
    }
    // Console sessions with tracks skip both handlers. A handler that returns no value has not
    // claimed the message, which then falls through.
    if (!(c.qemuConsole && c.tracks)) {
        const auto& handler = c.tracks ? display.handleNativeTracksResize : display.handleNativeViewportResize;
        if (handler) {
            const std::optional<std::string> reply = handler(message);
            if (reply) return replyToWorker(reply);
        }
    }

    // Only the viewport family: the other "worker.native." requests have their own handlers.
    if (!c.tracks && display.answerNativeViewportResize && type.rfind("worker.native.resize.", 0) == 0) {
        const NativeChangeDispatch dispatch =
            display.answerNativeViewportResize(message, bridge.nativeResizeAuthorization());
        if (dispatch.claimed) {
            // Here a claim without an answer is a finished exchange, unlike in the tracks family
            // below, where it is a rejection.
            if (dispatch.reply.empty()) return kMessageConsumed;
            return replyToWorker(dispatch.reply);
        }
    }

    // A tracks session's layout change: every "worker.native.tracks." type is the tracks family's,
    // and one it claims without an answer is a failed exchange. A display v2 session's owned
    // monitors are not changed this way.
    if (c.tracks && !c.qemuConsole && display.answerNativeTracksResize && type.rfind("worker.native.tracks.", 0) == 0) {
        const NativeChangeDispatch dispatch = display.answerNativeTracksResize(
            message, bridge.nativeTracksResizeAuthorization(type == "worker.native.tracks.resize.rollback"));
        if (dispatch.claimed) {
            if (dispatch.reply.empty()) return kWorkerMessageRejected;
            return replyToWorker(dispatch.reply);
        }
    }

    const auto& resizeHandler = c.tracks ? stream.handleWorkerTracksResizeMessage : stream.handleWorkerResizeMessage;
    // The result steers the rest: 1 ends here as consumed, a negative value reports the stream
    // unavailable, 2 continues but asks for a stop, and 0 simply continues.
    int q = resizeHandler ? resizeHandler(message, c.lastVideoNs) : 0;
    if (c.tracks && !resizeHandler) q = bridge.handleTrackResizeMessage(message, c.lastVideoNs);
    // The bridge judges a single-monitor session's resizes itself wherever it admits them.
    if (!c.tracks && !resizeHandler && stream.parseStreamResize) q = bridge.handleResizeMessage(message, c.lastVideoNs);
    if (q == 1) return kMessageConsumed;
    if (q < 0) {
        bridge.reportUnavailable("worker_failed", true);
        return kWorkerMessageRejected;
    }
    // A "stream.info" the stream side judged and let through confirms the initial viewport:
    // the session thread forwards media from then on.
    if (type == "stream.info" && resizeHandler && q == 0 && !c.tracks) {
        // The lock covers this block only and is released before the recording step takes the same
        // mutex again.
        std::lock_guard lock(bridge.displayStateMutex_);
        if (bridge.sessionDisplay_.initialViewport.accepted) bridge.sessionDisplay_.initialViewport.confirmed = true;
    }
    c.stopRequest = q == 2 || unavailableForSession;

    if (stream.recordStreamMessage) {
        // The callback runs with this mutex held, so it must not wait for anything that needs the
        // mutex.
        std::lock_guard lock(bridge.displayStateMutex_);
        StreamMessageState state{bridge.session_.id, bridge.sessionDisplay_.pendingIdentity,
                                 bridge.sessionDisplay_.resizePending, bridge.sessionDisplay_.lastResizeEpoch,
                                 bridge.workerDeadline_};
        stream.recordStreamMessage(message, c.generation, state);
    }

    // Recording precedes the client filter, so reports that go no further are still seen.
    bridge.recordStreamReport(message, c.generation);

    if (!isClientBoundWorkerType(type)) {
        // Not ours and not the client's: never let it onto the authenticated channel. A stop the
        // stream side asked for with it (a failed resize) still goes to the worker.
        bridge.counters_.droppedWorkerMessages.fetch_add(1);
        return kMessageConsumed;
    }
    if (type == "stream.tracks.stats") {
        // The parsed message is const, so the "encoderInfo" entries are erased from a copy and the
        // frame is rebuilt from that; the recorders above saw the full message.
        Json copy = message;
        auto& object = std::get<JsonObject>(copy);
        auto tracks = object.find("tracks");
        if (tracks != object.end() && tracks->second.isArray()) {
            for (Json& element : std::get<JsonArray>(tracks->second))
                if (element.isObject()) std::get<JsonObject>(element).erase("encoderInfo");
        }
        replaceFrame(c.frame, serializeJson(&copy));
    } else if (!c.tracks && type == "stream.info" && !c.timeline.isSet(4)) {
        // Setting the stage first puts it in the timeline before the stages are written out, and
        // makes the isSet test fail next time, so only the first "stream.info" is extended.
        c.timeline.set(4, c.nowNs);
        replaceFrame(c.frame, appendStartStages(std::string(c.frame.begin(), c.frame.end()), c.timeline));
    }
    return kForwardMessage;
}

}  // namespace host
