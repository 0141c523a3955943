#include "broker/channel/agent.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <exception>
#include <stdexcept>

#include "foundation/time/clocks.h"
#include "foundation/events/event_log.h"
#include "foundation/events/stream_observation.h"
#include "foundation/diagnostics/startup_timeline.h"
#include "stream/session/session_start_rules.h"
#include "stream/session/stream_end.h"
#include "foundation/platform/thread_start.h"
#include "transport/close_ends_calls.h"

namespace host {

namespace {

constexpr std::int64_t kKeyframeRequestSpacingNs = 500000000;
constexpr std::int64_t kCloseEventSpacingNs = 10000000000;
constexpr std::int64_t kSkipReportSpacingNs = 30000000000;
constexpr std::int64_t kClosingWaitMs = 300;
constexpr std::int64_t kCaretStopTimeoutMs = 1500;

bool textIs(const Json& message, std::string_view key, std::string_view value) {
    const Json& member = jsonMember(&message, key);
    return member.isString() && std::get<std::string>(member) == value;
}

// The stream's capture area {captureLeft, captureTop, + captureWidth, + captureHeight}, when the
// start command carries one.
std::optional<InputRect> captureAreaOf(const Json& m) {
    double x = 0, y = 0, w = 0, h = 0;
    auto read = [&](const char* key, double& out, double minimum) {
        const Json& v = jsonMember(&m, key);
        if (!v.isNumber() || !isWholeNumberInRange(std::get<double>(v), minimum, 2147483647.0)) return false;
        out = std::get<double>(v);
        return true;
    };
    if (!read("captureLeft", x, -2147483648.0) || !read("captureTop", y, -2147483648.0) || !read("captureWidth", w, 1) ||
        !read("captureHeight", h, 1) || x + w > 2147483647.0 || y + h > 2147483647.0) {
        return std::nullopt;
    }
    return InputRect{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(x + w),
                     static_cast<std::int32_t>(y + h)};
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

void wipe(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

}  // namespace

std::uint32_t closeReasonNumber(const std::string& reason) {
    if (reason == "transport_closed") return 1;
    if (reason == "send_failed") return 2;
    if (reason == "heartbeat_timeout") return 3;
    if (reason == "protocol_rejected") return 4;
    if (reason == "send_queue_stalled") return 5;
    if (reason == "service_stopping") return 6;
    return 0;
}

void CursorWatch::configure(bool isActive, const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!isActive || id != sessionId) compose = false;
    active = isActive;
    sessionId = isActive ? id : std::string();
}

bool CursorWatch::setCompose(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!active) return false;
    compose = on;
    return true;
}

Agent::Agent(StatusObserver status, AgentBridge* bridge, OutputSink sink, AgentBrokerLinks* broker,
             AgentPlatform platform)
    : platform_(withCloseEndingCalls(std::move(platform))),
      status_(std::move(status)),
      bridge_(bridge),
      sink_(std::move(sink)),
      broker_(broker),
      streamSide_(std::make_shared<StreamSide>()),
      input_(std::make_shared<RemoteInput>()),
      caret_(std::make_unique<CaretTracker>([this](const std::string& text) { sendText(text); }, kCaretStopTimeoutMs,
                                            platform_.caret.nowNs ? platform_.caret : platformCaretWatch())),
      mediaRate_(platform_.steadyNs),
      bridgeWork_([this] { droppedControls_.fetch_add(1); }) {
    std::uint32_t seed = static_cast<std::uint32_t>(platform_.random() % 2147483647u);
    backoffRandom_ = seed == 0 ? 1 : seed;
}

Agent::~Agent() {
    stop();
    std::lock_guard<std::mutex> lock(credentialsMutex_);
    wipe(credentials_.token);
}

void Agent::setStreamSide(std::shared_ptr<StreamSide> side) {
    streamSide_ = side ? std::move(side) : std::make_shared<StreamSide>();
}

void Agent::setRemoteInput(std::shared_ptr<RemoteInput> input) {
    input_ = input ? std::move(input) : std::make_shared<RemoteInput>();
}

void Agent::status(const std::u16string& text) {
    if (status_) status_(text);
}

std::string Agent::streamSessionId() const {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return streamSessionId_;
}

std::optional<SessionStopRequest> Agent::pendingStopRequest() const {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return pendingStopRequest_;
}

bool Agent::heldForResume() {
    std::lock_guard<std::mutex> lock(resumeMutex_);
    return heldForResume_;
}

std::size_t Agent::owedAnswerCount() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return owedAnswers_.size();
}

std::size_t Agent::owedBrokerAnswerCount() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return owedBrokerAnswers_.size();
}

bool Agent::keepBrokerAnswerLocked(const OutgoingMessage& message) {
    if (!bridge_ || !message.text || message.capabilitiesMarker) return false;
    const std::string_view text(reinterpret_cast<const char*>(message.payload.data()), message.payload.size());
    std::optional<std::string> key = owedBrokerAnswerKey(text);
    if (!key) return false;
    owedBrokerAnswers_.keep(std::move(*key), message);
    return true;
}

void Agent::onBridgeWork(std::function<void()> job) {
    if (!bridge_) {
        job();
        return;
    }
    bridgeWork_.post(std::move(job));
}

void Agent::forwardToBridge(const Json& message) {
    // Behind a start or a stop still under way a control waits its turn, so that it reaches the
    // session it was meant for; otherwise it goes at once, as input must.
    if (!bridgeWork_.idle()) {
        if (!bridgeWork_.post([this, copy = message] { bridge_->forwardToWorker(copy); }, true))
            droppedControls_.fetch_add(1);
        return;
    }
    bridge_->forwardToWorker(message);
}

void Agent::answerStop(const SessionStopRequest& request, const std::function<SessionStopResult()>& ask) {
    // A bridge that fails still answers, with nothing stopped.
    SessionStopResult result;
    try {
        result = ask();
    } catch (...) {
        result = {};
    }
    sendText(hostSessionStoppedJson(request, result));
    refreshCapabilities();
}

bool Agent::keepOwedAnswerLocked(OutgoingMessage& message, bool connected) {
    if (!bridge_ || !message.text || message.capabilitiesMarker || !streaming_.load()) return false;
    const std::string_view text(reinterpret_cast<const char*>(message.payload.data()), message.payload.size());
    std::optional<std::string> key = owedAnswerKey(text);
    if (!key) return false;
    // A ping on a connection whose stream the broker has not yet taken back is the broker's own,
    // not the client's: its answer leaves at once.
    if (connected && key->rfind("pong:", 0) == 0) return false;
    answersHeld_ = true;
    owedAnswers_.keep(std::move(*key), std::move(message));
    return true;
}

void Agent::releaseOwedAnswers() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (queueClosed_) return;
        answersHeld_ = false;
        const std::int64_t now = platform_.steadyNs();
        for (OutgoingMessage& m : owedAnswers_.take()) {
            // Their wait so far was the outage's, not the queue's.
            m.enqueuedAt = now;
            sendQueue_.push(std::move(m), kMediaQueueLimitFixed);
        }
    }
    queueReady_.notify_all();
}

std::size_t Agent::queuedMessages() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return sendQueue_.size();
}

ChannelHandle Agent::currentSocket() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    return socket_;
}

ChannelHandle Agent::exchangeSocket(ChannelHandle next) {
    std::lock_guard<std::mutex> lock(socketMutex_);
    std::swap(socket_, next);
    return next;
}

void Agent::start(AgentCredentials credentials) {
    stop();
    {
        std::lock_guard<std::mutex> lock(credentialsMutex_);
        wipe(credentials_.token);
        credentials_ = std::move(credentials);
    }
    {
        // What was owed to the last registration's broker is not this one's.
        std::lock_guard<std::mutex> lock(queueMutex_);
        owedBrokerAnswers_.clear();
    }
    if (updateRunner_) updateRunner_->stop();
    updateRunner_.reset();
    if (updateEnvironmentFactory) {
        updateRunner_ = makeHostUpdateRunner(updateEnvironmentFactory(credentials_.origin),
                                             [this](std::string text) { sendText(text); });
    }
    powerController_.reset();
    if (powerControllerFactory) powerController_ = powerControllerFactory([this](std::string text) { sendText(text); });
    stopped_ = false;
    channelThread_ = startThread(ThreadRole::channel, [this] { channelThreadBody(); });
}

void Agent::stop() {
    if (closingAccepted_.load() && currentSocket()) sendClosing("service_stopping", true);
    stopCaretWatch();
    clearCursorWatch();
    stopped_ = true;
    if (broker_ && broker_->markStopped) broker_->markStopped();
    streamIdle_ = true;
    input_->releaseAll();
    closeChannel("transport_closed", 0, 0);
    if (channelThread_.joinable()) channelThread_.join();
    joinDiagnosticsThread();
    // The job asks the bridge, which may go once the agent has stopped.
    thumbnailRunner_.join();
    endStream(true);
    // The bridge goes after the agent: what was handed to it ends first, the stream's end last.
    bridgeWork_.finish();
    if (updateRunner_) updateRunner_->stop();
    for (int round = 0; round < 10; ++round) {
        {
            std::lock_guard<std::mutex> lock(input_->inputLock);
            const RemoteInputHeld held = input_->heldState();
            if (held.keys == 0 && held.buttons == 0 && !held.pending) return;
            if (held.stillHeld) input_->releaseKeysAndButtons();
        }
        platform_.sleepMs(10);
    }
}

void Agent::sendText(const std::string& text) {
    OutgoingMessage message;
    message.text = true;
    message.payload = bytesOf(text);
    enqueueOutbound(std::move(message));
}

void Agent::refreshCapabilities() {
    if (!bridge_) return;
    OutgoingMessage message;
    message.text = true;
    message.capabilitiesMarker = true;
    enqueueOutbound(std::move(message));
}

bool Agent::prepareOutbound(OutgoingMessage& message, bool& adaptive) {
    auto& p = message.payload;
    if (!bridge_ && !message.text && p.size() > 11 && p[0] >= 1 && p[0] <= 3) {
        const std::uint16_t epoch = streamEpoch_.load();
        p[2] = static_cast<std::uint8_t>(epoch & 0xFF);
        p[3] = static_cast<std::uint8_t>(epoch >> 8);
    }
    if (sink_) {
        sink_(message.text, std::move(p));
        return false;
    }
    if (message.text && !message.capabilitiesMarker && bridge_ && !rewriteServiceText(p)) return false;
    adaptive = mediaRate_.engaged();
    if (bridge_ && adaptive && !message.capabilitiesMarker) {
        mediaRate_.onOutbound(message.text, p);
        if (message.text) appendDeliveryStats(p);
    }
    bool recovery = false;
    if (!message.text && p.size() >= 2 && p[0] == 1 && (p[1] & 2)) {
        // The recovery marker is for the UDP offer only; no road carries it.
        p[1] &= static_cast<std::uint8_t>(~2);
        recovery = true;
    }
    // A media frame takes the UDP road while it is active; texts may gain its counters.
    if (const std::shared_ptr<UdpProbeLeg> leg = udpLeg()) {
        if (leg->path().offer(message.text, p, recovery)) {
            leg->wake();
            return false;
        }
    }
    return true;
}

void Agent::enqueueOutbound(OutgoingMessage message) {
    bool adaptive = false;
    if (!prepareOutbound(message, adaptive)) return;

    const std::int64_t now = platform_.steadyNs();
    message.enqueuedAt = now;
    QueuePushResult result;
    QueueBacklog backlog;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // While the channel is down, or the broker has not yet taken the held stream back, the
        // stream's answers wait for the resume; everything else offered while down goes.
        if ((queueClosed_ || answersHeld_) && keepOwedAnswerLocked(message, !queueClosed_)) return;
        if (queueClosed_) {
            keepBrokerAnswerLocked(message);
            return;
        }
        result = sendQueue_.push(std::move(message), adaptive ? kMediaQueueLimitAdaptive : kMediaQueueLimitFixed);
        if (result.accepted) backlog = sendQueue_.backlog(now);
    }
    if (result.stalled) {
        status(u"서버 전송이 멈췄습니다 · 연결을 다시 설정합니다.");
        closeChannel("send_queue_stalled", 0, 0);
        return;
    }
    if (result.videoDropped || result.otherDropped) reportVideoSkip(result);
    if (result.audioDropped) audioSendStats_.addDropped(result.audioDropped);
    if (result.skippingVideo) {
        bool request = false;
        {
            std::lock_guard<std::mutex> lock(streamEventMutex_);
            if (lastKeyframeRequestAt_ == 0 || now - lastKeyframeRequestAt_ >= kKeyframeRequestSpacingNs) {
                lastKeyframeRequestAt_ = now;
                request = true;
            }
        }
        if (request && bridge_) bridge_->requestKeyframe();
    }
    if (result.accepted) {
        queueReady_.notify_one();
        if (adaptive) mediaRate_.noteChannelBacklog(backlog.ageUs, backlog.bytes, backlog.count);
    }
}

void Agent::noteFirstStreaming(const std::string& capabilities) {
    StartupTimeline* timeline = platform_.startupTimeline;
    if (timeline == nullptr || !platform_.startupTickMs || timeline->elapsed(StartupTimeline::readyMs) != -1) return;
    try {
        const Json parsed = parseControlJson(capabilities);
        const Json& streaming = jsonMember(&parsed, "streaming");
        if (!streaming.isBool() || !std::get<bool>(streaming)) return;
    } catch (const std::exception&) {
        return;
    }
    timeline->mark(StartupTimeline::readyMs, platform_.startupTickMs());
}

void Agent::reportVideoSkip(const QueuePushResult& result) {
    bool noticeShown = false;
    std::optional<AgentEvent> event;
    {
        std::lock_guard<std::mutex> lock(streamEventMutex_);
        skippedVideo_ += result.videoDropped;
        skippedOther_ += result.otherDropped;
        noticeShown = skipNoticeShown_;
        skipNoticeShown_ = true;
        const std::int64_t now = platform_.steadyNs();
        if (skipReportedAt_ == 0 || now - skipReportedAt_ >= kSkipReportSpacingNs) {
            skipReportedAt_ = now;
            AgentEvent e;
            e.action = 240;
            e.stage = skippedVideo_ > 0 ? 1 : 2;
            e.dropped = std::min<std::uint64_t>(skippedVideo_ + skippedOther_, 4294967295u);
            skippedVideo_ = 0;
            skippedOther_ = 0;
            event = e;
        }
    }
    if (!noticeShown) status(u"서버 전송이 밀려 영상 프레임을 건너뜁니다.");
    if (event && platform_.hostAction) platform_.hostAction(*event);
}

void Agent::closeChannel(const std::string& reason, std::uint32_t windowsError, std::uint32_t closeCode) {
    if (broker_ && broker_->recordFailure && !stopped_.load()) {
        broker_->recordFailure(attempt_.load(), reason == "send_queue_stalled" ? "send_failed" : reason);
    }
    // The queue closes before the socket: closing the socket lets the next connection open,
    // whose queue a late close here would otherwise shut with its sender still running. The
    // mark of the notice goes with the socket, to the one caller that closes it: taken apart,
    // a stop's mark and the channel thread's socket made a close at once after the notice.
    bool closingQueued = false;
    ChannelHandle socket;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queueClosed_ = true;
        // A running stream may be held for a resume (the loss handling decides, and ends the
        // stream otherwise): the answers still queued for its client are kept.
        const bool holding = bridge_ && streaming_.load();
        if (holding) answersHeld_ = true;
        for (const OutgoingMessage& queued : sendQueue_.messages()) {
            if (!bridge_ || !queued.text || queued.capabilitiesMarker) continue;
            // The broker's own answers are owed to the next connection whatever becomes of the
            // stream.
            if (keepBrokerAnswerLocked(queued) || !holding) continue;
            OutgoingMessage copy = queued;
            keepOwedAnswerLocked(copy, false);
        }
        sendQueue_.clear();
        socket = exchangeSocket(nullptr);
        if (socket) closingQueued = std::exchange(closingQueued_, false);
    }
    queueReady_.notify_all();
    if (socket) {
        // Closed with the broker's unread bytes, the connection would end in a reset that can
        // cost the broker the notice it had not read yet.
        if (closingQueued && platform_.channel.drainAndClose) {
            platform_.channel.drainAndClose(socket);
        } else {
            platform_.channel.closeHandle(socket);
        }
        if (broker_ && !stopped_.load()) logClose(reason, windowsError, closeCode);
    }
}

void Agent::logClose(const std::string& reason, std::uint32_t windowsError, std::uint32_t closeCode) {
    {
        std::lock_guard<std::mutex> lock(streamEventMutex_);
        const std::int64_t now = platform_.steadyNs();
        if (lastCloseEventAt_ != 0 && now - lastCloseEventAt_ < kCloseEventSpacingNs) return;
        lastCloseEventAt_ = now;
    }
    AgentEvent e;
    e.action = 241;
    e.stage = closeReasonNumber(reason);
    e.error = windowsError;
    if (closeCode >= 1000 && closeCode <= 4999) e.cause = closeCode;
    e.ok = false;
    if (platform_.hostAction) platform_.hostAction(e);
}

void Agent::sendClosing(const std::string& reason, bool wait) {
    OutgoingMessage message;
    message.text = true;
    message.payload = bytesOf("{\"type\":\"host.closing\",\"reason\":" + jsonQuote(reason) + "}");
    std::unique_lock<std::mutex> lock(queueMutex_);
    if (queueClosed_) return;
    sendQueue_.dropMediaFrames();
    if (!sendQueue_.push(std::move(message), kMediaQueueLimitFixed).accepted) return;
    closingQueued_ = true;
    queueReady_.notify_all();
    if (!wait) return;
    queueReady_.wait_for(lock, std::chrono::milliseconds(kClosingWaitMs),
                         [this] { return queueClosed_ || (sendQueue_.empty() && !sendInFlight_); });
}

void Agent::onTransportLost(const std::string& reason) {
    const std::uint64_t tick = platform_.tickMs();
    const bool active = streaming_.load() && !streamSessionId().empty();
    {
        std::lock_guard<std::mutex> lock(resumeMutex_);
        if (heldForResume_) return;
        const bool transient = reason == "transport_closed" || reason == "network_unavailable" ||
                               reason == "tls_failed" || reason == "server_unavailable";
        if (active && resumeAllowed_ && transient) {
            heldForResume_ = true;
            heldSinceTick_ = tick;
            return;
        }
    }
    endStream(true);
}

// ---- Stream side bookkeeping ----

void Agent::stream(const Json& sessionStart) {
    if (!streamSide_->available()) return;
    // Any stream of this agent ends before the new start is even read.
    endStream(true);
    const std::string sessionId = jsonString(&jsonMember(&sessionStart, "sessionId"));
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        streamSessionId_ = sessionId;
    }
    // The causes the service logs with its refusal: 1 the session id, 2 the epoch.
    std::uint64_t refused = 0;
    std::uint16_t epoch = 0;
    try {
        epoch = parseStreamEpoch(sessionStart);
    } catch (const std::runtime_error&) {
        if (!bridge_) throw;
        refused = 2;
    }
    if (!refused && !isPairedSessionId(sessionId)) {
        if (!bridge_) throw std::runtime_error("Invalid paired session id");
        refused = 1;
    }
    if (refused) {
        // The client waits for an answer to its start, whatever was wrong with it.
        constexpr std::string_view kReason = "virtual_display_required";
        AgentEvent e;
        e.action = 200;
        e.stage = 50;
        e.error = streamUnavailableReasonCode(kReason);
        e.cause = refused;
        e.ok = false;
        if (platform_.hostAction) platform_.hostAction(e);
        // An id that is no session id is echoed only within a small bound, so that the answer
        // stays within what the broker takes.
        sendText("{\"type\":\"stream.unavailable\"" + echoedJsonMember("sessionId", Json(sessionId)) +
                 ",\"reason\":\"" + std::string(kReason) + "\"}");
        return;
    }
    streamEpoch_ = epoch;
    configureStreamObserver(observer_, sessionStart);
    if (sink_) {
        // A restarted stream of another session starts without the old session's requests.
        keyframeRequested_ = false;
        recoverPts_ = 0;
        decoderReport_ = 0;
        if (bitrateSessionId_ != sessionId) {
            bitrateSessionId_ = sessionId;
            requestedBitrate_ = 0;
        }
    }
    applySessionInputOptions(sessionStart);
    if (!sink_) {
        mediaRate_.activate(sessionStart, [bridge = bridge_](const std::string&, std::int32_t bitrate) {
            if (bridge && bitrate > 0) bridge->setPendingBitrate(static_cast<std::uint32_t>(bitrate));
        });
    }
    onBridgeWork([side = streamSide_, start = sessionStart] { side->start(start); });
    streaming_ = true;
    streamIdle_ = false;
    if (sink_) stopped_ = false;
}

void Agent::endStream(bool stopBridgeStream) {
    (void)stopBridgeStream;  // the bridge stops its session's stream through the stream side
    {
        std::lock_guard<std::mutex> lock(resumeMutex_);
        heldForResume_ = false;
    }
    std::shared_ptr<UdpProbeLeg> leg;
    {
        std::lock_guard<std::mutex> lock(udpLegMutex_);
        leg = std::move(udpLeg_);
    }
    if (leg) leg->close();
    streaming_ = false;
    {
        // Whatever the ended stream still owed its client has no stream to reach.
        std::lock_guard<std::mutex> lock(queueMutex_);
        answersHeld_ = false;
        owedAnswers_.clear();
    }
    // The bridge's stop waits for the worker, the relays and the drives: off the channel's thread.
    onBridgeWork([side = streamSide_] { side->end(); });
    streamIdle_ = true;
    input_->releaseAll();
    mediaRate_.disengage();
    // The next stream counts its own audio sending.
    (void)audioSendStatsJson(audioSendStats_);
    resetStreamObserver(observer_);
    keyframeRequested_ = false;
    recoverPts_ = 0;
    std::string endedSession;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        endedSession.swap(streamSessionId_);
    }
    // The stream's observation window closes with a final snapshot.
    if (operationalLogEnabled.load() && !endedSession.empty())
        streamObservationLog().endSession(endedSession, platform_.tickMs());
    std::lock_guard<std::mutex> lock(streamEventMutex_);
    skipNoticeShown_ = false;
    skippedVideo_ = 0;
    skippedOther_ = 0;
}

bool Agent::rewriteServiceText(std::vector<std::uint8_t>& payload) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (text.find("\"worker.input.latency\"") == std::string_view::npos &&
        text.find("\"input.frame\"") == std::string_view::npos && text.find("\"stream.stats\"") == std::string_view::npos) {
        return true;
    }
    Json message;
    try {
        message = parseControlJson(text);
    } catch (...) {
        return true;
    }
    const std::string type = jsonString(&jsonMember(&message, "type"));
    const auto now = static_cast<std::uint64_t>(monotonicMicroseconds());
    if (type == "worker.input.latency") {
        // The worker's report never reaches the client; its acknowledgement may.
        const std::optional<std::string> ack = timing_.inputAckFromLatency(message, now);
        if (!ack) return false;
        payload = bytesOf(*ack);
        return true;
    }
    if (type == "input.frame") {
        const std::optional<std::string> annotated = timing_.annotateInputFrame(message, now);
        timing_.noteFrameOutput(message, now);
        if (!annotated) return false;
        payload = bytesOf(*annotated);
        return true;
    }
    if (type == "stream.stats" && !payload.empty() && payload.back() == '}') {
        // Audio that the UDP road carried is counted with the host channel's.
        if (const std::shared_ptr<UdpProbeLeg> leg = udpLeg()) {
            if (const std::uint64_t sent = leg->path().audioSent.exchange(0)) audioSendStats_.addSent(sent);
            if (const std::uint64_t dropped = leg->path().audioDropped.exchange(0)) audioSendStats_.addDropped(dropped);
        }
        const std::string fragment = timing_.statsFragment(now) + audioSendStatsJson(audioSendStats_);
        if (!fragment.empty()) payload.insert(payload.end() - 1, fragment.begin(), fragment.end());
    }
    return true;
}

void Agent::setLossless(bool on) {
    if (bridge_) {
        forwardToBridge(parseControlJson(
            on ? "{\"type\":\"stream.lossless\",\"protocol\":\"tiles-v1\"}"
               : "{\"type\":\"stream.lossless\",\"protocol\":\"tiles-v1\",\"on\":false}"));
        return;
    }
    streamSide_->setLossless(on);
}

void Agent::applySessionInputOptions(const Json& m) {
    const bool stream = textIs(m, "type", "session.start") && textIs(m, "mode", "stream") &&
                        jsonString(&jsonMember(&m, "mediaProtocol")).empty();
    relativeMouseOn = stream && textIs(m, "relativeMouseProtocol", "relative-mouse-v1");
    textInputOn = stream && textIs(m, "textInputProtocol", "text-input-v1");
    touchInputOn = stream && textIs(m, "touchInputProtocol", "touch-input-v1");
    cursorProtocolOn = sessionStartUsesCursor(m);
    timing_.negotiate(m);
    configureCursorWatch(m);
    configureCaretWatch(m);
}

void Agent::configureCaretWatch(const Json& m) {
    const bool on = textIs(m, "type", "session.start") && textIs(m, "mode", "stream") &&
                    jsonString(&jsonMember(&m, "mediaProtocol")).empty() && textIs(m, "caretProtocol", "caret-v1");
    caretOptionOn = on;
    const std::optional<InputRect> capture = captureAreaOf(m);
    if (!sink_) {
        // The service only forwards its worker's caret reports.
        if (capture) setCaptureArea(*capture);
        return;
    }
    const std::string sessionId = jsonString(&jsonMember(&m, "sessionId"));
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        changed = caretSessionId_ != sessionId;
        caretSessionId_ = on ? sessionId : std::string();
    }
    if (!on || changed) {
        caret_->setWatching(false);
        caretWatching_ = false;
    }
    if (capture) setCaptureArea(*capture);
    if (on && caretWatching_.load()) caret_->setWatching(true);
}

void Agent::configureCursorWatch(const Json& m) {
    const bool on = sessionStartUsesCursorEcho(m);
    const bool was = cursorWatchOn.exchange(on);
    const std::string sessionId = jsonString(&jsonMember(&m, "sessionId"));
    if (sink_) {
        bool changed = false;
        {
            std::lock_guard<std::mutex> lock(sessionMutex_);
            changed = cursorEchoSessionId_ != sessionId;
            cursorEchoSessionId_ = sessionId;
        }
        // A watch of another session, or none, must not keep echoing the old session's cursor.
        if (!on || !was || changed) {
            cursorEchoRequested_ = 0;
            cursorWake_.set();
        }
    }
    cursorWatch_.configure(sessionStartUsesCursorCompose(m) || sessionStartUsesTrackCursorCompose(m), sessionId);
}

void Agent::setCaptureArea(const InputRect& capture) {
    input_->setInputRegion(capture);
    setCursorRegion(capture);
    caret_->setTarget(streamSessionId(), capture);
}

void Agent::setInputRegion(const InputRect& region) { input_->setInputRegion(region); }

void Agent::setCursorRegion(const InputRect& region) {
    std::lock_guard<std::mutex> lock(pointerMutex_);
    cursorRegion_ = region;
}

PointerInputRecord Agent::pointerSample() const {
    std::lock_guard<std::mutex> lock(pointerMutex_);
    return pointer_;
}

void Agent::notePointerSample(const Json& event) {
    if (!cursorProtocolOn.load()) return;
    const std::string kind = jsonString(&jsonMember(&event, "event"));
    if (kind != "move" && kind != "button" && kind != "wheel") return;
    const Json& xm = jsonMember(&event, "x");
    const Json& ym = jsonMember(&event, "y");
    if (!xm.isNumber() || !ym.isNumber()) return;
    const double x = std::get<double>(xm);
    const double y = std::get<double>(ym);
    if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || x > 1 || y < 0 || y > 1) return;
    std::lock_guard<std::mutex> lock(pointerMutex_);
    const InputRect& r = cursorRegion_;
    if (r.width() < 2 || r.height() < 2) return;
    pointer_.valid = true;
    pointer_.x = static_cast<std::int32_t>(std::round(r.left + static_cast<double>(r.width() - 1) * x));
    pointer_.y = static_cast<std::int32_t>(std::round(r.top + static_cast<double>(r.height() - 1) * y));
    pointer_.timeUs = static_cast<std::uint64_t>(monotonicMicroseconds());
    pointer_.serial += 1;
}

void Agent::stopCaretWatch() {
    caret_->setWatching(false);
    caretWatching_ = false;
    std::lock_guard<std::mutex> lock(sessionMutex_);
    caretSessionId_.clear();
}

void Agent::clearCursorWatch() {
    cursorEchoRequested_ = 0;
    cursorWake_.set();
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        cursorEchoSessionId_.clear();
    }
    // The negotiated compose flag stays; only the switch and its session go.
    std::lock_guard<std::mutex> lock(cursorWatch_.mutex);
    cursorWatch_.compose = false;
    cursorWatch_.sessionId.clear();
}

void Agent::requestCursorEcho(bool on) {
    if (!on) {
        cursorEchoRequested_ = 0;
    } else {
        std::uint32_t next = cursorEchoCounter_.fetch_add(1) + 1;
        if (next == 0) next = cursorEchoCounter_.fetch_add(1) + 1;
        cursorEchoRequested_ = next;
    }
    cursorWake_.set();
}

void Agent::noteRecoverPts(std::uint64_t pts) {
    const std::uint64_t wanted = pts + 1;
    std::uint64_t current = recoverPts_.load();
    while ((current == 0 || wanted < current) && !recoverPts_.compare_exchange_weak(current, wanted)) {
    }
}


}  // namespace host
