#include "clipboard/redirect/clipboard_relay.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <vector>

#include "transport/broker_http.h"
#include "transport/close_ends_calls.h"
#include "clipboard/redirect/clipboard_codec.h"
#include "foundation/text/text.h"
#include "foundation/platform/windows_error.h"
#include "foundation/platform/product_version.h"
#include "foundation/time/clocks.h"
#include "foundation/platform/thread_start.h"

namespace host {
namespace {

constexpr std::uint64_t kMaxGeneration = 9007199254740991ULL;
constexpr std::size_t kReceiveBufferBytes = 16384;
constexpr int kMaxReconnects = 3;

const char16_t kClipboardHeaders[] =
    u"X-Zorvane-Clipboard-Limits: 2\r\n"
    u"X-Zorvane-Clipboard-Formats: 2\r\n"
    u"X-Zorvane-Clipboard-Pull: 1\r\n"
    u"X-Zorvane-Clipboard-Scale: 1\r\n"
    u"X-Zorvane-Clipboard-OnPaste: 1\r\n"
    u"X-Zorvane-Clipboard-Settled: 1\r\n"
    u"X-Zorvane-Clipboard-Intent: 1\r\n"
    u"X-Zorvane-Clipboard-PullQueue: 1\r\n";

// The worker's answer to one request of the client, which it can lose alone: the client's wait
// for it ends that request only.
bool isAnswerToClient(const std::string& text) {
    try {
        const Json message = parseControlJson(text);
        const std::string type = jsonString(&jsonMember(&message, "type"));
        const std::string requestId = jsonString(&jsonMember(&message, "requestId"));
        if (requestId.empty()) return false;
        return type == "clipboard.error" || type == "clipboard.applied" || type == "clipboard.chunk.ack" ||
               type == "clipboard.item.ack";
    } catch (...) {
        return false;
    }
}

}  // namespace

std::string clipboardRelayPath(const std::string& sessionId) {
    return "/api/v1/hosts/sessions/" + sessionId + "/clipboard";
}

ClipboardRelayPlatform nativeClipboardRelayPlatform() {
    ClipboardRelayPlatform p;
    p.channel = platformHostChannelAccess();
    p.healthCheck = [](const BrokerEndpoint& endpoint) { fetchBrokerHealth(endpoint); };
    p.events = operationalClipboardEvents();
    p.steadyMs = steadyMilliseconds;
    return p;
}

ClipboardRelay::ClipboardRelay(ClipboardRelayPlatform platform)
    : platform_(withCloseEndingCalls(std::move(platform))), connection_(platform_.channel) {
    connection_.closed = true;  // until a run starts
}

ClipboardRelay::~ClipboardRelay() {
    try {
        ClipboardRelay::stop();
    } catch (...) {
    }
}

std::string ClipboardRelay::lastFailure() {
    std::lock_guard lock(failureLock_);
    return failure_;
}

void ClipboardRelay::start(const std::string& sessionId, const std::string& url,
                           std::function<void(const std::string&)> fromClient) {
    if (!platform_.credentials) throw std::runtime_error("Clipboard relay credential unavailable");
    Credentials credentials = platform_.credentials();
    try {
        startClipboardRelay(*this, credentials, sessionId, url, std::move(fromClient));
    } catch (...) {
        wipeCredentials(credentials);
        throw;
    }
    wipeCredentials(credentials);
}

void startClipboardRelay(ClipboardRelay& relay, const Credentials& credentials, const std::string& sessionId,
                         const std::string& url, std::function<void(const std::string&)> callback) {
    std::lock_guard control(relay.controlLock_);
    relay.stop();
    const BrokerEndpoint endpoint(credentials.origin, credentials.httpConsentOrigin);
    if (!isBrokerRelayUrl(endpoint, url, clipboardRelayPath(sessionId)))
        throw std::runtime_error("Invalid clipboard relay URL");
    relay.onMessage_ = std::move(callback);
    relay.stopRequested_ = false;
    try {
        relay.thread_ = startThread(ThreadRole::clipboardRelay, [&relay, credentials, sessionId]() mutable {
            relay.threadMain(std::move(credentials), std::move(sessionId));
        });
    } catch (...) {
        // No relay runs: nothing is left to take the client's packets.
        relay.stopRequested_ = true;
        relay.onMessage_ = nullptr;
        throw;
    }
}

void ClipboardRelay::stop() {
    std::lock_guard control(controlLock_);
    stopRequested_ = true;
    closeConnection();
    if (thread_.joinable()) thread_.join();
    onMessage_ = nullptr;
}

void ClipboardRelay::closeConnection() {
    connection_.closeConnection();
    // Under the lock: a back-off wait either saw the stop request or is waiting for this.
    std::lock_guard lock(stateLock_);
    wake_.notify_all();
}

void ClipboardRelay::queueForClient(std::uint64_t generation, std::string payload) {
    {
        std::lock_guard lock(stateLock_);
        if (generation == 0 || generation != generation_.load()) return;
        bool crowded = false;
        {
            std::lock_guard queue(connection_.queueLock);
            crowded = connection_.queue.size() >= kClipboardRelayAnswerRoom;
        }
        // Only the sender takes from the queue meanwhile, so it is at most this crowded.
        if (crowded && payload.size() <= kClipboardRelayMaxText && isAnswerToClient(payload)) {
            ++droppedAnswers_;
            return;
        }
        const relay::RelayAdmission admission =
            connection_.offer({true, std::vector<std::uint8_t>(payload.begin(), payload.end())}, kClipboardRelayMaxText,
                              kClipboardRelayMaxQueued, kClipboardRelayMaxQueuedBytes);
        if (admission != relay::RelayAdmission::Full) return;
        overflowed_ = true;
        retryable_ = false;
    }
    closeConnection();
}

void ClipboardRelay::recordDiagnostics(const std::string& sessionId, const Json& message) {
    recordClipboardDiagnostic(message, sessionId, platform_.events);
}

void ClipboardRelay::threadMain(Credentials credentials, std::string sessionId) {
    int reconnects = 0;
    for (;;) {
        {
            std::lock_guard lock(stateLock_);
            if (stopRequested_.load() || generation_.load() >= kMaxGeneration) break;
            generation_ = generation_.load() + 1;
            connection_.closed = false;
            retryable_ = false;
            overflowed_ = false;
            connectedAtMs_ = -1;
        }
        std::string failure;
        try {
            runConnection(credentials, sessionId);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "Clipboard relay failed";
        }
        {
            std::lock_guard lock(failureLock_);
            failure_ = failure;
        }
        closeConnection();
        if (onMessage_) {
            try {
                onMessage_(kClipboardChannelClosed);
            } catch (...) {
            }
        }
        const std::int64_t connectedAt = connectedAtMs_.load();
        if (connectedAt >= 0 && platform_.steadyMs && platform_.steadyMs() - connectedAt >= kClipboardHealthyRunMs)
            reconnects = 0;
        if (stopRequested_.load() || !retryable_.load() || overflowed_.load() || reconnects >= kMaxReconnects) break;
        const auto deadline = std::chrono::steady_clock::now() + platform_.backOff * (1 << reconnects);
        std::unique_lock lock(stateLock_);
        wake_.wait_until(lock, deadline, [&] { return stopRequested_.load(); });
        ++reconnects;
        if (stopRequested_.load()) break;
    }
    wipeCredentials(credentials);
}

void ClipboardRelay::runConnection(const Credentials& credentials, const std::string& sessionId) {
    const HostChannelAccess& channel = platform_.channel;
    std::thread sender;
    auto cleanup = [&] {
        closeConnection();
        if (sender.joinable()) sender.join();
    };
    try {
        const BrokerEndpoint endpoint(credentials.origin, credentials.httpConsentOrigin);
        if (endpoint.scheme != "https" && platform_.healthCheck) platform_.healthCheck(endpoint);
        std::uint32_t error = 0;
        const ChannelHandle session = channel.openSession(kProductUserAgent, ChannelTimeouts{}, error);
        if (!session) throw WindowsOperationError("Create HTTPS session", error);
        const ChannelHandle connection = channel.connect(session, endpoint.hostW, endpoint.port, error);
        if (!connection) throw WindowsOperationError("Open HTTPS handle", error);
        const ChannelHandle request =
            channel.openRequest(connection, toWide(clipboardRelayPath(sessionId)), endpoint.scheme == "https", error);
        if (!request) throw WindowsOperationError("Open HTTPS handle", error);
        auto step = [&](std::uint32_t result, const char* what) {
            if (result == 0) return;
            retryable_ = isTransientWinHttpError(result);
            throw WindowsOperationError(what, result);
        };
        step(channel.disableRedirects(request), "Clipboard relay redirects");
        step(channel.requestWebSocket(request), "Clipboard relay WebSocket");
        step(sendHostAuthorizedRequest(channel, request, credentials.token, kClipboardHeaders), "Clipboard relay connect");
        step(channel.receiveResponse(request), "Clipboard relay response");
        std::uint32_t status = 0;
        step(channel.queryStatus(request, status), "Clipboard relay status");
        if (status != 101) {
            retryable_ = status == 408 || status == 502 || status == 503 || status == 504;
            throw std::runtime_error("Clipboard relay unavailable");
        }
        const ChannelHandle socket = channel.completeUpgrade(request, error);
        if (!socket) step(error == 0 ? 31 : error, "Clipboard relay upgrade");
        {
            std::lock_guard lock(stateLock_);
            if (stopRequested_.load()) {
                if (channel.closeHandle) channel.closeHandle(socket);
                return;
            }
            connection_.install(socket);
            retryable_ = true;
            if (platform_.steadyMs) connectedAtMs_ = platform_.steadyMs();
        }
        sender = startThread(ThreadRole::clipboardRelaySender, [this] { runSender(); });
        receiveLoop();
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
}

Json parseClientClipboardText(std::string& text) {
    // A file name Windows holds, or a browser writes, may carry an unpaired surrogate: the
    // messages that name files are read keeping it, and go on with it as bytes that are no UTF-8,
    // so the worker refuses that one transfer. Anything else is refused as no JSON.
    ControlJsonReading parsed = parseControlJsonAllowingLoneHalves(text, [](const Json& value) {
        const std::string type = jsonString(&jsonMember(&value, "type"));
        const bool namesFiles = type == "clipboard.begin" || type == "clipboard.entries" || type == "clipboard.offer";
        return namesFiles && !jsonString(&jsonMember(&value, "requestId")).empty();
    });
    // Rewritten in place rather than written again: the writer spells each line feed in six bytes,
    // and a text grown past what the worker takes in one frame would end the worker.
    if (parsed.keptLoneHalves) text = jsonLoneSurrogatesAsBytes(text);
    return std::move(parsed.value);
}

void ClipboardRelay::receiveLoop() {
    const HostChannelAccess& channel = platform_.channel;
    std::vector<std::uint8_t> buffer(kReceiveBufferBytes);
    std::string message;
    IncomingMessageBound bound(kClipboardRelayMaxText);
    for (;;) {
        const ChannelHandle socket = connection_.currentSocket();
        if (connection_.closed.load() || !socket) return;
        std::uint32_t read = 0, type = 0;
        const std::uint32_t error =
            channel.receive(socket, buffer.data(), static_cast<std::uint32_t>(buffer.size()), read, type);
        if (error != 0) {
            if (!connection_.closed.load()) retryable_ = isTransientWinHttpError(error);
            return;
        }
        if (type == kWebSocketClose) {
            std::uint16_t code = 0;
            std::string reason;
            const std::uint32_t queried = channel.queryCloseReason ? channel.queryCloseReason(socket, code, reason)
                                                                   : channel.queryCloseStatus(socket, code);
            if (queried != 0) {
                retryable_ = false;
            } else if (code != 1000 && code != 1001) {
                retryable_ = isRetryableClipboardReason(reason);
            }
            return;
        }
        const bool wasRetryable = retryable_.exchange(false);
        // A frame that cannot be skipped ends the connection; the relay reconnects as after any
        // other end of a working connection.
        if (type == kWebSocketBinaryMessage || type == kWebSocketBinaryFragment) {
            retryable_ = wasRetryable;
            throw std::runtime_error("Non-JSON clipboard relay payload");
        }
        // A text past the bound would not fit the worker's pipe: it is read to its end and
        // dropped, and the channel goes on.
        if (const auto verdict = bound.next(message.size(), read, type == kWebSocketUtf8Message);
            verdict != IncomingMessageBound::Keep) {
            message.clear();
            if (verdict == IncomingMessageBound::Dropped) ++droppedMessages_;
            retryable_ = wasRetryable;
            continue;
        }
        message.append(reinterpret_cast<const char*>(buffer.data()), read);
        if (type == kWebSocketUtf8Fragment) {
            retryable_ = wasRetryable;
            continue;
        }
        // A whole message that is no JSON, or not of the clipboard, ends only itself: the worker
        // never sees it, and the channel goes on.
        Json parsed;
        std::string messageType;
        try {
            parsed = parseClientClipboardText(message);
            const Json& typeValue = jsonMember(&parsed, "type");
            if (typeValue.isString()) messageType = std::get<std::string>(typeValue);
        } catch (const std::runtime_error&) {
            messageType.clear();
        }
        if (messageType.compare(0, 10, "clipboard.") != 0 || messageType.size() < 10) {
            ++droppedMessages_;
            retryable_ = wasRetryable;
            message.clear();
            continue;
        }
        const Json& requestId = jsonMember(&parsed, "requestId");
        const bool channelError =
            messageType == "clipboard.error" && (!requestId.isString() || std::get<std::string>(requestId).empty());
        if (onMessage_) onMessage_(message);
        if (channelError) {
            const Json& reason = jsonMember(&parsed, "reason");
            retryable_ = isRetryableClipboardReason(reason.isString() ? std::get<std::string>(reason) : std::string());
        } else {
            retryable_ = wasRetryable;
        }
        message.clear();
    }
}

void ClipboardRelay::runSender() {
    const std::uint32_t error = relay::writeQueued(connection_, relay::RelayFraming::Fragmented);
    if (error != 0 && !connection_.closed.load()) retryable_ = isTransientWinHttpError(error);
    closeConnection();
}

}  // namespace host
