// The agent's adaptive-bitrate state: a send-rate controller engaged while the stream runs with
// adaptive bitrate, and the entries through which the host channel, the client's feedback and
// the UDP path move it. One mutex guards everything; the bitrate change callback runs with it
// held, so the callback must not call back into this state. `engaged` alone takes no lock, as
// every outbound message asks it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker/channel/rate/send_rate_controller.h"
#include "foundation/text/json.h"

namespace host {

// Validated members of a "stream.feedback" message.
struct StreamFeedback {
    std::string sessionId;
    std::uint16_t epoch = 0;
    std::uint64_t bytes = 0;
    std::uint64_t intervalUs = 0;
    std::uint64_t relayQueuedBytes = 0;
    std::vector<FeedbackFrame> frames;
};

// Nothing unless every member follows its rule (see media_rate_state.cpp).
std::optional<StreamFeedback> parseStreamFeedback(const Json& message);

class MediaRateState {
public:
    // (stream session id, new bitrate in bits per second): hands the bitrate to the encoder.
    using BitrateCallback = std::function<void(const std::string& sessionId, std::int32_t bitrate)>;

    // `steadyNs` is the steady clock in nanoseconds; the stream clock counts from engagement.
    explicit MediaRateState(std::function<std::int64_t()> steadyNs);

    // A stream with adaptive bitrate starts: a new controller (initial, maximum bitrate, frame
    // rate), the session id, the callback, and the stream clock's origin at now.
    void engage(std::int64_t initialBitrate, std::int64_t maxBitrate, std::int64_t fps, std::string sessionId,
                BitrateCallback onBitrateChange);
    // Stream start in the service, from "session.start": adaptive bitrate when "bitrateMode" is
    // "auto" (the stream's bitrate policy; for a tracks session between the controller's floor
    // and its "bitrate", tracksFollowTheLink); only then is a controller engaged. Otherwise the
    // state stays disengaged.
    void activate(const Json& sessionStart, BitrateCallback onBitrateChange);
    // The stream ended: no controller, no callback, the host channel carries media again.
    void disengage();
    bool engaged() const { return engaged_.load(); }
    // `lastReported` while engaged, else 0.
    std::int32_t currentBitrate();
    bool udpPathActive();
    // A copy of the engaged controller, for diagnostics and tests.
    std::optional<SendRateController> controller();

    // Stream-clock time now (microseconds since engagement, plus 1).
    std::uint64_t now();

    // The host channel's queue after a change: the age of its oldest message (microseconds),
    // its bytes and its messages. Backs the controller off when media waits too long while it
    // travels on the host channel. Only while engaged and no UDP path carries the media.
    void noteChannelBacklog(std::int64_t ageUs, std::uint64_t bytes, std::uint64_t count);
    // The host channel sender wrote `bytes` of media; also lowers the target while feedback is
    // missing, at most every 100 ms.
    void noteChannelSend(std::uint64_t bytes);
    // Every message on the service's outbound path while engaged: a compact "stream.info" sizes
    // the controller's floor to its picture and rate; a video or audio media frame is recorded
    // as sent. Anything else changes nothing.
    void onOutbound(bool text, const std::vector<std::uint8_t>& bytes);
    // ,"networkDelayMs":D,"deliveredKbps":K (each only when known) for the stream's statistics,
    // or nothing while not engaged.
    std::string deliveryMembers();
    // A media frame handed to the outbound path.
    void onSent(bool video, std::uint16_t epoch, std::uint64_t mediaTimestamp, std::uint64_t size, bool tile);
    // "stream.feedback" of the client; ignored unless engaged, no UDP path carries the media,
    // every member is valid and the session id is the stream's.
    void handleStreamFeedback(const Json& message);
    // The UDP path's callables: loss and round-trip feedback (returns `lastReported`, 0 when not
    // engaged), a send backlog, and a change of the path's state (returns the current bitrate).
    std::int32_t onUdpFeedback(std::uint64_t rtt, std::uint32_t received, std::uint32_t lost);
    void onUdpBacklog();
    std::int32_t onUdpActiveChanged(bool active);

private:
    std::uint64_t nowLocked() const;
    void reportLocked(bool force);

    std::function<std::int64_t()> steadyNs_;
    std::mutex mutex_;
    std::optional<SendRateController> controller_;
    std::atomic<bool> engaged_{false};  // controller_ is set; written under mutex_
    std::string sessionId_;
    BitrateCallback onBitrateChange_;
    std::int64_t originNs_ = 0;
    std::uint64_t lastChannelCheckAt_ = 0;
    bool udpPathActive_ = false;
};

// The host channel heartbeat's send-rate tick, once for every heartbeat sent with its size: the
// bytes count as delivered, and at most every 100 ms the time-driven rules run (a 15 % cut per
// second while video goes out without feedback, the probe upwards, the report of a changed
// target). Nothing while no controller is engaged.
void sendRateHeartbeatTick(MediaRateState& state, std::uint64_t bytes);

}  // namespace host
