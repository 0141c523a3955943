// The target bitrate of a stream with adaptive bitrate. It watches what the host sends, what the
// client reports (stream feedback on the host channel, loss and round trips of the UDP path) and
// the pressure on the host channel's own queue, and moves the target down quickly and up slowly,
// with a probe that follows an encoder producing well above the target.
//
// A plain value: its owner (MediaRateState) holds the lock around every call. Times are
// microseconds of the stream clock (steady time since the stream started, plus 1, so 0 means
// never); rates are bits per second.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace host {

// A FIFO of (time, bytes) samples and the rate of its recent part.
struct RateWindow {
    struct Sample {
        std::uint64_t at = 0;
        std::uint64_t bytes = 0;
    };
    std::deque<Sample> samples;

    void add(std::uint64_t at, std::uint64_t bytes) { samples.push_back({at, bytes}); }
    // Drops samples more than `span` older than `now`.
    void trim(std::uint64_t now, std::uint64_t span);
    // Bytes of the newest samples younger than `span` (stopping at the first older one),
    // as bits per second over the whole span.
    double bitsPerSecond(std::uint64_t now, std::uint64_t span) const;
};

// One stream feedback frame entry: a frame's media timestamp and its arrival time.
struct FeedbackFrame {
    std::uint64_t mediaTimestamp = 0;
    std::uint64_t arrivedAt = 0;
};

class SendRateController {
public:
    static constexpr std::int32_t kMinBitrate = 2000000;
    static constexpr std::int32_t kMaxBitrateCeiling = 100000000;

    // `maxBitrate` is clamped to 2000000..100000000, `fps` to 1..60, the initial bitrate into
    // [minBitrate, maxBitrate]; that target is also the last reported bitrate.
    SendRateController(std::int64_t initialBitrate, std::int64_t maxBitrate, std::int64_t fps);

    // Advances the carried delay to `now` and trims the rate windows. First step of every
    // operation below that takes the time.
    void prune(std::uint64_t now);
    // A media frame handed to the outbound path.
    void onSent(std::uint64_t now, bool video, std::uint16_t epoch, std::uint64_t mediaTimestamp,
                std::uint64_t size, bool tile);
    // Stream feedback of the client (already validated).
    void onStreamFeedback(std::uint64_t now, std::uint16_t epoch, const std::vector<FeedbackFrame>& frames,
                          std::uint64_t bytes, std::uint64_t intervalUs, std::uint64_t relayQueuedBytes);
    // Loss and round-trip feedback of the UDP path.
    void onLossFeedback(std::uint64_t now, std::uint64_t rtt, std::uint32_t received, std::uint32_t lost);
    // The delay-driven step: decrease, undo or increase.
    void update(std::uint64_t now, bool delayInformation);
    // A quick back-off to half the target, or below 0.8 of `rate` when a rate is known.
    void cut(std::uint64_t now, double rate);
    void probeUp(std::uint64_t now);
    // Media moved to the other road (host channel or UDP): drops what was measured of the old
    // one (receive rates, delays, losses, delivered bytes) and keeps the target.
    void forgetPath();
    // The bitrate to announce, when the rounded target moved enough (or `force`); it becomes
    // `lastReported`.
    std::optional<std::int32_t> takeBitrateChange(bool force);

    // Receive rates of the stream feedback samples (0 when too little was reported).
    double averageRate() const;
    double recentRate() const;

    struct LossSample {
        std::uint64_t at = 0;
        std::uint64_t received = 0;
        std::uint64_t lost = 0;
    };
    struct SentFrame {
        std::uint64_t sentAt = 0;
        std::uint64_t mediaTimestamp = 0;
        std::uint32_t size = 0;
        std::uint32_t senderQueue = 0;
        std::uint16_t epoch = 0;
    };
    struct ReceiveSample {
        std::uint64_t interval = 0;
        std::uint64_t bytes = 0;
    };
    struct DelayBucket {
        std::uint64_t second = 0;
        std::int64_t minimum = 0;
    };

    std::int32_t maxBitrate = 0;
    std::int32_t minBitrate = 0;
    std::int32_t fps = 0;
    std::int32_t lastReported = 0;
    double target = 0;
    double senderQueue = 0;  // carried delay, microseconds, at most 3000000
    double knownGood = 0;
    std::uint64_t lastPruneAt = 0, videoStartedAt = 0, lastFeedbackAt = 0, lastDelaySampleAt = 0, lastBaseAt = 0,
                  holdUntil = 0, lastDecreaseAt = 0, lastUpdateAt = 0, lastCutAt = 0, lastSilenceCutAt = 0,
                  burstHoldUntil = 0, knownGoodAt = 0, probeSince = 0, probeHoldUntil = 0, undoDeadline = 0,
                  savedKnownGoodAt = 0;
    std::deque<LossSample> lossSamples;
    std::uint64_t lastLossAt = 0, lastLossDecreaseAt = 0, lossHoldUntil = 0;
    double lossRateAtDecrease = 0, targetAtFirstLoss = 0;
    bool lossHold = false;
    double savedTarget = 0, savedKnownGood = 0, collapseTarget = 0;
    std::int64_t minQueueDelay = 0, queueDelay = 0, relayQueueDelay = 0, lastDelay = 0, delayAtDecrease = 0,
                 baseDelay = 0;
    std::int32_t highDelayCount = 0;
    bool hasBase = false, probing = false, collapsed = false, wasCollapsed = false;
    std::deque<SentFrame> frameHistory;
    RateWindow videoWindow, otherWindow, regularVideoWindow, deliveredWindow;
    std::deque<ReceiveSample> receiveSamples;
    std::deque<DelayBucket> delayBuckets;

private:
    void observeDelay(std::uint64_t now, std::int64_t delay);
    void lossDecrease(std::uint64_t now, double base, double floorFactor, double lossRate);
    double clampTarget(double value) const;
    double otherRate(std::uint64_t now) const;
};

}  // namespace host
