#include "broker/udp/udp_media_path.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "stream/reports/stream_messages.h"

namespace host {

namespace {

constexpr std::uint64_t kStallUs = 1000000;
constexpr std::uint64_t kKeyRequestSpacingUs = 250000;
constexpr std::uint64_t kRecoverySpacingUs = 30000;
constexpr std::string_view kStreamInfoStart = "{\"type\":\"stream.info\"";

// Path events (stage 2 unless active): the errors of the road's operational events.
constexpr std::uint32_t kErrorStarted = 1;
constexpr std::uint32_t kErrorStreamReset = 2;
constexpr std::uint32_t kErrorStalled = 3;
constexpr std::uint32_t kErrorFrameTooLarge = 4;
constexpr std::uint32_t kErrorBacklog = 5;
constexpr std::uint32_t kErrorExhausted = 6;
constexpr std::uint32_t kErrorSealing = 7;
constexpr std::uint32_t kErrorLegEnded = 8;

bool startsWith(const std::vector<std::uint8_t>& bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; }

}  // namespace

std::optional<MediaFrameHeader> parseMediaFrameHeader(std::span<const std::uint8_t> m, bool expectAudio) {
    if (m.size() <= 12 || m[0] != (expectAudio ? 2 : 1)) return std::nullopt;
    if (expectAudio ? m[1] != 0 : (m[1] & ~1u) != 0) return std::nullopt;
    MediaFrameHeader header;
    header.key = (m[1] & 1) != 0;
    header.epoch = static_cast<std::uint16_t>(m[2] | (m[3] << 8));
    for (int i = 11; i >= 4; --i) header.timestamp = (header.timestamp << 8) | m[i];
    return header;
}

UdpMediaPath::UdpMediaPath(const UdpGrantId& id, UdpPathCallbacks callbacks, const UdpCryptoAccess& crypto,
                           std::function<std::uint64_t()> tokenSource)
    : id_(id), crypto_(&crypto), tokenSource_(std::move(tokenSource)), callbacks_(std::move(callbacks)) {}

UdpMediaPath::~UdpMediaPath() = default;

void UdpMediaPath::addEventLocked(bool active, std::uint32_t error, bool signal) {
    events_.push_back({active, error, signal, 0});
}

void UdpMediaPath::clearQueueLocked() {
    const auto audio = std::count_if(queue_.begin(), queue_.end(), [](const QueuedFrame& f) { return !f.video; });
    if (audio != 0) audioDropped.fetch_add(static_cast<std::uint64_t>(audio));
    queue_.clear();
    queuedBytes_ = 0;
}

bool UdpMediaPath::offer(bool text, std::vector<std::uint8_t>& message, bool recovery) {
    if (text) {
        onTextMessage(message);
        return false;
    }
    const bool audio = !message.empty() && message[0] == 2;
    const auto header = parseMediaFrameHeader(message, audio);
    if (!header) return false;
    const std::uint64_t fragments = udpFragmentCount(message.size());
    bool signal = false;
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        if (!audio) epoch_ = header->epoch;
        // The first key frame after a stream description always travels on the host channel.
        if (header->key && !keyframeSeen_) {
            keyframeSeen_ = true;
            return false;
        }
        if (state_ == kUdpPathReady && header->key) {
            if (fragments == 0) {
                state_ = kUdpPathIdle;
                addEventLocked(false, kErrorFrameTooLarge, false);
                return false;
            }
            state_ = kUdpPathActive;
            addEventLocked(true, kErrorStarted, false);
        }
        if (state_ != kUdpPathActive) return false;
        if (audio && fragments > kUdpAudioMaxFragments) return false;
        if (!audio && fragments == 0) {
            state_ = kUdpPathIdle;
            addEventLocked(false, kErrorFrameTooLarge, !header->key);
            return false;
        }
        if (queuedBytes_ + message.size() <= kUdpQueueMaxBytes) {
            queuedBytes_ += message.size();
            queue_.push_back({std::move(message), header->key, !audio, !audio && recovery});
            return true;
        }
        state_ = kUdpPathIdle;
        clearQueueLocked();
        addEventLocked(false, kErrorBacklog, false);
        signal = true;
    }
    if (signal) signalChange();
    return false;
}

void UdpMediaPath::onTextMessage(std::vector<std::uint8_t>& message) {
    if (startsWith(message, kStreamInfoStart)) {
        std::lock_guard<std::mutex> lock(stateLock_);
        keyframeSeen_ = false;
        readyAnnounced_ = false;
        if (state_ == kUdpPathActive) addEventLocked(false, kErrorStreamReset, false);
        state_ = kUdpPathIdle;
        return;
    }
    if (!keysInstalled.load() || message.empty() || message.back() != '}' ||
        !isStreamStatsText(std::string_view(reinterpret_cast<const char*>(message.data()), message.size())))
        return;
    std::uint8_t state = kUdpPathIdle;
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        state = state_;
    }
    const std::string members = ",\"udpPath\":" + std::to_string(state == kUdpPathActive ? 1 : 0) +
                                ",\"udpDatagrams\":" + std::to_string(datagrams.load()) +
                                ",\"udpRetransmits\":" + std::to_string(retransmits.load()) +
                                ",\"udpFallbacks\":" + std::to_string(fallbacks.load()) +
                                ",\"udpRecoveries\":" + std::to_string(recoveries.load()) +
                                ",\"udpBacklogKeys\":" + std::to_string(backlogKeys.load()) +
                                ",\"udpClientKeys\":" + std::to_string(clientKeys.load()) +
                                ",\"udpRefused\":" + std::to_string(refused.load());
    message.insert(message.end() - 1, members.begin(), members.end());
}

std::optional<std::string> UdpMediaPath::acceptKey(const Json& message, const std::string& sessionId,
                                                   std::int32_t bitrate) {
    if (!relayReady.load() || bitrate <= 0) return std::nullopt;
    const Json& protocol = jsonMember(&message, "protocol");
    const Json& publicKey = jsonMember(&message, "publicKey");
    if (!protocol.isString() || std::get<std::string>(protocol) != kUdpMediaProtocol || !publicKey.isString())
        return std::nullopt;
    const auto clientKey = decodeExactBase64(std::get<std::string>(publicKey), 32);
    if (!clientKey) return std::nullopt;
    // Only the first valid key message of a road is processed, even when it fails below.
    if (keyAccepted.exchange(true)) return std::nullopt;

    auto pair = X25519KeyPair::generate(*crypto_);
    if (!pair) return std::nullopt;
    const std::span<const std::uint8_t, 32> client(clientKey->data(), 32);
    auto okm = deriveUdpKeyBytes(*crypto_, *pair, client, sessionId);
    if (!okm) return std::nullopt;
    auto material = std::make_unique<UdpKeyMaterial>();
    splitUdpKeyMaterial(*okm, *material);
    std::fill(okm->begin(), okm->end(), std::uint8_t{0});
    std::string reply = udpKeyReply(pair->publicKey(), sessionId);
    std::lock_guard<std::mutex> lock(stateLock_);
    pendingKeys_ = std::move(material);
    initialRate_ = bitrate;
    return reply;
}

std::uint16_t UdpMediaPath::mediaEpoch() {
    std::lock_guard<std::mutex> lock(stateLock_);
    return epoch_;
}

std::uint8_t UdpMediaPath::state() {
    std::lock_guard<std::mutex> lock(stateLock_);
    return state_;
}

void UdpMediaPath::signalChange() {
    std::lock_guard<std::mutex> lock(callbackLock_);
    if (callbacks_.onChange) callbacks_.onChange();
}

void UdpMediaPath::setRateFrom(std::int32_t bitrate) {
    if (bitrate > 0 && flow_) flow_->rate = static_cast<double>(bitrate) / 8000000.0;
}

void UdpMediaPath::backOff(std::uint64_t now) {
    fallbacks.fetch_add(1);
    retryAt_ = now + backoff_;
    backoff_ = std::min(2 * backoff_, kUdpBackoffMaxUs);
}

void UdpMediaPath::installKeys(std::unique_ptr<UdpKeyMaterial> material, std::int32_t rate, std::uint64_t now) {
    sender_ = std::make_unique<UdpSender>(*crypto_, *material, id_);
    receiver_ = std::make_unique<UdpReceiver>(*crypto_, *material);
    flow_ = std::make_unique<UdpFlowControl>(rate, now, tokenSource_);
    keysInstalled = true;
    material->wipe();
}

void UdpMediaPath::pump(std::uint64_t now, const DatagramSink& send) {
    std::unique_ptr<UdpKeyMaterial> keys;
    std::deque<QueuedFrame> frames;
    std::vector<PathEvent> events;
    std::int32_t rate = 0;
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        keys = std::move(pendingKeys_);
        frames.swap(queue_);
        queuedBytes_ = 0;
        events.swap(events_);
        rate = initialRate_;
    }
    if (keys) installKeys(std::move(keys), rate, now);
    if (!flow_) return;

    for (const PathEvent& event : events) {
        active_ = event.active;
        if (active_) {
            activatedAt_ = now;
        } else if (event.error != kErrorStreamReset) {
            backOff(now);
        }
        if (event.signal) signalChange();
        {
            std::lock_guard<std::mutex> lock(callbackLock_);
            if (callbacks_.onActiveChanged) setRateFrom(callbacks_.onActiveChanged(event.active));
            if (callbacks_.onPathEvent) callbacks_.onPathEvent(event.active ? 1 : 2, event.error, event.cause);
        }
    }

    for (QueuedFrame& frame : frames) {
        const UdpAdmitResult result =
            frame.video ? flow_->admitFrame(std::move(frame.bytes), frame.key, frame.recovery)
                        : flow_->admitAudio(std::move(frame.bytes));
        if (result.needKey && since(now, lastKeyRequestAt_) >= kKeyRequestSpacingUs) {
            lastKeyRequestAt_ = now;
            backlogKeys.fetch_add(1);
            signalChange();
            std::lock_guard<std::mutex> lock(callbackLock_);
            if (callbacks_.onBacklog) callbacks_.onBacklog();
        }
    }

    healthCheck(now);

    if (!disabled_) {
        while (std::size_t length = flow_->nextDatagram(now, plaintext_.data())) {
            const std::size_t sealed = sender_ ? sender_->seal(std::span(plaintext_.data(), length), datagram_) : 0;
            if (sealed == 0) {
                fail(kErrorSealing, now, true, 0);
                break;
            }
            if (send) send(std::span<const std::uint8_t>(datagram_.data(), sealed));
        }
    }

    audioSent.fetch_add(std::exchange(flow_->audioFramesSent, 0));
    audioDropped.fetch_add(std::exchange(flow_->audioFramesDropped, 0));
    datagrams = flow_->datagramCount;
    retransmits = flow_->retransmitCount;
    recoveries = flow_->recoveryCount;
    refused = flow_->refusedFragments;
}

void UdpMediaPath::healthCheck(std::uint64_t now) {
    if (!flow_) return;
    if (active_) {
        if (flow_->nextVideoFrameId >= 4294967295u || flow_->nextAudioFrameId >= 4294967295u ||
            (sender_ && sender_->sequence() > kUdpSequenceMax)) {
            fail(kErrorExhausted, now, true, 0);
            return;
        }
        if (since(now, activatedAt_) < kStallUs || since(now, flow_->progressAt) < kStallUs) {
            stallNoted_ = false;
            // A stretch of healthy UDP as long as the back-off forgives the fallbacks before it:
            // otherwise a long session that once fell back a few times would keep every later
            // stall's media on the host channel for the longest back-off.
            if (since(now, activatedAt_) >= backoff_) backoff_ = kUdpBackoffStartUs;
            return;
        }
        std::uint32_t cause = 1;
        if (since(now, flow_->lastFeedbackAt) >= kStallUs) {
            const std::uint64_t streamFeedback = lastStreamFeedbackAt.load();
            if (streamFeedback != 0 && streamFeedback < now && now - streamFeedback > 999999) {
                // Neither road hears from the client: the client, not the road, is stuck.
                if (!stallNoted_) {
                    stallNoted_ = true;
                    std::lock_guard<std::mutex> lock(callbackLock_);
                    if (callbacks_.onPathEvent) callbacks_.onPathEvent(3, kErrorStalled, 1);
                }
                return;
            }
        } else {
            cause = (!flow_->tokenMismatch && flow_->receiving) ? 3 : 2;
        }
        if (!stallNoted_) {
            fail(kErrorStalled, now, false, cause);
        } else {
            stallNoted_ = false;
            activatedAt_ = now;
        }
        return;
    }
    bool signal = false;
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        const bool recent = lastValidFeedbackAt_ != 0 && since(now, lastValidFeedbackAt_) < kStallUs;
        if (state_ == kUdpPathReady && !recent) {
            state_ = kUdpPathIdle;
        } else if (state_ == kUdpPathIdle && recent && !disabled_ && !closed_ && flow_->feedbackSeen &&
                   now >= retryAt_) {
            if (keyframeSeen_) {
                state_ = kUdpPathReady;
                signal = true;
            } else if (!readyAnnounced_) {
                readyAnnounced_ = true;
                signal = true;
            }
        }
    }
    if (signal) signalChange();
}

void UdpMediaPath::fail(std::uint32_t error, std::uint64_t now, bool permanent, std::uint32_t cause) {
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        state_ = kUdpPathIdle;
        clearQueueLocked();
    }
    disabled_ = disabled_ || permanent;
    active_ = false;
    if (error != kErrorStreamReset) backOff(now);
    signalChange();
    std::lock_guard<std::mutex> lock(callbackLock_);
    if (callbacks_.onActiveChanged) setRateFrom(callbacks_.onActiveChanged(false));
    if (callbacks_.onPathEvent) callbacks_.onPathEvent(2, error, cause);
}

void UdpMediaPath::shutdown() {
    bool wasActive = false;
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        wasActive = state_ == kUdpPathActive;
        state_ = kUdpPathIdle;
        closed_ = true;
        clearQueueLocked();
    }
    if (!wasActive) return;
    {
        std::lock_guard<std::mutex> lock(callbackLock_);
        if (callbacks_.onActiveChanged) callbacks_.onActiveChanged(false);
    }
    signalChange();
    fallbacks.fetch_add(1);
    std::lock_guard<std::mutex> lock(callbackLock_);
    if (callbacks_.onPathEvent) callbacks_.onPathEvent(2, kErrorLegEnded, 0);
}

void UdpMediaPath::close() {
    bool wasActive = false;
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        wasActive = state_ == kUdpPathActive;
        state_ = kUdpPathIdle;
        closed_ = true;
    }
    std::lock_guard<std::mutex> lock(callbackLock_);
    if (wasActive) {
        if (callbacks_.onActiveChanged) callbacks_.onActiveChanged(false);
        if (callbacks_.onChange) callbacks_.onChange();
    }
    callbacks_.onChange = nullptr;
    callbacks_.onFeedback = nullptr;
    callbacks_.onBacklog = nullptr;
    callbacks_.onActiveChanged = nullptr;
    callbacks_.onRecovery = nullptr;
}

void UdpMediaPath::onDatagram(std::span<const std::uint8_t> datagram, std::uint64_t now) {
    if (!receiver_ || !flow_) return;
    const std::size_t length = receiver_->open(datagram, plaintext_);
    if (length == 0) return;
    const UdpFeedbackResult r = flow_->onMessage(std::span<const std::uint8_t>(plaintext_.data(), length), now);
    if (r.valid) {
        lastValidFeedbackAt_ = now;
        const std::uint32_t receivedDelta = r.received - prevReceived_;
        const std::uint32_t lostDelta = r.lost - prevLost_;
        prevReceived_ = r.received;
        prevLost_ = r.lost;
        if (active_) {
            std::lock_guard<std::mutex> lock(callbackLock_);
            if (callbacks_.onFeedback) setRateFrom(callbacks_.onFeedback(r.rtt, receivedDelta, lostDelta));
        }
    }
    if (r.keyRequest && active_ && r.epoch == mediaEpoch() && since(now, lastKeyRequestAt_) >= kKeyRequestSpacingUs) {
        lastKeyRequestAt_ = now;
        clientKeys.fetch_add(1);
        signalChange();
    }
    if (r.recovery && r.pts != 0 && active_ && r.epoch == mediaEpoch() &&
        since(now, lastRecoveryAt_) >= kRecoverySpacingUs) {
        lastRecoveryAt_ = now;
        flow_->keyRequestAt = now == 0 ? 1 : now;
        ++flow_->recoveryCount;
        std::lock_guard<std::mutex> lock(callbackLock_);
        if (callbacks_.onRecovery) {
            callbacks_.onRecovery(r.pts);
        } else if (callbacks_.onChange) {
            callbacks_.onChange();
        }
    }
}

}  // namespace host
