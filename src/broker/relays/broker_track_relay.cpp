#include "broker/relays/broker_track_relay.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "broker/channel/relayed_control.h"
#include "media/capture/track_packet.h"
#include "transport/close_ends_calls.h"
#include "foundation/events/event_log.h"
#include "foundation/events/stream_observation.h"
#include "foundation/text/text.h"
#include "foundation/time/clocks.h"
#include "foundation/platform/windows_error.h"
#include "foundation/platform/product_version.h"
#include "foundation/platform/thread_start.h"

namespace host {

namespace {

constexpr std::size_t kReceiveBytes = 8192;

// The seven controls a client may send over its track relay.
bool isTrackControlType(const std::string& type) {
    static const char* const kTypes[] = {"input",           "input.reset",          "ping",           "stream.tracks.ready",
                                         "stream.tracks.resize", "cursor.compose", "stream.keyframe"};
    return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* t) { return type == t; });
}

// A frame that breaks the framing rules: binary, or a read larger than the buffer (result 1).
struct InvalidControl : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void wipe(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

std::uint64_t readLe64(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

// A text the session owes its client, kept for the next connection.
void keepOwed(OwedAnswers& owed, OutgoingMessage& message) {
    const std::string_view text(reinterpret_cast<const char*>(message.payload.data()), message.payload.size());
    if (std::optional<std::string> key = owedTrackAnswerKey(text)) owed.keep(std::move(*key), std::move(message));
}

}  // namespace

void classifyTrackRelayMessage(OutgoingMessage& message) {
    message.queueClass = kQueueControl;
    message.stream = 0;
    const std::vector<std::uint8_t>& p = message.payload;
    if (message.text || p.size() <= kTrackPacketHeaderBytes || std::memcmp(p.data(), "ZRT1", 4) != 0) return;
    if (p[4] == 2) {
        message.queueClass = kQueueAudio;
    } else if (p[4] == 1) {
        message.stream = p[6];
        if (p.size() >= kTrackPacketHeaderBytes + 4 && std::memcmp(p.data() + kTrackPacketHeaderBytes, "TSL1", 4) == 0)
            message.queueClass = kQueueLosslessTile;
        else
            message.queueClass = (p[5] & 1) ? kQueueVideoKey : kQueueVideoDelta;
    }
}

std::u16string trackRelayPath(const BrokerEndpoint& endpoint, const std::string& sessionId, const std::string& url) {
    const std::string path = "/api/v1/hosts/sessions/" + sessionId + "/tracks";
    if (!isUuidString(sessionId) || !isBrokerRelayUrl(endpoint, url, path))
        throw std::runtime_error("Invalid track relay URL");
    return toWide(path);
}

WebSocketTrackRelay::WebSocketTrackRelay(TrackRelayLinks links) : links_(withCloseEndingCalls(std::move(links))) {}

WebSocketTrackRelay::~WebSocketTrackRelay() { stop(); }

void WebSocketTrackRelay::open(const TrackRelayOpen& request, TrackRelayCallbacks newCallbacks) {
    TrackRelayCredentials credentials = links_.credentials ? links_.credentials() : TrackRelayCredentials{};
    wipe(credentials.token);
    const BrokerEndpoint endpoint(credentials.origin, credentials.consentOrigin);
    const std::u16string path = trackRelayPath(endpoint, request.sessionId, request.tunnelUrl);

    std::lock_guard<std::recursive_mutex> lock(stopLock_);
    stop();
    callbacks = std::move(newCallbacks);
    {
        std::lock_guard<std::mutex> queue(queueLock);
        reconnecting = false;
        clearQueueLocked();
        owed_.clear();
    }
    lastStatus_ = 0;
    configureStreamObserver(observer_, request.sessionStart);
    endpoint_ = endpoint;
    path_ = path;
    stopping = false;
    try {
        if (!links_.startThread) throw std::runtime_error("Track relay unavailable");
        thread_ = links_.startThread(*this, request);
    } catch (...) {
        stopping = true;
        throw;
    }
}

bool WebSocketTrackRelay::waitConnected(std::int64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(queueLock);
    auto connected = [this] {
        std::lock_guard<std::mutex> socket(socketLock_);
        return socket_ != nullptr;
    };
    queueReady.wait_for(lock, std::chrono::milliseconds(std::max<std::int64_t>(timeoutMs, 0)),
                        [&] { return stopping.load() || connected(); });
    return !stopping.load() && connected();
}

std::size_t WebSocketTrackRelay::queuedMessages() {
    std::lock_guard<std::mutex> lock(queueLock);
    return queue_.size();
}

std::uint64_t WebSocketTrackRelay::mediaBudget() {
    std::lock_guard<std::mutex> lock(queueLock);
    return queue_.mediaBudget();
}

void WebSocketTrackRelay::clearQueueLocked() {
    // What the session still owed its client outlives the connection it was queued for.
    if (!stopping.load()) {
        for (const OutgoingMessage& queued : queue_.messages()) {
            if (!queued.text) continue;
            OutgoingMessage copy = queued;
            keepOwed(owed_, copy);
        }
    }
    queue_.clear();
    // A new connection's pace is its own.
    pace_.clear();
    queue_.setMediaBudget(kMediaQueueMaxBytes);
}

bool WebSocketTrackRelay::enqueue(bool isText, std::vector<std::uint8_t> bytes) {
    const std::size_t limit = isText ? kTrackRelayTextMax : kTrackRelayBinaryMax;
    const bool carried = !bytes.empty() && bytes.size() <= limit;
    OutgoingMessage message;
    message.text = isText;
    message.payload = std::move(bytes);
    message.enqueuedAt = steadyNanoseconds();
    classifyTrackRelayMessage(message);
    const bool media = message.queueClass != kQueueControl;
    const bool video = message.queueClass == kQueueVideoDelta || message.queueClass == kQueueVideoKey ||
                       message.queueClass == kQueueLosslessTile;
    const std::uint64_t timestamp = media ? readLe64(message.payload.data() + 16) : 0;
    const bool tile = message.queueClass == kQueueLosslessTile;
    const std::size_t size = message.payload.size();
    const std::uint8_t stream = message.stream;
    QueuePushResult pushed;
    bool askKeyFrame = false;
    {
        std::lock_guard<std::mutex> lock(queueLock);
        if (stopping.load()) return false;
        // While resuming, frames are dropped: the client restarts from a key frame anyway. Its
        // answers are kept for the next connection.
        if (reconnecting) {
            if (isText) keepOwed(owed_, message);
            return true;
        }
        if (!carried) {
            stopping = true;
        } else {
            pushed = queue_.push(std::move(message), kTrackRelayQueueMax);
            // A track that lost video asks for a key frame once its queued video has left, so
            // that the key frame does not wait behind the frames it replaces.
            const std::int64_t now = steadyNanoseconds();
            if (pushed.skippingVideo && !queue_.holdsVideo(stream) &&
                (keyFrameAskedAt_ == 0 || now - keyFrameAskedAt_ >= kTrackRelayKeyFrameSpacingNs)) {
                keyFrameAskedAt_ = now;
                askKeyFrame = true;
            }
        }
    }
    if (!carried) {
        // A frame the relay can never carry ends it for good: no reconnection follows.
        closeConnection();
        return false;
    }
    if (pushed.stalled) {
        // A thousand answers that never left: the connection is stuck. Its end reconnects a
        // relay that may resume and ends the others, as any lost connection does.
        closeConnection();
        return true;
    }
    if (pushed.videoDropped != 0) droppedVideo_.fetch_add(pushed.videoDropped);
    if (pushed.otherDropped != 0) droppedOther_.fetch_add(pushed.otherDropped);
    if (pushed.accepted) {
        queueReady.notify_one();
        if (media && callbacks.mediaQueued) callbacks.mediaQueued(video, timestamp, size, tile);
    }
    if (askKeyFrame && callbacks.keyFrameWanted) callbacks.keyFrameWanted();
    return true;
}

void WebSocketTrackRelay::closeConnection() {
    ChannelHandle old;
    {
        std::lock_guard<std::mutex> lock(socketLock_);
        old.swap(socket_);
    }
    if (old && links_.channel.closeHandle) links_.channel.closeHandle(old);
    {
        std::lock_guard<std::mutex> lock(queueLock);
        clearQueueLocked();
    }
    queueReady.notify_all();
}

void WebSocketTrackRelay::stop() {
    std::lock_guard<std::recursive_mutex> lock(stopLock_);
    stopping = true;
    closeConnection();
    if (thread_.joinable()) thread_.join();
    callbacks = {};
}

void WebSocketTrackRelay::writer(const std::shared_ptr<std::atomic<bool>>& stop,
                                 const std::shared_ptr<std::atomic<bool>>& failed) {
    for (;;) {
        OutgoingMessage message;
        {
            std::unique_lock<std::mutex> lock(queueLock);
            queueReady.wait(lock, [&] { return stopping.load() || stop->load() || !queue_.empty(); });
            if (stopping.load() || stop->load()) break;
            message = std::move(*queue_.takeNext());
        }
        ChannelHandle socket;
        {
            std::lock_guard<std::mutex> lock(socketLock_);
            socket = socket_;
        }
        const bool media = message.queueClass != kQueueControl;
        const bool timed = !message.text && observer_.enabled();
        if (message.text) message.payload = observed(std::move(message.payload));
        const std::int64_t started = steadyNanoseconds();
        if (sendWebSocketMessage(links_.channel, socket, message.text, message.payload.data(),
                                 message.payload.size()) != 0) {
            *failed = true;
            if (message.text && !stopping.load()) {
                // The answer being written when the connection went is owed as much as the queued.
                std::lock_guard<std::mutex> lock(queueLock);
                keepOwed(owed_, message);
            }
            break;
        }
        const std::int64_t written = steadyNanoseconds();
        if (timed) observer_.noteHostWrite(static_cast<std::uint64_t>((written - started) / 1000));
        // The link's pace, as the writes show it, bounds the media that may wait.
        QueueBacklog backlog;
        {
            std::lock_guard<std::mutex> lock(queueLock);
            pace_.noteWrite(written, message.payload.size(), written - started);
            queue_.setMediaBudget(pace_.mediaBudget(written));
            backlog = queue_.backlog(written);
        }
        if (media && callbacks.mediaWritten) callbacks.mediaWritten(message.payload.size(), backlog);
    }
    // A failed write ends the connection; its receive loop then ends with result 3.
    if (failed->load()) closeConnection();
}

std::vector<std::uint8_t> WebSocketTrackRelay::observed(std::vector<std::uint8_t> text) {
    if (!observer_.enabled()) return text;
    HostQueueSnapshot queue;
    {
        std::lock_guard<std::mutex> lock(queueLock);
        queue.packets = queue_.size();
        queue.bytes = queue_.mediaBytes() + queue_.controlBytes();
        if (!queue_.empty()) {
            const std::int64_t waited = steadyNanoseconds() - queue_.front().enqueuedAt;
            queue.oldestUs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, waited) / 1000);
        }
    }
    if (const std::optional<std::uint64_t> write = observer_.hostWriteUs()) {
        queue.writeUs = *write;
        queue.writeKnown = true;
    }
    const std::string annotated =
        annotateStreamStats(observer_, std::string(text.begin(), text.end()), true, queue, std::nullopt);
    if (operationalLogEnabled.load()) {
        try {
            streamObservationLog().observe(parseControlJson(annotated), machineTickMilliseconds());
        } catch (...) {
        }
    }
    return {annotated.begin(), annotated.end()};
}

int WebSocketTrackRelay::run(const TrackRelayOpen& connection, TrackRelayStatus& status) {
    bool established = false;
    int result = kTrackRelayNotConnected;
    try {
        result = runConnection(connection, status, established);
    } catch (const InvalidControl&) {
        result = kTrackRelayRefused;
    } catch (...) {
        result = established ? kTrackRelayLost : kTrackRelayNotConnected;
    }
    return stopping.load() ? kTrackRelayStopped : result;
}

int WebSocketTrackRelay::runConnection(const TrackRelayOpen& connection, TrackRelayStatus& status,
                                       bool& established) {
    const HostChannelAccess& channel = links_.channel;
    const BrokerEndpoint& endpoint = *endpoint_;
    if (endpoint.scheme != "https" && links_.checkHealth) links_.checkHealth(endpoint);

    std::uint32_t error = 0;
    ChannelTimeouts timeouts;
    timeouts.resolveMs = 2000;
    timeouts.connectMs = 3000;
    timeouts.sendMs = 3000;
    timeouts.receiveMs = 5000;
    // What the kernel holds unsent stays small, so that on a slow link the backlog waits in the
    // relay's queue, where the pace budget sees it and drops what the link cannot carry in time.
    timeouts.unsentBytesLimit = kHostChannelUnsentBytes;
    ChannelHandle session = channel.openSession(kProductUserAgent, timeouts, error);
    if (!session) throw WindowsOperationError("Track connection timeout", error);
    ChannelHandle link = channel.connect(session, endpoint.hostW, endpoint.port, error);
    if (!link) throw WindowsOperationError("Open HTTPS handle", error);
    ChannelHandle request = channel.openRequest(link, path_, endpoint.scheme == "https", error);
    if (!request) throw WindowsOperationError("Open HTTPS handle", error);
    if ((error = channel.disableRedirects(request)) != 0) throw WindowsOperationError("Track relay redirects", error);
    if ((error = channel.requestWebSocket(request)) != 0) throw WindowsOperationError("Track relay WebSocket", error);
    if (stopping.load()) throw std::runtime_error("Track source cancelled");

    TrackRelayCredentials credentials = links_.credentials ? links_.credentials() : TrackRelayCredentials{};
    try {
        error = sendHostAuthorizedRequest(channel, request, credentials.token, u"");
    } catch (...) {
        wipe(credentials.token);
        throw;
    }
    wipe(credentials.token);
    if (error != 0) throw WindowsOperationError("Track relay connect", error);
    if ((error = channel.receiveResponse(request)) != 0) throw WindowsOperationError("Track relay response", error);
    std::uint32_t code = 0;
    if ((error = channel.queryStatus(request, code)) != 0) throw WindowsOperationError("Track relay status", error);
    lastStatus_ = static_cast<std::int32_t>(code);
    if (code != 101) throw std::runtime_error("Track relay unavailable");
    ChannelHandle socket = channel.completeUpgrade(request, error);
    if (!socket) throw WindowsOperationError("Track relay upgrade", error);

    {
        std::lock_guard<std::mutex> lock(queueLock);
        if (stopping.load()) {
            if (channel.closeHandle) channel.closeHandle(socket);
            throw std::runtime_error("Track source cancelled");
        }
        {
            std::lock_guard<std::mutex> handle(socketLock_);
            socket_ = socket;
        }
        reconnecting = false;
        // Frames queued before the connection belong to no connection: they go. What the
        // session owed its client (a bounded set) leaves first.
        clearQueueLocked();
        for (OutgoingMessage& m : owed_.take()) {
            m.enqueuedAt = steadyNanoseconds();
            queue_.push(std::move(m), kTrackRelayQueueMax);
        }
    }
    established = true;
    status.connected = true;
    status.failing = false;
    status.attempts = 0;
    queueReady.notify_all();

    auto writerStop = std::make_shared<std::atomic<bool>>(false);
    auto writerFailed = std::make_shared<std::atomic<bool>>(false);
    std::thread writerThread =
        startThread(ThreadRole::trackRelayWriter, [this, writerStop, writerFailed] { writer(writerStop, writerFailed); });
    struct Finish {
        WebSocketTrackRelay& relay;
        std::shared_ptr<std::atomic<bool>> stop;
        std::thread& thread;
        ~Finish() {
            *stop = true;
            relay.closeConnection();
            if (thread.joinable()) thread.join();
        }
    } finish{*this, writerStop, writerThread};

    std::vector<std::uint8_t> buffer(kReceiveBytes);
    std::string message;
    IncomingMessageBound bound(kTrackRelayTextMax);
    for (;;) {
        if (stopping.load()) return kTrackRelayLost;
        ChannelHandle current;
        {
            std::lock_guard<std::mutex> lock(socketLock_);
            current = socket_;
        }
        if (!current) return kTrackRelayLost;
        std::uint32_t read = 0;
        std::uint32_t type = 0;
        if (channel.receive(current, buffer.data(), static_cast<std::uint32_t>(buffer.size()), read, type) != 0)
            return kTrackRelayLost;
        if (type == kWebSocketClose) return kTrackRelayRefused;
        if (type != kWebSocketUtf8Message && type != kWebSocketUtf8Fragment) throw InvalidControl("Invalid track control");
        if (read > buffer.size()) throw InvalidControl("Invalid track control");
        // A text past the bound is one control the client shaped: read to its end and dropped.
        if (const auto verdict = bound.next(message.size(), read, type == kWebSocketUtf8Message);
            verdict != IncomingMessageBound::Keep) {
            message.clear();
            if (verdict == IncomingMessageBound::Dropped) droppedControls_.fetch_add(1);
            continue;
        }
        message.append(reinterpret_cast<const char*>(buffer.data()), read);
        if (type != kWebSocketUtf8Message) continue;
        // A control one client shaped is that message's fault alone, never the session's: one that
        // does not parse, that this relay does not carry, that names another session (a client
        // that reconnects may re-send its previous session's controls) or whose handling fails is
        // dropped and counted.
        Json control;
        bool carried = false;
        try {
            control = parseRelayedControl(message);
            const Json& sessionId = jsonMember(&control, "sessionId");
            const Json& controlType = jsonMember(&control, "type");
            carried = sessionId.isString() && std::get<std::string>(sessionId) == connection.sessionId &&
                      controlType.isString() && isTrackControlType(std::get<std::string>(controlType));
        } catch (const std::exception&) {
        }
        message.clear();
        if (!carried) {
            droppedControls_.fetch_add(1);
            continue;
        }
        try {
            if (callbacks.clientMessage) callbacks.clientMessage(control);
        } catch (...) {
            droppedControls_.fetch_add(1);
        }
    }
}

}  // namespace host
