// The single entry of the broker's control messages, in the service (from the host channel) and
// in the worker (from the pipe), and the small session protocols it runs: acknowledgements,
// session resume and the identified session stop.
#include <cmath>

#include "broker/channel/agent.h"
#include "broker/channel/relayed_control.h"
#include "broker/channel/rate/ping_switch.h"
#include "foundation/time/clocks.h"
#include "foundation/text/text.h"
#include "stream/rate/decoder_report.h"
#include "stream/session/session_start_rules.h"

namespace host {

namespace {

bool isStopReason(std::string_view text) {
    if (text.empty() || text.size() > 80) return false;
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

}  // namespace

SessionStopRequest parseSessionStopRequest(const Json& message) {
    SessionStopRequest request;
    if (!message.isObject()) return request;
    const auto& members = std::get<JsonObject>(message);
    const std::string type = jsonString(&jsonMember(&message, "type"));
    const bool isStatus = type == "host.session.stop.status";
    if (!isStatus && type != "session.stop") return request;
    const Json& protocol = jsonMember(&message, "sessionStopProtocol");
    if (!protocol.isString() || std::get<std::string>(protocol) != "stop-v1") return request;
    if (members.size() != (isStatus ? 4u : 5u)) return request;
    const Json& sessionId = jsonMember(&message, "sessionId");
    const Json& stopRequestId = jsonMember(&message, "stopRequestId");
    if (!sessionId.isString() || !isUuidString(std::get<std::string>(sessionId))) return request;
    if (!stopRequestId.isString() || !isUuidString(std::get<std::string>(stopRequestId))) return request;
    for (const auto& [key, value] : members) {
        (void)value;
        if (key != "type" && key != "sessionId" && key != "sessionStopProtocol" && key != "stopRequestId" &&
            (isStatus || key != "reason")) {
            return request;
        }
    }
    if (!isStatus) {
        const Json& reason = jsonMember(&message, "reason");
        if (!reason.isString() || !isStopReason(std::get<std::string>(reason))) return request;
    }
    request.sessionId = std::get<std::string>(sessionId);
    request.stopRequestId = std::get<std::string>(stopRequestId);
    request.isStatus = isStatus;
    request.valid = true;
    return request;
}

std::string hostSessionStoppedJson(const SessionStopRequest& request, const SessionStopResult& result) {
    auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
    return "{\"type\":\"host.session.stopped\",\"sessionId\":" + jsonQuote(request.sessionId) +
           ",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":" + jsonQuote(request.stopRequestId) +
           ",\"workerQuiescent\":" + flag(result.workerQuiescent) + ",\"profileRequired\":" +
           flag(result.profileRequired) +
           ",\"profileRestored\":" + flag(result.profileRestored && result.workerQuiescent) + "}";
}

std::optional<bool> parseWatchRequest(const Json& message, std::string_view type) {
    return parseSwitchRequest(message, type);
}

std::optional<bool> parseCaretWatchRequest(const Json& message) { return parseWatchRequest(message, "caret.watch"); }

ResumeDecision decideSessionResume(ResumeState& state, bool resumeAccepted, const std::string& streamSessionId) {
    ResumeDecision decision;
    state.resumeAllowed = resumeAccepted;
    if (state.resumeAckSeen) return decision;
    state.resumeAckSeen = true;
    if (resumeAccepted) {
        std::string offer = "{\"type\":\"host.session.resume\",\"sessions\":[";
        // The id came from the broker's session.start unchecked; quote it so it cannot break the offer.
        if (state.heldForResume && !streamSessionId.empty()) offer += jsonQuote(streamSessionId);
        offer += "]}";
        decision.offer = std::move(offer);
    } else {
        decision.endHeldStream = state.heldForResume;
        state.heldForResume = false;
    }
    return decision;
}

void Agent::control(std::string_view text) {
    if (bridge_) {
        serviceControl(text);
    } else {
        workerControl(text);
    }
}

void Agent::serviceControl(std::string_view text) {
    // A text one client shaped that does not parse, or whose handling fails, is that message's
    // fault alone: the channel it came on carries every session of the machine.
    try {
        Json message = parseRelayedControl(text);
        dispatchControl(message, text.size());
    } catch (...) {
        droppedControls_.fetch_add(1);
    }
}

void Agent::workerControl(std::string_view text) {
    Json message = parseControlJson(text);
    dispatchControl(message, text.size());
}

void Agent::controlMessage(Json& message) { dispatchControl(message, 0); }

void Agent::dispatchControl(Json& message, std::size_t textBytes) {
    const std::string typeText = jsonString(&jsonMember(&message, "type"));
    const std::string_view type = typeText;  // a view's comparisons look at the lengths first
    // A grant's ticket is a secret: the parsed copy is wiped once the message is handled.
    struct WipeGrant {
        Json& message;
        bool grant;
        ~WipeGrant() {
            if (grant) wipeJsonStrings(&message);
        }
    } wipeGrant{message, type == "udp.grant"};
    if (type == "session.stop" && jsonString(&jsonMember(&message, "reason")) == "server_stopping" &&
        jsonMember(&message, "reason").isString()) {
        serverStoppingTick_ = platform_.tickMs();
    }

    if (type == "host.session.stop.status" ||
        (type == "session.stop" && !jsonMember(&message, "sessionStopProtocol").isNull())) {
        stopV1(message);
        return;
    }
    auto reply = [this](bool isText, std::vector<std::uint8_t> bytes) {
        OutgoingMessage m;
        m.text = isText;
        m.payload = std::move(bytes);
        enqueueOutbound(std::move(m));
    };
    // The bridge takes its session lock for these, which a stop may hold while it waits on the
    // worker: they wait their turn off this thread, and answer through `reply` as ever.
    if (type == "host.qemu-console.prepare" || type == "host.qemu-console.cancel" ||
        type == "host.qemu-console.status" || type == "host.qemu-console.renew") {
        if (!bridge_) return;
        onBridgeWork([this, copy = message, reply, refresh = type != "host.qemu-console.prepare"] {
            bridge_->qemuConsoleRequest(copy, reply);
            if (refresh) refreshCapabilities();
        });
        return;
    }
    if (type == "host.console.prepare" || type == "host.console.cancel") {
        if (bridge_) onBridgeWork([this, copy = message, reply] { bridge_->consoleRequest(copy, reply); });
        return;
    }
    if (type == "host.display.configure" || type == "host.display.cancel") {
        if (bridge_) onBridgeWork([this, copy = message, reply] { bridge_->displayRequest(copy, reply); });
        return;
    }
    if (type == "session.start") {
        stream(message);
        return;
    }
    if (type == "host.heartbeat.ack") {
        if (broker_ && broker_->recordAcknowledgement) {
            broker_->recordAcknowledgement(attempt_.load(), true, platform_.tickMs(),
                                           broker_->unixTimeMs ? broker_->unixTimeMs() : 0);
        }
        return;
    }
    if (type == "host.capabilities.ack") {
        capabilitiesAck(message);
        return;
    }
    if (type == "host.session.resumed") {
        sessionResumed(message);
        return;
    }
    if (type == "host.diagnostics.request") {
        if (diagnosticsAccepted_.load()) diagnosticsDue_ = true;
        return;
    }
    if (type == "host.diagnostics.ack") {
        if (!bridge_) return;
        const Json& accepted = jsonMember(&message, "accepted");
        const bool more = bridge_->diagnosticsAcknowledged(accepted.isBool() && std::get<bool>(accepted));
        if (more && diagnosticsAccepted_.load()) diagnosticsDue_ = true;
        return;
    }
    if (type == "host.thumbnail.request") {
        thumbnailRequest(message);
        return;
    }
    if (type == "host.update.start") {
        if (updateRunner_) updateRunner_->onStart(message);
        return;
    }
    if (type == "host.update.hello.ack" || type == "host.update.status.ack") {
        if (updateRunner_) updateRunner_->onAck(message);
        return;
    }
    if (type == "host.power.request") {
        if (powerController_) powerController_->request(message);
        return;
    }
    if (type == "stream.resize" && bridge_) {
        if (!streaming_.load()) return;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            sendQueue_.dropMediaFrames();
        }
        forwardToBridge(message);
        return;
    }
    // Every ping is answered, with or without a stream; only its id is read.
    if (type == "ping") {
        ping(message);
        return;
    }
    if (!streaming_.load()) return;
    const std::string sessionId = jsonString(&jsonMember(&message, "sessionId"));
    if (!sessionId.empty() && sessionId != streamSessionId()) return;
    streamMessage(type, message, textBytes);
}

void Agent::streamMessage(std::string_view type, Json& message, std::size_t textBytes) {
    const bool service = bridge_ != nullptr;
    if (type == "stream.tracks.ready") {
        if (streamSide_->hasTrackInput()) streamSide_->tracksReady(message);
    } else if (type == "input.reset") {
        if (service) {
            forwardToBridge(message);
        } else {
            input_->releaseAll();
        }
    } else if (type == "session.stop" || type == "session.ended") {
        stopCaretWatch();
        clearCursorWatch();
        endStream(true);
        // Shown once the bridge has stopped the stream, which it does off this thread.
        onBridgeWork([this] { status(u"서버 연결됨 · 원격 접속 대기"); });
    } else if (type == "input") {
        input(message);
    } else if (type == "stream.lossless") {
        if (!service && jsonString(&jsonMember(&message, "protocol")) == "tiles-v1") {
            const Json& on = jsonMember(&message, "on");
            setLossless(!(on.isBool() && !std::get<bool>(on)));
        }
    } else if (type == "display.scale") {
        if (service) forwardToBridge(message);
    } else if (type == "caret.watch") {
        if (service) {
            forwardToBridge(message);
        } else if (caretOptionOn.load()) {
            if (auto on = parseCaretWatchRequest(message)) {
                caretWatching_ = *on;
                caret_->setWatching(*on);
            }
        }
    } else if (type == "cursor.echo") {
        if (service) {
            forwardToBridge(message);
        } else if (cursorWatchOn.load()) {
            if (auto on = parseCursorEchoRequest(message)) requestCursorEcho(*on);
        }
    } else if (type == "cursor.compose") {
        if (service) {
            forwardToBridge(message);
        } else if (auto on = parseCursorComposeRequest(message)) {
            cursorWatch_.setCompose(*on);
        }
    } else if (type == "stream.decoder") {
        if (service) {
            forwardToBridge(message);
        } else if (auto report = parseStreamDecoderReport(message)) {
            decoderReportTick_ = platform_.tickMs();
            decoderReport_ = *report;
        }
    } else if (type == "stream.feedback") {
        if (!sink_) {
            mediaRate_.handleStreamFeedback(message);
            streamSide_->streamFeedback(message);
        }
        // The UDP road tells a stalled client from a stalled road by this.
        if (const auto leg = udpLeg())
            leg->path().lastStreamFeedbackAt = static_cast<std::uint64_t>(platform_.steadyNs() / 1000);
    } else if (type == "stream.bitrate") {
        if (!service) {
            const double bitrate = jsonNumber(&jsonMember(&message, "bitrate"), -1);
            if (bitrate >= 500000 && bitrate <= 100000000 && std::floor(bitrate) == bitrate) {
                requestedBitrate_ = static_cast<std::int32_t>(bitrate);
            }
        }
    } else if (type == "stream.keyframe") {
        if (service) {
            bridge_->requestKeyframe();
        } else {
            keyframeRequested_ = true;
        }
    } else if (type == "stream.recover") {
        if (!service) {
            const double pts = jsonNumber(&jsonMember(&message, "pts"), -1);
            if (pts >= 0 && pts < 9007199254740991.0 && std::floor(pts) == pts) {
                noteRecoverPts(static_cast<std::uint64_t>(pts));
            }
        }
    } else if (type == "udp.grant") {
        if (service) udpGrant(message, textBytes);
    } else if (type == "udp.key") {
        if (service) udpKey(message);
    }
}

void Agent::input(Json& message) {
    if (bridge_) {
        timing_.stampInputLatencySample(message, static_cast<std::uint64_t>(monotonicMicroseconds()));
        forwardToBridge(message);
        return;
    }
    if (streamSide_->hasTrackInput()) {
        // Tracks mode has its own checks and neither pointer samples nor latency reports.
        streamSide_->injectTrackInput(message, [this](const Json& event) {
            const bool injected = input_->inject(event);
            if (injected) inputWake_.set();
            return injected;
        });
        return;
    }
    const std::string event = jsonString(&jsonMember(&message, "event"));
    bool injected = false;
    if (event == "text") {
        injected = textInputOn.load() && input_->injectText(message);
    } else if (event == "touch") {
        injected = touchInputOn.load() && input_->injectTouch(message);
    } else if (event == "moveRelative") {
        injected = relativeMouseOn.load() && input_->inject(message);
    } else {
        injected = input_->inject(message);
    }
    if (injected) {
        inputWake_.set();
        if (event != "text") notePointerSample(message);
    }
    const bool candidate = isLatencyCandidate(message, cursorProtocolOn.load(), input_->hasHeldButtons());
    if (auto text = timing_.workerInputLatencyMessage(message, injected,
                                                      static_cast<std::uint64_t>(monotonicMicroseconds()), candidate)) {
        sendText(*text);
    }
}

void Agent::ping(const Json& message) {
    const std::string id = jsonString(&jsonMember(&message, "id"));
    if (id.size() > kPingIdMaxBytes) return;
    if (isLosslessOnPingId(id)) {
        setLossless(true);
    } else if (isLosslessOffPingId(id)) {
        setLossless(false);
    }
    sendText("{\"type\":\"pong\",\"id\":" + jsonQuote(id) + "}");
}

void Agent::capabilitiesAck(const Json& message) {
    const Json& acceptedMember = jsonMember(&message, "accepted");
    const bool accepted = acceptedMember.isBool() && std::get<bool>(acceptedMember);
    auto is = [&](const char* key, const char* value) {
        const Json& m = jsonMember(&message, key);
        return accepted && m.isString() && std::get<std::string>(m) == value;
    };
    const bool newDiagnostics = is("diagnosticsProtocol", "host-diagnostics-v1");
    const bool old = diagnosticsAccepted_.exchange(newDiagnostics);
    if (!newDiagnostics) {
        diagnosticsDue_ = false;
    } else if (!old) {
        diagnosticsDue_ = true;
    }
    closingAccepted_ = is("closingProtocol", "host-closing-v1");
    resourcesV2_ = is("resourcesProtocol", "host-resources-v2");
    if (broker_ && broker_->recordAcknowledgement) {
        if (accepted) {
            broker_->recordAcknowledgement(attempt_.load(), false, platform_.tickMs(),
                                           broker_->unixTimeMs ? broker_->unixTimeMs() : 0);
        } else {
            closeChannel("protocol_rejected", 0, 0);
        }
    }
    if (bridge_) {
        const bool resumeAccepted = is("hostResumeProtocol", "host-resume-v1");
        ResumeDecision decision;
        {
            std::lock_guard<std::mutex> lock(resumeMutex_);
            ResumeState state{heldForResume_, resumeAllowed_, resumeAckSeen_};
            decision = decideSessionResume(state, resumeAccepted, streamSessionId());
            heldForResume_ = state.heldForResume;
            resumeAllowed_ = state.resumeAllowed;
            resumeAckSeen_ = state.resumeAckSeen;
        }
        if (decision.offer) sendText(*decision.offer);
        if (decision.endHeldStream) endStream(true);
    }
    if (broker_ && broker_->updateRoute) {
        const Json& route = jsonMember(&message, "hostRoute");
        const bool changed = broker_->updateRoute(route.isString() ? std::get<std::string>(route) : std::string());
        if (changed && !pinnedRouteApplied_.load() && !streaming_.load() &&
            !broker_->routeToApply(platform_.tickMs()).empty()) {
            closeChannel("transport_closed", 0, 0);
        }
    }
}

void Agent::sessionResumed(const Json& message) {
    const std::string sessionId = jsonString(&jsonMember(&message, "sessionId"));
    bool cleared = false;
    {
        std::lock_guard<std::mutex> lock(resumeMutex_);
        if (heldForResume_ && !sessionId.empty() && sessionId == streamSessionId()) {
            heldForResume_ = false;
            cleared = true;
        }
    }
    if (!cleared) return;
    releaseOwedAnswers();
    if (bridge_) bridge_->requestKeyframe();
}

void Agent::stopV1(const Json& message) {
    const SessionStopRequest request = parseSessionStopRequest(message);
    if (!request.valid || !bridge_) return;
    // The stop waits for the worker's report, the relays and the drives, and its status for
    // the bridge's session lock that a stop holds: both run off this thread, each answered when
    // it ends (a bridge that fails still answers, with nothing stopped), and the answer waits
    // for the next connection when the channel is down by then.
    if (!request.isStatus) {
        if (!streaming_.load() || request.sessionId != streamSessionId()) return;
        {
            std::lock_guard<std::mutex> lock(sessionMutex_);
            pendingStopRequest_ = request;
        }
        onBridgeWork([this, request] { answerStop(request, [&] { return bridge_->stopForRequest(request); }); });
        endStream(false);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        if (!pendingStopRequest_ || pendingStopRequest_->sessionId != request.sessionId ||
            pendingStopRequest_->stopRequestId != request.stopRequestId) {
            return;
        }
    }
    onBridgeWork([this, request] { answerStop(request, [&] { return bridge_->stopStatus(request); }); });
}

}  // namespace host
