// The host channel thread (connect, upgrade, announce, receive, clean up, back off, repeat) and
// the sender thread of each connection (queued messages, heartbeats, broker silence).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "broker/channel/agent.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/time/clocks.h"
#include "foundation/text/text.h"
#include "foundation/platform/windows_error.h"
#include "foundation/diagnostics/startup_timeline.h"
#include "foundation/platform/product_version.h"
#include "foundation/platform/thread_start.h"

namespace host {

namespace {

constexpr std::size_t kReadBytes = 16384;
constexpr std::size_t kControlMessageMaxBytes = 65536;
constexpr std::uint32_t kNormalReconnectMs = 2000;
constexpr std::uint32_t kFastRetryUnits[6] = {250, 500, 1000, 1000, 1000, 1000};
constexpr std::uint64_t kServerStoppingNoticeMs = 5000;
constexpr std::uint64_t kFastRetryRearmMs = 15000;
constexpr std::uint32_t kWaitSliceMs = 100;
constexpr std::uint64_t kResumeHoldMs = 59999;

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kSampleDue = 1750 * kMs;
constexpr std::int64_t kSampleInterval = 2000 * kMs;
constexpr std::int64_t kHeartbeatDue = 9750 * kMs;
constexpr std::int64_t kHeartbeatInterval = 10000 * kMs;
constexpr std::int64_t kEarlyHeartbeatGap = 3000 * kMs;
constexpr double kResourceChangePoints = 5.0;

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

double memoryPercent(const ResourceSample& s) {
    return s.memoryTotalBytes == 0 ? 0.0 : static_cast<double>(s.memoryUsedBytes) * 100.0 / s.memoryTotalBytes;
}

}  // namespace

std::uint32_t nextBackoffRandom(std::uint32_t state) {
    const std::uint64_t p = static_cast<std::uint64_t>(state) * 48271u;
    std::uint64_t s = (p >> 31) + (p & 0x7FFFFFFFu);
    if (s >= 2147483647u) s -= 2147483647u;
    return static_cast<std::uint32_t>(s);
}

std::uint32_t fastRetryDelayMs(std::uint32_t unit, std::uint32_t s) {
    return 4 * unit / 5 + (s % 1001) * (2 * unit / 5) / 1000;
}

std::string heartbeatJson(const std::string& capabilities, const std::optional<ResourceSample>& sample,
                          bool withUptime) {
    std::string text = "{\"type\":\"host.heartbeat\",\"version\":\"" + std::string(kProductVersion) + "\",\"capabilities\":";
    text += capabilities.empty() ? "{}" : capabilities;
    if (sample) text += ",\"resources\":" + resourceSampleJson(*sample, withUptime);
    text += "}";
    return text;
}

void Agent::releaseHeldInputAgain() {
    std::lock_guard<std::mutex> lock(input_->inputLock);
    if (input_->heldState().stillHeld) input_->releaseKeysAndButtons();
}

void Agent::channelThreadBody() {
    for (;;) {
        if (stopped_.load()) {
            status(u"연결 중지됨");
            return;
        }
        const std::uint64_t tick = platform_.tickMs();
        attempt_ = (broker_ && broker_->beginAttempt) ? broker_->beginAttempt(tick) : 0;
        std::string reason = "network_unavailable";
        std::uint32_t windowsError = 0;
        std::uint32_t closeCode = 0;
        std::thread sender;
        ChannelHandle request;
        try {
            runAttempt(reason, windowsError, closeCode, sender, request);
        } catch (const std::exception& e) {
            if (!stopped_.load()) {
                std::u16string text = u"연결 대기: ";
                text += tryToWide(e.what()).value_or(u"");
                status(text);
            }
        } catch (...) {
            if (!stopped_.load()) status(u"연결 대기");
        }
        request.reset();
        endAttempt(reason, windowsError, closeCode, sender);
    }
}

void Agent::runAttempt(std::string& reason, std::uint32_t& windowsError, std::uint32_t& closeCode,
                       std::thread& sender, ChannelHandle& request) {
    const HostChannelAccess& channel = platform_.channel;
    std::u16string origin, consent;
    std::string token;
    struct Wipe {
        std::string& text;
        ~Wipe() { secureZero(text); }
    } wipeToken{token};
    {
        std::lock_guard<std::mutex> lock(credentialsMutex_);
        origin = credentials_.origin;
        consent = credentials_.httpConsentOrigin;
        token = credentials_.token;  // into an empty string: one block of the token's size
    }

    if (!broker_ || !broker_->endpoint) throw std::runtime_error("Host channel unavailable");
    const ChannelEndpoint endpoint = broker_->endpoint(origin, consent);
    status(u"클라우드 중계 서버에 연결 중…");

    std::uint32_t error = 0;
    ChannelTimeouts timeouts;
    timeouts.unsentBytesLimit = kHostChannelUnsentBytes;
    ChannelHandle session = channel.openSession(kProductUserAgent, timeouts, error);
    if (!session) throw WindowsOperationError("Create HTTPS session", error);
    ChannelHandle connection = channel.connect(session, endpoint.host, endpoint.port, error);
    if (!connection) throw WindowsOperationError("Open HTTPS handle", error);
    request = channel.openRequest(connection, u"/api/v1/hosts/channel", endpoint.secure, error);
    if (!request) throw WindowsOperationError("Open HTTPS handle", error);
    if ((error = channel.disableRedirects(request)) != 0) throw WindowsOperationError("Disable channel redirects", error);
    if ((error = channel.requestWebSocket(request)) != 0) throw WindowsOperationError("Request secure WebSocket", error);

    pinnedRouteApplied_ = false;
    if (broker_->routeToApply) {
        const std::u16string route = broker_->routeToApply(platform_.tickMs());
        if (!route.empty()) pinnedRouteApplied_ = channel.setResolution(request, route);
    }

    error = sendHostAuthorizedRequest(channel, request, token, u"X-Zorvane-Host-Protocol: capabilities-v1\r\n");
    auto tlsMapping = [&](std::uint32_t e) {
        if (e == kWinHttpSecureFailure || e == kWinHttpClientAuthCertNeeded) reason = "tls_failed";
    };
    if (error != 0) {
        tlsMapping(error);
        throw WindowsOperationError("Connect host channel", error);
    }
    if ((error = channel.receiveResponse(request)) != 0) {
        tlsMapping(error);
        throw WindowsOperationError("Receive host channel handshake", error);
    }
    std::uint32_t status101 = 0;
    if ((error = channel.queryStatus(request, status101)) != 0) throw WindowsOperationError("Read host channel status", error);
    if (status101 != 101) {
        reason = (status101 == 401 || status101 == 403) ? "authorization_failed" : "server_unavailable";
        throw std::runtime_error("Host channel HTTP " + std::to_string(status101));
    }
    ChannelHandle socket = channel.completeUpgrade(request, error);
    if (!socket) throw WindowsOperationError("Upgrade host channel", error);

    // Connected. The hellos are made before the queue opens and queued as it opens, so that
    // nothing offered meanwhile (a capability refresh of the service, a held stream's
    // description, which brings capabilities of its own) leaves ahead of them.
    std::vector<OutgoingMessage> announcements = connectionAnnouncements();
    exchangeSocket(socket);
    fastRetry_ = false;
    if (broker_->markOpen) broker_->markOpen(attempt_.load(), platform_.tickMs());
    reason = "transport_closed";
    if (bridge_ && platform_.startupTimeline && platform_.startupTickMs)
        platform_.startupTimeline->mark(StartupTimeline::brokerMs, platform_.startupTickMs());
    if (pinnedRouteApplied_.load() && platform_.hostAction) {
        AgentEvent e;
        e.action = 272;
        e.stage = 1;
        e.ok = true;
        platform_.hostAction(e);
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queueClosed_ = false;
        sendInFlight_ = false;
        closingQueued_ = false;
        sendQueue_.clear();
        // A new connection's pace is its own.
        pace_.clear();
        sendQueue_.setMediaBudget(kMediaQueueMaxBytes);
        const std::int64_t now = platform_.steadyNs();
        for (OutgoingMessage& m : announcements) {
            m.enqueuedAt = now;
            sendQueue_.push(std::move(m), kMediaQueueLimitFixed);
        }
        // What the broker was owed when the last connection went follows the host's
        // capabilities, which tell the broker who answers.
        for (OutgoingMessage& m : owedBrokerAnswers_.take()) {
            m.enqueuedAt = now;
            sendQueue_.push(std::move(m), kMediaQueueLimitFixed);
        }
    }
    queueReady_.notify_all();
    diagnosticsAccepted_ = false;
    diagnosticsDue_ = false;
    closingAccepted_ = false;
    resourcesV2_ = false;
    lastDiagnosticsTick_ = -1;
    {
        std::lock_guard<std::mutex> lock(resumeMutex_);
        resumeAllowed_ = false;
        resumeAckSeen_ = false;
    }
    sender = startThread(ThreadRole::channelSender, [this] { senderThreadBody(); });
    status(u"서버 응답 확인 중…");

    // Each read lands after the message's earlier parts, and a whole message is handed over
    // where it lies: a control text may carry a secret (a UDP grant's ticket), so once handled
    // it is wiped, and so is everything when the attempt ends.
    std::vector<std::uint8_t> received(kControlMessageMaxBytes + kReadBytes);
    struct WipeReceived {
        std::vector<std::uint8_t>& bytes;
        ~WipeReceived() { secureZero(bytes); }
    } wipeReceived{received};
    std::size_t held = 0;
    IncomingMessageBound bound(kControlMessageMaxBytes);
    while (!stopped_.load()) {
        ChannelHandle current = currentSocket();
        if (!current) break;
        std::uint32_t read = 0;
        std::uint32_t type = 0;
        const std::uint32_t error =
            channel.receive(current, received.data() + held, static_cast<std::uint32_t>(kReadBytes), read, type);
        if (error != 0) {
            windowsError = error;
            break;
        }
        if (type == kWebSocketClose) {
            std::uint16_t code = 0;
            closeCode = (channel.queryCloseStatus(current, code) == 0 && code >= 1000 && code <= 4999) ? code : 0;
            break;
        }
        if (type != kWebSocketUtf8Message && type != kWebSocketUtf8Fragment) {
            reason = "protocol_rejected";
            throw std::runtime_error("Unexpected host control payload");
        }
        if (read > kReadBytes) {
            reason = "protocol_rejected";
            throw std::runtime_error("Host control exceeds bounds");
        }
        // A text past the bound is one client's message, relayed: it is read to its end, wiped
        // and dropped, and the channel, which carries every session of the machine, goes on.
        if (const auto verdict = bound.next(held, read, type == kWebSocketUtf8Message);
            verdict != IncomingMessageBound::Keep) {
            secureZero(received.data(), held + read);
            held = 0;
            if (verdict == IncomingMessageBound::Dropped) droppedControls_.fetch_add(1);
            continue;
        }
        held += read;
        if (type == kWebSocketUtf8Message) {
            control(std::string_view(reinterpret_cast<const char*>(received.data()), held));
            secureZero(received.data(), held);
            held = 0;
        }
    }
}

std::vector<OutgoingMessage> Agent::connectionAnnouncements() {
    std::vector<OutgoingMessage> messages;
    auto add = [&](std::string text, bool marker) {
        OutgoingMessage m;
        m.text = true;
        m.payload = bytesOf(text);
        m.capabilitiesMarker = marker;
        bool adaptive = false;
        if (prepareOutbound(m, adaptive)) messages.push_back(std::move(m));
    };
    if (updateRunner_) {
        try {
            add(updateRunner_->hello(), false);
        } catch (...) {
        }
    }
    if (powerController_) {
        try {
            add(powerController_->hello(), false);
        } catch (...) {
        }
    }
    // The sender makes "host.capabilities" from the bridge as it sends it.
    if (bridge_) add(std::string(), true);
    return messages;
}

void Agent::endAttempt(const std::string& reason, std::uint32_t windowsError, std::uint32_t closeCode,
                       std::thread& sender) {
    if (!stopped_.load() && reason == "protocol_rejected" && closingAccepted_.load() && currentSocket()) {
        sendClosing("protocol_rejected", true);
    }
    if (pinnedRouteApplied_.load() && !stopped_.load() && (reason == "network_unavailable" || reason == "tls_failed")) {
        if (broker_ && broker_->markRouteFailed) broker_->markRouteFailed(platform_.tickMs());
        pinnedRouteApplied_ = false;
        if (platform_.hostAction) {
            AgentEvent e;
            e.action = 272;
            e.stage = 2;
            e.ok = false;
            platform_.hostAction(e);
        }
    }
    if (!stopped_.load() && reason == "authorization_failed" && broker_ && broker_->authorizationRefused) {
        broker_->authorizationRefused();
    }
    input_->releaseAll();
    closeChannel(reason, windowsError, closeCode);
    onTransportLost(reason);
    if (sender.joinable()) sender.join();
    joinDiagnosticsThread();

    const std::uint64_t start = platform_.tickMs();
    waitDelay(start, nextDelayMs(start, closeCode));

    bool expired = false;
    {
        std::lock_guard<std::mutex> lock(resumeMutex_);
        expired = heldForResume_ && platform_.tickMs() - heldSinceTick_ > kResumeHoldMs;
    }
    if (expired) endStream(true);
}

std::uint32_t Agent::nextDelayMs(std::uint64_t now, std::uint32_t closeCode) {
    backoffRandom_ = nextBackoffRandom(backoffRandom_);
    const std::uint64_t notice = serverStoppingTick_.exchange(0);
    const bool arm = closeCode == 1012 || (notice != 0 && notice <= now && now - notice <= kServerStoppingNoticeMs);
    if (arm && (!fastRetryArmed_ || now - fastRetryArmedTick_ >= kFastRetryRearmMs)) {
        fastRetryArmed_ = true;
        fastRetry_ = true;
        fastRetryArmedTick_ = now;
        fastRetryIndex_ = 0;
    }
    if (fastRetry_ && fastRetryIndex_ < 6) return fastRetryDelayMs(kFastRetryUnits[fastRetryIndex_++], backoffRandom_);
    fastRetry_ = false;
    return kNormalReconnectMs;
}

void Agent::waitDelay(std::uint64_t start, std::uint32_t delayMs) {
    lastDelayMs_ = delayMs;
    while (!stopped_.load()) {
        const std::uint64_t now = platform_.tickMs();
        if (now >= start + delayMs) break;
        releaseHeldInputAgain();
        platform_.sleepMs(static_cast<std::uint32_t>(std::min<std::uint64_t>(start + delayMs - now, kWaitSliceMs)));
    }
}

// ---- Sender ----

std::string Agent::heartbeatCapabilities() {
    if (!bridge_) return {};
    const std::int64_t now = platform_.steadyNs();
    {
        std::lock_guard<std::mutex> lock(capabilitiesMutex_);
        if (!lastCapabilities_.empty() && now - lastCapabilitiesAt_ < kHeartbeatDue) return lastCapabilities_;
    }
    std::string fresh = bridge_->capabilities();
    std::lock_guard<std::mutex> lock(capabilitiesMutex_);
    lastCapabilities_ = fresh;
    lastCapabilitiesAt_ = now;
    return fresh;
}

bool Agent::sendCapabilities(std::uint32_t& error) {
    const std::string capabilities = bridge_ ? bridge_->capabilities() : std::string("{}");
    if (!sendHostChannelFrame(
            true, bytesOf("{\"type\":\"host.capabilities\",\"capabilities\":" + capabilities + "}"), error))
        return false;
    {
        std::lock_guard<std::mutex> lock(capabilitiesMutex_);
        lastCapabilities_ = capabilities;
        lastCapabilitiesAt_ = platform_.steadyNs();
    }
    noteFirstStreaming(capabilities);
    return true;
}

bool Agent::sendViaChannel(const OutgoingMessage& item, std::uint32_t& error) {
    if (item.capabilitiesMarker) return sendCapabilities(error);
    if (bridge_ && item.text) {
        Json message;
        try {
            message = parseControlJson(
                std::string_view(reinterpret_cast<const char*>(item.payload.data()), item.payload.size()));
        } catch (...) {
            message = Json();  // not JSON: written unchanged
        }
        // A message that carries capabilities of its own makes the heartbeat ask afresh.
        if (jsonMember(&message, "capabilities").isObject()) {
            std::lock_guard<std::mutex> lock(capabilitiesMutex_);
            lastCapabilities_.clear();
            lastCapabilitiesAt_ = 0;
        }
        // The broker learns what the host can do now before each stream description it relays.
        if (jsonString(&jsonMember(&message, "type")) == "stream.info" && !sendCapabilities(error)) return false;
    }
    const std::vector<std::uint8_t> annotated =
        bridge_ && item.text ? annotateOutgoingStats(item.payload) : std::vector<std::uint8_t>();
    const std::vector<std::uint8_t>& p = annotated.empty() ? item.payload : annotated;
    // A video frame's write time feeds the input send statistics (its pts at bytes 4 to 11);
    // with observability every binary write is timed.
    const bool video = bridge_ && !item.text && p.size() > 11 && p[0] == 1;
    const bool timed = bridge_ && !item.text && observer_.enabled();
    const auto startUs = video || timed ? static_cast<std::uint64_t>(monotonicMicroseconds()) : 0;
    // An audio frame's time in the queue feeds the audio send statistics.
    const bool audio = bridge_ && !item.text && p.size() > 12 && p[0] == 2 && item.enqueuedAt != 0;
    const std::int64_t queuedNs = audio ? std::max<std::int64_t>(0, platform_.steadyNs() - item.enqueuedAt) : 0;
    if (!sendHostChannelFrame(item.text, p, error)) return false;
    if (audio) audioSendStats_.addQueued(static_cast<std::uint64_t>(queuedNs / 1000));
    const auto endUs = video || timed ? static_cast<std::uint64_t>(monotonicMicroseconds()) : 0;
    if (timed) observer_.noteHostWrite(endUs >= startUs ? endUs - startUs : 0);
    if (video) {
        std::uint64_t pts = 0;
        for (int i = 11; i >= 4; --i) pts = pts << 8 | p[static_cast<std::size_t>(i)];
        timing_.noteFrameSend(pts, startUs, endUs);
    }
    return true;
}

bool Agent::sendHostChannelFrame(bool text, const std::vector<std::uint8_t>& bytes, std::uint32_t& error) {
    error = sendWebSocketMessage(platform_.channel, currentSocket(), text, bytes.data(), bytes.size());
    return error == 0;
}

void Agent::senderThreadBody() {
    try {
        std::int64_t lastHeartbeatAt = platform_.steadyNs();
        std::int64_t lastSampleAt = lastHeartbeatAt - kSampleInterval;
        std::optional<ResourceSample> sample;
        ResourceSample sentSample;
        std::int64_t sentSampleAt = 0;
        bool sentAnySample = false;
        {
            std::lock_guard<std::mutex> lock(capabilitiesMutex_);
            lastCapabilities_.clear();
            lastCapabilitiesAt_ = 0;
        }
        auto failed = [this](std::uint32_t error) {
            {
                std::lock_guard<std::mutex> lock(queueMutex_);
                sendInFlight_ = false;
            }
            queueReady_.notify_all();
            return error;
        };

        for (;;) {
            if (stopped_.load()) return;
            releaseHeldInputAgain();
            std::optional<OutgoingMessage> current;
            {
                std::unique_lock<std::mutex> lock(queueMutex_);
                const std::int64_t now = platform_.steadyNs();
                if (now - lastSampleAt < kSampleDue && now - lastHeartbeatAt < kHeartbeatDue) {
                    const std::int64_t deadline =
                        std::min(lastSampleAt + kSampleInterval, lastHeartbeatAt + kHeartbeatInterval);
                    const std::int64_t waitMs = (std::max<std::int64_t>(deadline - now, 0) + kMs - 1) / kMs + 10;
                    queueReady_.wait_for(lock, std::chrono::milliseconds(waitMs),
                                         [this] { return !sendQueue_.empty() || queueClosed_; });
                }
                if (queueClosed_) return;
                current = sendQueue_.takeNext();
                sendInFlight_ = current.has_value();
            }
            if (broker_ && broker_->stale && broker_->stale(attempt_.load(), platform_.tickMs())) {
                closeChannel("heartbeat_timeout", 0, 0);
                return;
            }
            scheduleDiagnostics();
            if (updateRunner_) updateRunner_->step();

            const std::int64_t now = platform_.steadyNs();
            if (now - lastSampleAt >= kSampleDue) {
                lastSampleAt = now;
                sample = platform_.sampleResources ? platform_.sampleResources() : std::nullopt;
            }
            const bool early = sample && now - lastHeartbeatAt >= kEarlyHeartbeatGap && sentAnySample &&
                               now - sentSampleAt >= kEarlyHeartbeatGap &&
                               (std::fabs(sample->cpuPercent - sentSample.cpuPercent) >= kResourceChangePoints ||
                                std::fabs(memoryPercent(*sample) - memoryPercent(sentSample)) >= kResourceChangePoints);
            const bool due = now - lastHeartbeatAt >= kHeartbeatDue;
            if (early || due) {
                const std::string capabilities = heartbeatCapabilities();
                const std::string text = heartbeatJson(capabilities, sample, resourcesV2_.load());
                if (sample) {
                    sentSample = *sample;
                    sentSampleAt = now;
                    sentAnySample = true;
                }
                std::uint32_t error = 0;
                if (!sendHostChannelFrame(true, bytesOf(text), error)) {
                    closeChannel("send_failed", failed(error), 0);
                    return;
                }
                lastHeartbeatAt = now;
                sendRateHeartbeatTick(mediaRate_, text.size());
                noteFirstStreaming(capabilities);
            }
            if (current) {
                std::uint32_t error = 0;
                bool ok = false;
                const std::int64_t writeFrom = platform_.steadyNs();
                ok = sendViaChannel(*current, error);
                if (!ok) {
                    failed(error);
                    {
                        // The text being written when the connection went is owed as much as
                        // those still queued.
                        std::lock_guard<std::mutex> lock(queueMutex_);
                        if (!keepBrokerAnswerLocked(*current)) keepOwedAnswerLocked(*current, false);
                    }
                    // The stream stays as it is: a send fails whenever the connection goes, also
                    // under the broker's close, and the loss handling decides whether the stream
                    // is held for a resume or ended.
                    input_->releaseAll();
                    closeChannel("send_failed", error, 0);
                    return;
                }
                // Media written on the host channel feeds the rate controller, with the backlog
                // left behind.
                const bool media = !current->text && !current->capabilitiesMarker && mediaRate_.engaged();
                const std::int64_t sentAt = platform_.steadyNs();
                QueueBacklog backlog;
                {
                    std::lock_guard<std::mutex> lock(queueMutex_);
                    sendInFlight_ = false;
                    pace_.noteWrite(sentAt, current->payload.size(), sentAt - writeFrom);
                    sendQueue_.setMediaBudget(pace_.mediaBudget(sentAt));
                    if (media) backlog = sendQueue_.backlog(sentAt);
                }
                queueReady_.notify_all();
                if (media) {
                    mediaRate_.noteChannelSend(current->payload.size());
                    mediaRate_.noteChannelBacklog(backlog.ageUs, backlog.bytes, backlog.count);
                }
            }
        }
    } catch (...) {
        input_->releaseAll();
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            sendInFlight_ = false;
        }
        queueReady_.notify_all();
        closeChannel("send_failed", 0, 0);
    }
}

}  // namespace host
