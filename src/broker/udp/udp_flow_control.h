// What travels inside the UDP road's sealed datagrams, and how fast: the host cuts media frames
// into fragments of at most 1157 bytes, paces them with a credit bucket refilled from the target
// bitrate, interleaves heartbeats (sender reports), keeps sent video 600 ms for the client's
// retransmission requests, drops delta video when the backlog grows, and reads the client's
// feedback, loss and key-frame requests. A plain value owned by the leg's thread; times are
// microseconds of the steady clock. All wire fields are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace host {

inline constexpr std::size_t kUdpFragmentPayloadBytes = 1157;
inline constexpr std::size_t kUdpFragmentHeaderBytes = 10;
inline constexpr std::uint64_t kUdpFrameMaxBytes = 2048 * kUdpFragmentPayloadBytes;  // 2369536
inline constexpr std::size_t kUdpHeartbeatBytes = 26;
inline constexpr std::size_t kUdpFeedbackBytes = 34;
inline constexpr std::size_t kUdpAudioMaxFragments = 16;

// Plaintext message types (byte 0).
inline constexpr std::uint8_t kUdpMediaFragment = 1;
inline constexpr std::uint8_t kUdpFeedback = 2;
inline constexpr std::uint8_t kUdpRetransmitRequest = 3;
inline constexpr std::uint8_t kUdpKeyFrameRequest = 4;
inline constexpr std::uint8_t kUdpHeartbeat = 5;
inline constexpr std::uint8_t kUdpRecoveryRequest = 6;

// Fragment kinds (byte 1).
inline constexpr std::uint8_t kUdpFragmentVideo = 0;
inline constexpr std::uint8_t kUdpFragmentAudio = 1;
inline constexpr std::uint8_t kUdpFragmentRecovery = 2;

// 0 for an empty frame or one above 2369536 bytes, else ceil(length / 1157).
std::uint64_t udpFragmentCount(std::uint64_t length);

// Writes fragment `index` of `frame` (kind, frame sequence, index, count, payload) into `out`
// (at least 1167 bytes); its length.
std::size_t buildUdpFragment(std::uint8_t* out, std::uint8_t kind, std::uint32_t frameSequence,
                             std::span<const std::uint8_t> frame, std::uint32_t index);

struct OutFrame {
    std::vector<std::uint8_t> bytes;
    std::uint32_t frameId = 0;  // given with its first fragment
    std::uint16_t fragments = 0;
    std::uint16_t sentFragments = 0;
    bool key = false;
    bool recovery = false;  // only for a frame that is not a key frame
    std::uint64_t sentAt = 0;
};

struct UdpAdmitResult {
    bool accepted = false;
    bool needKey = false;
    bool refused = false;
};

struct UdpFeedbackResult {
    bool valid = false;
    bool keyRequest = false;
    bool recovery = false;
    std::uint16_t epoch = 0;
    std::uint32_t completeId = 0;
    std::uint32_t received = 0;
    std::uint32_t lost = 0;
    std::uint64_t rtt = 0;
    std::uint64_t pts = 0;
};

class UdpFlowControl {
public:
    // `bitrate` in bits per second (at least 1 counts); `tokenSource` gives 64 random bits (0 on
    // failure).
    UdpFlowControl(std::int32_t bitrate, std::uint64_t now, std::function<std::uint64_t()> tokenSource);

    UdpAdmitResult admitFrame(std::vector<std::uint8_t> bytes, bool key, bool recovery);
    UdpAdmitResult admitAudio(std::vector<std::uint8_t> bytes);
    // Builds the next plaintext message (at most 1167 bytes) into `out`; 0 when nothing may go now.
    std::size_t nextDatagram(std::uint64_t now, std::uint8_t* out);
    // One plaintext message of the client.
    UdpFeedbackResult onMessage(std::span<const std::uint8_t> message, std::uint64_t now);
    bool keyPending(std::uint64_t now) const;

    // The pacing buckets: `sendCredit` for first sends, `retransmitCredit` for requested resends.
    void refillUdpBuckets(std::uint64_t now);
    // The 26-byte sender report into `out` (rotating the echo token every 800 ms and serving a due
    // burst report); the time the next regular report is due.
    std::uint64_t buildUdpSenderReport(std::uint64_t now, std::uint8_t* out);

    std::function<std::uint64_t()> tokenSource;
    std::uint64_t lastRefillAt = 0, progressAt = 0, heartbeatAt = 0, tokenAt = 0;
    std::uint64_t token = 0, previousToken = 0;
    std::uint64_t srtt = 0;
    double rate = 0;  // bytes per microsecond
    double sendCredit = 0;
    double retransmitCredit = 0;
    bool feedbackSeen = false, dropping = false, receiving = true, tokenMismatch = false;
    std::uint32_t nextVideoFrameId = 1, nextAudioFrameId = 1;
    std::uint64_t queuedBytes = 0, protectedBytes = 0, historyBytes = 0;
    std::uint64_t probeAt = 0, lastKeySentAt = 0, keyRequestAt = 0;
    std::uint32_t probeCount = 0;
    std::uint64_t sentCount = 0, receivedAtCount = 0, lastFeedbackAt = 0;
    std::uint32_t prevReceived = 0, prevLost = 0, reportedCompleteId = 0, lastCompleteId = 0;
    std::deque<OutFrame> pending, history, audio;
    std::deque<std::uint64_t> retransmit;  // frame id in bits 0-31, fragment index in bits 32-47
    std::uint64_t datagramCount = 0, retransmitCount = 0, refusedFragments = 0, recoveryCount = 0;
    // Audio frames whose last fragment went out, and audio frames not taken; the road takes both.
    std::uint64_t audioFramesSent = 0, audioFramesDropped = 0;

private:
    void expireHistory(std::uint64_t now);
    void flushPending();
    void enqueue(std::vector<std::uint8_t> bytes, bool key, bool recovery);
    const OutFrame* findVideoFrame(std::uint32_t frameId) const;
    void onRetransmitRequest(std::span<const std::uint8_t> message, std::uint64_t now);
};

}  // namespace host
