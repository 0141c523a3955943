/*
 * Decides which plaintext datagram the UDP media sender emits next and adapts to what the client
 * reports. Admitted video waits in pending and audio in its own queue; nextDatagram writes one
 * datagram per call and moves finished video frames to history, from which lost fragments are
 * resent. onMessage takes the client's messages: feedback that echoes a known token opens
 * admission and measures the round trip, and retransmit requests fill the queue nextDatagram
 * drains. Two credit buckets, refilled from the caller's microsecond clock, pace video and limit
 * resends. No method takes a lock, so calls on one object must not overlap.
 */
#include "broker/udp/udp_flow_control.h"

#include <algorithm>
#include <utility>

namespace host {

namespace {

constexpr std::uint64_t kHeartbeatIntervalUs = 200000;
constexpr std::uint64_t kTokenLifetimeUs = 800000;
constexpr std::uint64_t kBurstFirstUs = 5000;
constexpr std::uint64_t kBurstSpacingUs = 20000;
constexpr std::uint64_t kHistoryAgeUs = 600000;
constexpr std::uint64_t kHistoryMaxBytes = 16777216;
constexpr std::size_t kRetransmitQueueMax = 2048;
constexpr std::size_t kAudioQueueMax = 64;
constexpr std::uint64_t kKeyRequestHoldUs = 250000;
constexpr std::uint64_t kKeyRttFallbackUs = 50000;
constexpr std::uint64_t kReceivingWindow = 16;
constexpr std::size_t kSealOverhead = 33;
// The 33 bytes of sealing plus the 10-byte header that buildUdpFragment writes.
constexpr std::size_t kRetransmitOverhead = 43;

// Numbers travel big-endian: 0x0102 is written as 01 02. The get functions below read the same
// order.
void put16(std::uint8_t* out, std::uint16_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 8);
    out[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}
void put64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}
std::uint16_t get16(const std::uint8_t* in) { return static_cast<std::uint16_t>((in[0] << 8) | in[1]); }
std::uint32_t get32(const std::uint8_t* in) {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}
std::uint64_t get64(const std::uint8_t* in) { return (std::uint64_t{get32(in)} << 32) | get32(in + 4); }

// Gives 0 when since lies ahead of now, so a clock that steps back does not make things look
// ancient.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now >= since ? now - since : 0; }

// The index must be below the frame's fragment count, otherwise the subtraction wraps.
std::size_t fragmentLength(std::size_t frameSize, std::uint32_t index) {
    return kUdpFragmentHeaderBytes + std::min(kUdpFragmentPayloadBytes, frameSize - index * kUdpFragmentPayloadBytes);
}

}  // namespace

// Rounds up, so one byte beyond a full payload needs a second fragment. A result of 0 means the
// frame cannot be sent. Callers narrow the count to 16 bits, which kUdpFrameMaxBytes has to allow
// for.
std::uint64_t udpFragmentCount(std::uint64_t length) {
    if (length == 0 || length > kUdpFrameMaxBytes) return 0;
    return (length + kUdpFragmentPayloadBytes - 1) / kUdpFragmentPayloadBytes;
}

// Needs room at out for the header and a full payload. Type, kind, frame number, index and count
// take 1 + 1 + 4 + 2 + 2 bytes.
std::size_t buildUdpFragment(std::uint8_t* out, std::uint8_t kind, std::uint32_t frameSequence,
                             std::span<const std::uint8_t> frame, std::uint32_t index) {
    out[0] = kUdpMediaFragment;
    out[1] = kind;
    put32(out + 2, frameSequence);
    put16(out + 6, static_cast<std::uint16_t>(index));
    put16(out + 8, static_cast<std::uint16_t>(udpFragmentCount(frame.size())));
    // Clamped to the frame's end, so an index past it yields a bare header instead of reading out
    // of bounds.
    const std::size_t start = std::min<std::size_t>(std::size_t{index} * kUdpFragmentPayloadBytes, frame.size());
    const std::size_t length = std::min(kUdpFragmentPayloadBytes, frame.size() - start);
    std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(start), length, out + kUdpFragmentHeaderBytes);
    return kUdpFragmentHeaderBytes + length;
}

// heartbeatAt starts at now, so the first nextDatagram call sends a report straight away and gives
// the client a token to echo.
UdpFlowControl::UdpFlowControl(std::int32_t bitrate, std::uint64_t now, std::function<std::uint64_t()> source)
    : tokenSource(std::move(source)), lastRefillAt(now), progressAt(now), heartbeatAt(now), tokenAt(now) {
    token = tokenSource ? tokenSource() : 0;
    // Bytes per microsecond: 8000000 bit/s gives 1.0. A bitrate of zero or less counts as 1, so
    // the rate stays positive.
    rate = static_cast<double>(std::max<std::int32_t>(bitrate, 1)) / 8000000.0;
    // At rate 1.0 the buckets start full at 18000 and 25000 bytes. The floor of 2400 lets a low
    // rate still collect enough credit for a full datagram. refillUdpBuckets repeats these caps,
    // so change both together.
    sendCredit = std::max(rate * 3 * 6000, 2400.0);
    retransmitCredit = rate * 0.25 * 100000;
}

void UdpFlowControl::refillUdpBuckets(std::uint64_t now) {
    // Unsigned on purpose: a clock read that went backwards refills to the caps.
    const double dt = static_cast<double>(now - lastRefillAt);
    lastRefillAt = now;
    sendCredit = std::min(std::max(3 * 6000 * rate, 2400.0), sendCredit + 3 * rate * dt);
    retransmitCredit = std::min(0.25 * 100000 * rate, retransmitCredit + 0.25 * rate * dt);
}

std::uint64_t UdpFlowControl::buildUdpSenderReport(std::uint64_t now, std::uint8_t* out) {
    // The old token is kept for one more period, because feedback already under way still echoes
    // it.
    if (elapsed(now, tokenAt) >= kTokenLifetimeUs) {
        previousToken = token;
        token = tokenSource ? tokenSource() : 0;
        tokenAt = now;
    }
    out[0] = kUdpHeartbeat;
    out[1] = 0;
    put32(out + 2, lastCompleteId);
    // onMessage reads an echoed time of 0 as no measurement, so a clock at 0 is sent as 1.
    put64(out + 6, now == 0 ? 1 : now);
    put64(out + 14, token);
    put32(out + 22, static_cast<std::uint32_t>(std::min<std::uint64_t>(srtt, 4294967295u)));
    // Steps the burst armed after a complete frame: with probeCount 2 the first report schedules
    // another 20 ms later, and the second sets probeAt to 0, which means no probe.
    if (probeAt != 0 && now >= probeAt) {
        const std::uint32_t before = probeCount;
        if (probeCount > 0) --probeCount;
        probeAt = before >= 2 ? now + kBurstSpacingUs : 0;
    }
    // Any report, probe or not, pushes the regular heartbeat 200 ms on.
    heartbeatAt = now + kHeartbeatIntervalUs;
    return heartbeatAt;
}

// Frames are appended as they complete, so the oldest is in front. Dropping stops once the front
// is at most 600 ms old and the total fits 16 MiB.
void UdpFlowControl::expireHistory(std::uint64_t now) {
    while (!history.empty() && (elapsed(now, history.front().sentAt) > kHistoryAgeUs || historyBytes > kHistoryMaxBytes)) {
        historyBytes -= history.front().bytes.size();
        history.pop_front();
    }
}

// The pointer holds only until history or pending changes. In pending only a partly sent front
// frame has a number; frames behind it get theirs with their first fragment.
const OutFrame* UdpFlowControl::findVideoFrame(std::uint32_t frameId) const {
    for (const OutFrame& frame : history) {
        if (frame.frameId == frameId) return &frame;
    }
    if (!pending.empty() && pending.front().sentFragments > 0 && pending.front().frameId == frameId)
        return &pending.front();
    return nullptr;
}

void UdpFlowControl::flushPending() {
    // A frame partly on the wire stays: the client already holds its first fragments.
    while (!pending.empty() && !(pending.size() == 1 && pending.front().sentFragments > 0)) {
        const OutFrame& last = pending.back();
        queuedBytes -= last.bytes.size();
        if (last.key || last.recovery) protectedBytes -= last.bytes.size();
        pending.pop_back();
    }
}

// queuedBytes counts what waits in pending; protectedBytes is the share of key and recovery
// frames. flushPending and nextDatagram must take off the same amounts, or admission and
// keyPending go wrong.
void UdpFlowControl::enqueue(std::vector<std::uint8_t> bytes, bool key, bool recovery) {
    OutFrame frame;
    frame.fragments = static_cast<std::uint16_t>(udpFragmentCount(bytes.size()));
    frame.key = key;
    // A key frame is not marked as recovery too, so each frame has one kind.
    frame.recovery = recovery && !key;
    queuedBytes += bytes.size();
    if (frame.key || frame.recovery) protectedBytes += bytes.size();
    frame.bytes = std::move(bytes);
    pending.push_back(std::move(frame));
}

// Takes a video frame or tells the caller why not. Until feedback with a valid token has arrived,
// nothing is queued.
UdpAdmitResult UdpFlowControl::admitFrame(std::vector<std::uint8_t> bytes, bool key, bool recovery) {
    UdpAdmitResult result;
    if (!feedbackSeen) return result;
    if (udpFragmentCount(bytes.size()) == 0) {
        result.refused = true;
        if (!key) {
            // Later delta frames build on the lost one, so they are dropped until a key frame
            // arrives.
            dropping = true;
            result.needKey = true;
        }
        return result;
    }
    if (key) {
        // A key frame needs nothing before it, so it ends dropping and replaces the unsent frames
        // in the queue.
        dropping = false;
        keyRequestAt = 0;
        flushPending();
    } else {
        // More delta video waiting than a quarter second at the target rate: drop until a key frame.
        if (dropping || static_cast<double>(queuedBytes - protectedBytes) > rate * 1.25 * 250000) {
            // At rate 1.0 the limit is 1.25 * 250000 = 312500 bytes, not counting key and recovery
            // frames. Once dropping is set, recovery frames are turned away as well; only an
            // accepted key frame clears it.
            dropping = true;
            result.needKey = true;
            return result;
        }
        if (recovery) {
            keyRequestAt = 0;
            flushPending();
        }
    }
    enqueue(std::move(bytes), key, recovery);
    result.accepted = true;
    return result;
}

UdpAdmitResult UdpFlowControl::admitAudio(std::vector<std::uint8_t> bytes) {
    UdpAdmitResult result;
    if (!feedbackSeen) {
        ++audioFramesDropped;
        return result;
    }
    const std::uint64_t fragments = udpFragmentCount(bytes.size());
    if (fragments == 0 || fragments > kUdpAudioMaxFragments) {
        ++audioFramesDropped;
        result.refused = true;
        return result;
    }
    // A full queue drops the new frame and keeps the older ones, one of which may be partly sent.
    if (audio.size() >= kAudioQueueMax) {
        ++audioFramesDropped;
        return result;
    }
    OutFrame frame;
    frame.fragments = static_cast<std::uint16_t>(fragments);
    frame.bytes = std::move(bytes);
    audio.push_back(std::move(frame));
    result.accepted = true;
    return result;
}

// Writes at most one datagram, in the order report, audio, resent video, new video, and returns
// its length. Zero means nothing is due or the credit does not suffice yet, so the caller should
// try again later.
std::size_t UdpFlowControl::nextDatagram(std::uint64_t now, std::uint8_t* out) {
    refillUdpBuckets(now);
    expireHistory(now);
    const bool probeDue = probeAt != 0 && now >= probeAt;
    // Waiting video makes the probe needless: completing that frame arms a new burst.
    if (probeDue && !pending.empty()) probeAt = 0;
    std::size_t length = 0;
    if (now >= heartbeatAt || (probeAt != 0 && now >= probeAt)) {
        buildUdpSenderReport(now, out);
        length = kUdpHeartbeatBytes;
    } else if (!audio.empty()) {
        OutFrame& frame = audio.front();
        // Numbered at the first fragment, so a frame that was dropped earlier leaves no gap in the
        // sequence. Reports and audio are not charged to sendCredit.
        if (frame.sentFragments == 0) frame.frameId = nextAudioFrameId++;
        length = buildUdpFragment(out, kUdpFragmentAudio, frame.frameId, frame.bytes, frame.sentFragments);
        if (++frame.sentFragments == frame.fragments) {
            audio.pop_front();
            ++audioFramesSent;
        }
    } else if (!retransmit.empty()) {
        while (!retransmit.empty()) {
            const std::uint64_t entry = retransmit.front();
            const std::uint32_t frameId = static_cast<std::uint32_t>(entry);
            const std::uint32_t index = static_cast<std::uint32_t>((entry >> 32) & 0xFFFF);
            const OutFrame* frame = findVideoFrame(frameId);
            // The frame may have left history since it was requested. Stale entries are skipped
            // without using credit.
            if (frame == nullptr || index >= frame->sentFragments) {
                retransmit.pop_front();
                continue;
            }
            const std::size_t needed = fragmentLength(frame->bytes.size(), index) + kSealOverhead;
            // The entry stays at the front, so new video cannot overtake the resend while credit
            // builds up.
            if (sendCredit < static_cast<double>(needed)) return 0;
            length = buildUdpFragment(out, frame->recovery ? kUdpFragmentRecovery : kUdpFragmentVideo, frameId,
                                      frame->bytes, index);
            sendCredit -= static_cast<double>(length + kSealOverhead);
            retransmit.pop_front();
            ++retransmitCount;
            break;
        }
    }
    // Also reached when the loop above found only stale entries, so the call is not wasted.
    if (length == 0 && retransmit.empty() && !pending.empty()) {
        OutFrame& frame = pending.front();
        const std::size_t needed = fragmentLength(frame.bytes.size(), frame.sentFragments) + kSealOverhead;
        if (sendCredit < static_cast<double>(needed)) return 0;
        if (frame.sentFragments == 0) frame.frameId = nextVideoFrameId++;
        length = buildUdpFragment(out, frame.recovery ? kUdpFragmentRecovery : kUdpFragmentVideo, frame.frameId,
                                  frame.bytes, frame.sentFragments);
        sendCredit -= static_cast<double>(length + kSealOverhead);
        if (++frame.sentFragments == frame.fragments) {
            // A key or recovery frame counts as pending until its last fragment is out; from then
            // on keyPending goes by lastKeySentAt.
            if (frame.key || frame.recovery) {
                lastKeySentAt = now;
                protectedBytes -= frame.bytes.size();
            }
            // The sizes, time and number must be taken or set before the move below empties the
            // frame.
            queuedBytes -= frame.bytes.size();
            historyBytes += frame.bytes.size();
            frame.sentAt = now;
            lastCompleteId = frame.frameId;
            history.push_back(std::move(frame));
            pending.pop_front();
            // Two extra reports soon after, so the client can tell the frame is complete.
            probeCount = 2;
            probeAt = now + kBurstFirstUs;
        }
    }
    if (length == 0) return 0;
    ++sentCount;
    ++datagramCount;
    return length;
}

// Tells whether a key or recovery frame is already on its way, so that a client request need not
// trigger another.
bool UdpFlowControl::keyPending(std::uint64_t now) const {
    if (protectedBytes != 0) return true;
    // For one round trip after sending, a request probably left the client before the frame got
    // there. Without a measurement 50 ms stands in.
    if (lastKeySentAt != 0 && now < lastKeySentAt + (srtt != 0 ? srtt : kKeyRttFallbackUs)) return true;
    // A nonzero keyRequestAt holds back further requests for 250 ms; an accepted key or recovery
    // frame resets it.
    return keyRequestAt != 0 && now < keyRequestAt + kKeyRequestHoldUs;
}

// The message must be at least 2 bytes long, which onMessage checks. Each of the n entries has 8
// bytes: frame number, first fragment, count. Two entries thus make 18 bytes.
void UdpFlowControl::onRetransmitRequest(std::span<const std::uint8_t> m, std::uint64_t now) {
    const std::size_t n = m[1];
    if (n < 1 || n > 64 || m.size() != 8 * n + 2) return;
    // The whole message is checked before any entry is acted on, so a malformed one queues
    // nothing.
    for (std::size_t i = 0; i < n; ++i) {
        if (get16(m.data() + 2 + 8 * i + 6) == 0) return;
    }
    refillUdpBuckets(now);
    expireHistory(now);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* entry = m.data() + 2 + 8 * i;
        const std::uint32_t frameId = get32(entry);
        const std::uint32_t first = get16(entry + 4);
        const std::uint32_t count = get16(entry + 6);
        const OutFrame* frame = findVideoFrame(frameId);
        if (frame == nullptr) continue;
        // Fragments not yet sent are cut off, since they will go out in their normal turn.
        const std::uint32_t end = std::min<std::uint32_t>(first + count, frame->sentFragments);
        for (std::uint32_t k = first; k < end; ++k) {
            const double cost = static_cast<double>(fragmentLength(frame->bytes.size(), k) - kUdpFragmentHeaderBytes +
                                                    kRetransmitOverhead);
            // Out of credit or queue space, the rest of the message is dropped; only the remainder
            // of this range is counted as refused.
            if (cost > retransmitCredit || retransmit.size() >= kRetransmitQueueMax) {
                refusedFragments += end - k;
                return;
            }
            retransmitCredit -= cost;
            // The frame number fills the low 32 bits and the index the next 16: frame 7, fragment
            // 3 is 0x300000007. nextDatagram unpacks it the same way.
            retransmit.push_back(std::uint64_t{frameId} | (std::uint64_t{k} << 32));
        }
    }
}

UdpFeedbackResult UdpFlowControl::onMessage(std::span<const std::uint8_t> m, std::uint64_t now) {
    UdpFeedbackResult result;
    if (m.size() == kUdpFeedbackBytes && m[0] == kUdpFeedback && m[1] == 0) {
        lastFeedbackAt = now;
        const std::uint64_t echoedToken = get64(m.data() + 26);
        // Zero is refused even if it equals a stored token, as it does when there is no token
        // source.
        if (echoedToken == 0 || (echoedToken != token && echoedToken != previousToken)) {
            tokenMismatch = true;
            return result;
        }
        feedbackSeen = true;
        tokenMismatch = false;
        const std::uint32_t completeId = get32(m.data() + 2);
        // Compared below by signed difference, so a counter wrapping from 4294967295 to 3 counts
        // as 4 forward, not as going back.
        const std::uint32_t received = get32(m.data() + 6);
        const std::uint32_t lost = get32(m.data() + 10);
        // Counters that went back belong to an older datagram overtaken by this path's newer ones.
        if (static_cast<std::int32_t>(received - prevReceived) < 0 || static_cast<std::int32_t>(lost - prevLost) < 0)
            return result;
        prevLost = lost;
        result.valid = true;
        result.completeId = completeId;
        result.received = received;
        result.lost = lost;
        const std::uint64_t echoed = get64(m.data() + 14);
        const std::uint64_t held = get32(m.data() + 22);
        // Takes off the time the client held the report: now 100000, echoed 60000 and held 10000
        // give 30000. The checks keep the unsigned subtraction from wrapping on bad values.
        if (echoed != 0 && echoed <= now && held <= now - echoed) {
            const std::uint64_t rtt = std::max<std::uint64_t>(1, now - echoed - held);
            // Each sample weighs one eighth: 20000 and a new 30000 give 21250. Zero means not
            // measured yet, which is why a sample is at least 1.
            srtt = srtt == 0 ? rtt : (7 * srtt + rtt) / 8;
            result.rtt = rtt;
        }
        if (received != prevReceived) {
            prevReceived = received;
            receivedAtCount = sentCount;
        }
        // False once 16 or more datagrams have gone out since the client's received count last
        // moved.
        receiving = sentCount - receivedAtCount < kReceivingWindow;
        // The client is stuck on an old frame while a newer one is fully sent, so progressAt is
        // left alone.
        if (completeId == reportedCompleteId && lastCompleteId > completeId) return result;
        reportedCompleteId = completeId;
        if (receiving) progressAt = now;
        return result;
    }
    // Other messages carry no token, so they are ignored until feedback has echoed a valid one.
    if (!feedbackSeen || m.size() < 2) return result;
    if (m[0] == kUdpRetransmitRequest) {
        onRetransmitRequest(m, now);
    } else if (m.size() == 4 && m[0] == kUdpKeyFrameRequest && m[1] == 0) {
        // The epoch is returned even when the request is suppressed.
        result.keyRequest = !keyPending(now);
        result.epoch = get16(m.data() + 2);
    } else if (m.size() == 16 && m[0] == kUdpRecoveryRequest && m[1] == 0) {
        result.recovery = !keyPending(now);
        result.epoch = get16(m.data() + 2);
        result.pts = get64(m.data() + 8);
    }
    return result;
}

}  // namespace host
