// The UDP road of one leg as the agent sees it. The agent's outbound path offers every message to
// it first; the path takes media frames only while it is active, and everything it refuses goes
// to the host channel. Behind it, on the leg's own thread, keys are installed, frames are paced
// and sealed, the client's datagrams are opened and its feedback decides whether the road is
// healthy. The road becomes ready when the client's feedback flows, active on the next key frame,
// and falls back to the host channel on a stall, an oversized backlog or a new stream
// description, retrying after a back-off of 30 s doubling up to 300 s; an active stretch as
// long as the back-off brings it back to 30 s.
//
// Threads: `offer`, `onTextMessage`, `acceptKey` and `mediaEpoch` run on the agent's threads and
// touch only what `stateLock` guards (and the atomics); everything else belongs to the leg's
// thread. Callables run only under `callbackLock`, never under `stateLock`; the two are never held
// together.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "broker/udp/udp_crypto.h"
#include "broker/udp/udp_flow_control.h"
#include "broker/udp/udp_grant.h"
#include "broker/udp/udp_packet_protection.h"
#include "foundation/text/json.h"

namespace host {

// The road's callables towards the agent (all may be empty).
struct UdpPathCallbacks {
    // Asks the stream for a key frame.
    std::function<void()> onChange;
    // Round trip (µs), received and lost datagram deltas; the new bitrate, or 0.
    std::function<std::int32_t(std::uint64_t rtt, std::uint32_t received, std::uint32_t lost)> onFeedback;
    std::function<void()> onBacklog;
    // The road became active or left it; the current bitrate, or 0.
    std::function<std::int32_t(bool active)> onActiveChanged;
    // Asks the stream to recover from a presentation time.
    std::function<void(std::uint64_t pts)> onRecovery;
    // An operational event of the road (stage, error, cause).
    std::function<void(std::uint32_t stage, std::uint32_t error, std::uint32_t cause)> onPathEvent;
};

// The media frame header of a binary media message (kind, flags, epoch and timestamp
// little-endian, payload behind byte 12).
struct MediaFrameHeader {
    bool key = false;
    std::uint16_t epoch = 0;
    std::uint64_t timestamp = 0;
};
// Longer than 12 bytes, kind 2 when `expectAudio` else 1, flags 0 for audio and only bit 0 for video.
std::optional<MediaFrameHeader> parseMediaFrameHeader(std::span<const std::uint8_t> message, bool expectAudio);

inline constexpr std::uint64_t kUdpQueueMaxBytes = 16777216;
inline constexpr std::uint64_t kUdpBackoffStartUs = 30000000;
inline constexpr std::uint64_t kUdpBackoffMaxUs = 300000000;

// States of the road.
inline constexpr std::uint8_t kUdpPathIdle = 0;
inline constexpr std::uint8_t kUdpPathReady = 1;
inline constexpr std::uint8_t kUdpPathActive = 2;

class UdpMediaPath {
public:
    struct QueuedFrame {
        std::vector<std::uint8_t> bytes;
        bool key = false;
        bool video = false;
        bool recovery = false;
    };
    struct PathEvent {
        bool active = false;
        std::uint32_t error = 0;
        bool signal = false;
        std::uint32_t cause = 0;
    };
    // Hands one sealed datagram to the active relay.
    using DatagramSink = std::function<void(std::span<const std::uint8_t> datagram)>;

    UdpMediaPath(const UdpGrantId& id, UdpPathCallbacks callbacks, const UdpCryptoAccess& crypto,
                 std::function<std::uint64_t()> tokenSource);
    ~UdpMediaPath();
    UdpMediaPath(const UdpMediaPath&) = delete;
    UdpMediaPath& operator=(const UdpMediaPath&) = delete;

    // ---- The agent's side. ----
    // True when the road took the frame (moved out of `message`): the caller wakes the leg and
    // sends nothing else. Text messages are never taken (see onTextMessage). `recovery` is the
    // recovery marker the caller cleared from a video frame.
    bool offer(bool text, std::vector<std::uint8_t>& message, bool recovery);
    // A "stream.info" resets the road; a "stream.stats" gains the road's counters (in place).
    void onTextMessage(std::vector<std::uint8_t>& message);
    // The client's "udp.key" for this road: the reply text to send on the host channel, or no
    // value when refused. Only the first valid key message is ever processed.
    std::optional<std::string> acceptKey(const Json& message, const std::string& sessionId, std::int32_t bitrate);
    // The epoch of the last video frame offered.
    std::uint16_t mediaEpoch();
    std::uint8_t state();

    // ---- The leg's thread. ----
    void pump(std::uint64_t now, const DatagramSink& send);
    void onDatagram(std::span<const std::uint8_t> datagram, std::uint64_t now);
    void healthCheck(std::uint64_t now);
    void fail(std::uint32_t error, std::uint64_t now, bool permanent, std::uint32_t cause);
    // The leg's thread ends: the road goes idle and closed for good.
    void shutdown();
    bool hasFlowControl() const { return flow_ != nullptr; }
    bool disabled() const { return disabled_; }
    bool active() const { return active_; }
    const UdpFlowControl* flowControl() const { return flow_.get(); }
    std::uint64_t retryAt() const { return retryAt_; }
    std::uint64_t backoff() const { return backoff_; }

    // ---- Any thread. ----
    // Calls onChange under callbackLock.
    void signalChange();
    // The leg is closed: the road goes idle and closed; when it was active the agent hears that
    // first; then no callable reaches the agent any more.
    void close();

    std::atomic<bool> relayReady{false};
    std::atomic<bool> keyAccepted{false};
    std::atomic<bool> keysInstalled{false};
    std::atomic<std::uint64_t> datagrams{0}, retransmits{0}, fallbacks{0}, lastStreamFeedbackAt{0}, recoveries{0},
        backlogKeys{0}, clientKeys{0}, refused{0};
    // Audio frames the road sent and dropped since the agent last took these counts.
    std::atomic<std::uint64_t> audioSent{0}, audioDropped{0};

private:
    void addEventLocked(bool active, std::uint32_t error, bool signal);
    // Empties the queue; the audio frames in it count as dropped.
    void clearQueueLocked();
    void setRateFrom(std::int32_t bitrate);
    void backOff(std::uint64_t now);
    void installKeys(std::unique_ptr<UdpKeyMaterial> material, std::int32_t rate, std::uint64_t now);

    const UdpGrantId id_;
    const UdpCryptoAccess* crypto_;
    std::function<std::uint64_t()> tokenSource_;

    std::mutex callbackLock_;
    UdpPathCallbacks callbacks_;

    std::mutex stateLock_;
    std::uint8_t state_ = kUdpPathIdle;
    bool keyframeSeen_ = false;
    bool readyAnnounced_ = false;
    bool closed_ = false;
    std::uint16_t epoch_ = 0;
    std::int32_t initialRate_ = 0;
    std::unique_ptr<UdpKeyMaterial> pendingKeys_;
    std::deque<QueuedFrame> queue_;
    std::uint64_t queuedBytes_ = 0;
    std::vector<PathEvent> events_;

    // The leg's thread.
    std::unique_ptr<UdpFlowControl> flow_;
    std::unique_ptr<UdpSender> sender_;
    std::unique_ptr<UdpReceiver> receiver_;
    std::uint64_t backoff_ = kUdpBackoffStartUs;
    std::uint64_t retryAt_ = 0;
    std::array<std::uint8_t, kUdpDatagramMaxBytes> datagram_{};
    std::array<std::uint8_t, kUdpDatagramMaxBytes> plaintext_{};
    bool active_ = false;
    bool disabled_ = false;
    bool stallNoted_ = false;
    std::uint64_t activatedAt_ = 0, lastValidFeedbackAt_ = 0, lastKeyRequestAt_ = 0, lastRecoveryAt_ = 0;
    std::uint32_t prevReceived_ = 0, prevLost_ = 0;
};

}  // namespace host
