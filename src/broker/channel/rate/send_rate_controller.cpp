/*
 * Estimates how much video bitrate a link can take from what was sent, when it arrived and what
 * was lost. onSent records traffic and models the host's own send queue; feedback then enters
 * through onStreamFeedback or onLossFeedback, which measure the delay above a slowly moving base
 * and hand over to update to lower, restore or raise the target. cut lowers the target at once,
 * and takeBitrateChange hands out changes worth announcing. Times are microseconds that should not
 * run backwards, and a stamp of 0 means "not yet". Nothing here locks, so calls have to be
 * serialised by the caller.
 */
#include "broker/channel/rate/send_rate_controller.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace host {

namespace {

constexpr std::uint64_t kWindowSpan = 2000000;
constexpr std::uint64_t kOfferedSpan = 500000;
// A time, not a size: the send queue is kept as the microseconds it needs to drain, here at most 3
// s.
constexpr double kMaxSenderQueue = 3000000;
constexpr std::size_t kFrameHistoryMax = 1024;
constexpr std::uint64_t kFrameHistorySpan = 4000000;
constexpr std::size_t kReceiveSamplesMax = 5;
constexpr std::uint64_t kLossSpan = 300000;
constexpr std::int64_t kLowDelay = 30000;
constexpr std::size_t kFeedbackMatchesMax = 64;

// Age of a time stamp; a stamp from the future counts as new.
std::uint64_t since(std::uint64_t now, std::uint64_t at) { return now > at ? now - at : 0; }

}  // namespace

// Keeps a sample that is exactly `span` old, which bitsPerSecond with the same span no longer
// counts. Both rely on samples being added in time order.
void RateWindow::trim(std::uint64_t now, std::uint64_t span) {
    while (!samples.empty() && since(now, samples.front().at) > span) samples.pop_front();
}

// Divides by the whole span even if the window has only begun to fill, so the rate reads low at
// first. 437500 bytes in 500000 us give 7000000 bit/s.
double RateWindow::bitsPerSecond(std::uint64_t now, std::uint64_t span) const {
    if (span == 0) return 0;
    double bytes = 0;
    for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
        if (since(now, it->at) >= span) break;
        bytes += static_cast<double>(it->bytes);
    }
    return bytes * 8 * 1000000 / static_cast<double>(span);
}

SendRateController::SendRateController(std::int64_t initialBitrate, std::int64_t maximum, std::int64_t frameRate) {
    // The maximum is settled first, because the clamp of the target below needs a lower bound that
    // does not exceed the upper one.
    maxBitrate = static_cast<std::int32_t>(std::clamp<std::int64_t>(maximum, kMinBitrate, kMaxBitrateCeiling));
    minBitrate = kMinBitrate;
    fps = static_cast<std::int32_t>(std::clamp<std::int64_t>(frameRate, 1, 60));
    target = static_cast<double>(std::clamp<std::int64_t>(initialBitrate, minBitrate, maxBitrate));
    // The starting bitrate counts as already announced, so takeBitrateChange stays quiet until the
    // target moves.
    lastReported = static_cast<std::int32_t>(target);
}

double SendRateController::clampTarget(double value) const {
    return std::clamp(value, static_cast<double>(minBitrate), static_cast<double>(maxBitrate));
}

double SendRateController::otherRate(std::uint64_t now) const { return otherWindow.bitsPerSecond(now, kWindowSpan); }

// Brings the state up to `now`. The send queue is measured in drain time, so it shrinks by one
// microsecond for each one that passes, down to zero. A clock that steps back drains nothing.
void SendRateController::prune(std::uint64_t now) {
    if (lastPruneAt != 0 && lastPruneAt < now) {
        senderQueue = std::max(0.0, senderQueue - static_cast<double>(now - lastPruneAt));
    }
    lastPruneAt = std::max(lastPruneAt, now);
    videoWindow.trim(now, kWindowSpan);
    otherWindow.trim(now, kWindowSpan);
    regularVideoWindow.trim(now, kWindowSpan);
    deliveredWindow.trim(now, kWindowSpan);
}

void SendRateController::onSent(std::uint64_t now, bool video, std::uint16_t epoch, std::uint64_t mediaTimestamp,
                                 std::uint64_t size, bool tile) {
    // The queue has to drain up to now before this frame is added. At a target of 10 Mbit/s
    // without other traffic, 437500 bytes add 3500000 / 12500000 s, which is 280000 us.
    prune(now);
    const double other = otherRate(now);
    // The time the host needs to drain this frame at the pace it is allowed to send.
    senderQueue = std::min(kMaxSenderQueue, senderQueue + static_cast<double>(size) * 8 * 1000000 /
                                                              std::max(1.0, target * 1.25 + other));
    // Other traffic lengthens the queue and lowers the room left for video, but it has no
    // timestamp to match and does not start the video clock.
    if (!video) {
        otherWindow.add(now, size);
        return;
    }
    if (videoStartedAt == 0) videoStartedAt = now;
    videoWindow.add(now, size);
    // Tiles count as offered video and enter the history, but not the regular window, so they
    // cannot make probeUp believe that the encoder runs above its target.
    if (!tile) {
        // A frame of more than four average frames is a burst: hold increases until it drained.
        if (static_cast<double>(size) > target * 4 * 0.125 / fps) {
            // At 10 Mbit/s and 30 frames per second the limit is 10000000 * 4 / 8 / 30, about
            // 166667 bytes. Such a frame also stays out of the regular window.
            burstHoldUntil = std::max(burstHoldUntil, now + static_cast<std::uint64_t>(senderQueue) + 1600000);
        } else {
            regularVideoWindow.add(now, size);
        }
    }
    // The queue is stored with the frame as it stood after adding it, so that feedback can later
    // tell the host's own delay from the link's.
    SentFrame frame;
    frame.sentAt = now;
    frame.mediaTimestamp = mediaTimestamp;
    frame.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 4294967295u));
    frame.senderQueue = static_cast<std::uint32_t>(senderQueue);
    frame.epoch = epoch;
    frameHistory.push_back(frame);
    while (frameHistory.size() > kFrameHistoryMax ||
           (!frameHistory.empty() && since(now, frameHistory.front().sentAt) > kFrameHistorySpan)) {
        frameHistory.pop_front();
    }
}

// Rate over the stored receive reports, or 0 for "unknown" while they cover less than 200 ms
// together.
double SendRateController::averageRate() const {
    std::uint64_t interval = 0;
    double bytes = 0;
    for (const auto& s : receiveSamples) {
        interval += s.interval;
        bytes += static_cast<double>(s.bytes);
    }
    return interval >= 200000 ? bytes * 8 * 1000000 / static_cast<double>(interval) : 0;
}

// Adds up the newest reports until they cover 150 ms: of three reports of 100 ms it uses two. If
// all of them together fall short, averageRate falls short too and the result is 0.
double SendRateController::recentRate() const {
    std::uint64_t interval = 0;
    double bytes = 0;
    for (auto it = receiveSamples.rbegin(); it != receiveSamples.rend(); ++it) {
        interval += it->interval;
        bytes += static_cast<double>(it->bytes);
        if (interval > 149999) break;
    }
    if (interval < 150000) return averageRate();
    return bytes * 8 * 1000000 / static_cast<double>(interval);
}

// Keeps the smallest delay of each second for the current second and the ten before it, and takes
// the base from these. A lower delay moves the base down at once.
void SendRateController::observeDelay(std::uint64_t now, std::int64_t delay) {
    const std::uint64_t second = now / 1000000;
    auto bucket = std::find_if(delayBuckets.rbegin(), delayBuckets.rend(),
                               [second](const DelayBucket& b) { return b.second == second; });
    if (bucket != delayBuckets.rend()) {
        bucket->minimum = std::min(bucket->minimum, delay);
    } else {
        delayBuckets.push_back({second, delay});
    }
    while (!delayBuckets.empty() && delayBuckets.front().second + 10 < second) delayBuckets.pop_front();
    std::int64_t m = std::numeric_limits<std::int64_t>::max();
    for (const auto& b : delayBuckets) m = std::min(m, b.minimum);
    // A base that rises follows the buckets only slowly, so one quiet second cannot hide a queue.
    if (hasBase && baseDelay < m) {
        // The base may rise by 0.002 of the time since its last change, so by 2000 us after one
        // second.
        m = std::min(m, baseDelay + static_cast<std::int64_t>(static_cast<double>(since(now, lastBaseAt)) * 0.002));
    }
    baseDelay = m;
    hasBase = true;
    lastBaseAt = now;
}

void SendRateController::onStreamFeedback(std::uint64_t now, std::uint16_t epoch,
                                          const std::vector<FeedbackFrame>& frames, std::uint64_t bytes,
                                          std::uint64_t intervalUs, std::uint64_t relayQueuedBytes) {
    prune(now);
    lastFeedbackAt = now;
    // A report with an interval outside 10 ms to 5 s gives no usable rate, but it has already
    // renewed lastFeedbackAt and so still shows that the client answers.
    if (intervalUs >= 10000 && intervalUs <= 5000000) {
        receiveSamples.push_back({intervalUs, bytes});
        while (receiveSamples.size() > kReceiveSamplesMax) receiveSamples.pop_front();
    }
    struct Match {
        std::int64_t delay;
        std::int64_t senderQueue;
    };
    std::vector<Match> matches;
    for (const auto& f : frames) {
        if (matches.size() >= kFeedbackMatchesMax) break;
        // Searches from the newest frame back, and the epoch must match too, as a timestamp may
        // occur again in another epoch. Frames no longer in the history are passed over.
        for (auto it = frameHistory.rbegin(); it != frameHistory.rend(); ++it) {
            if (it->mediaTimestamp == f.mediaTimestamp && it->epoch == epoch) {
                // Arrival and sending may be read from different clocks, so this can be negative
                // or large. Only its distance from the base, measured the same way, has a meaning.
                matches.push_back({static_cast<std::int64_t>(f.arrivedAt) - static_cast<std::int64_t>(it->sentAt),
                                   static_cast<std::int64_t>(it->senderQueue)});
                break;
            }
        }
    }
    if (!matches.empty()) {
        // All delays go into the base before any is compared with it, or the early ones would be
        // judged against an outdated base.
        for (const auto& m : matches) observeDelay(now, m.delay);
        std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
        std::int64_t smallestBeyondSender = std::numeric_limits<std::int64_t>::max();
        for (const auto& m : matches) {
            const std::int64_t queued = std::max<std::int64_t>(0, m.delay - baseDelay);
            smallest = std::min(smallest, queued);
            // Takes off what the frame waited at the host. A delay of 250 ms over a base of 50 ms
            // with 80 ms of own queue leaves 120 ms for the link.
            smallestBeyondSender = std::min(smallestBeyondSender, queued - m.senderQueue);
        }
        minQueueDelay = smallest;
        queueDelay = std::max<std::int64_t>(0, smallestBeyondSender);
        lastDelaySampleAt = now;
    }
    // The floor of 1 Mbit/s keeps the division below away from zero. 1000000 relay bytes at a
    // drain of 12.5 Mbit/s stand for 640000 us, less the host's queue.
    const double drain = std::max({recentRate(), target * 1.25 + otherRate(now), 1000000.0});
    relayQueueDelay = std::max<std::int64_t>(
        0, static_cast<std::int64_t>(static_cast<double>(relayQueuedBytes) * 8000000 / drain - senderQueue));
    // 4 MiB waiting at the relay halve the target without going through update, at most once in
    // 300 ms.
    if (relayQueuedBytes >= 4194304 && since(now, lastCutAt) >= 300000) {
        cut(now, 0);
        return;
    }
    update(now, !matches.empty() || relayQueueDelay > kLowDelay);
}

void SendRateController::onLossFeedback(std::uint64_t now, std::uint64_t rtt, std::uint32_t received,
                                        std::uint32_t lost) {
    prune(now);
    lastFeedbackAt = now;
    // A round trip of 0 means that none was measured: delay values stay as they are and update
    // will neither raise nor lower the target for delay.
    if (rtt != 0) {
        const std::int64_t roundTrip = static_cast<std::int64_t>(std::min<std::uint64_t>(rtt, INT64_MAX / 2));
        observeDelay(now, roundTrip);
        lastDelaySampleAt = now;
        minQueueDelay = queueDelay = std::max<std::int64_t>(0, roundTrip - baseDelay);
    }
    if (lost != 0) lastLossAt = now;
    lossSamples.push_back({now, received, lost});
    while (!lossSamples.empty() && since(now, lossSamples.front().at) > kLossSpan) lossSamples.pop_front();

    std::uint64_t lostSum = 0, lossy = 0, sinceFirstLoss = 0, all = 0;
    for (const auto& s : lossSamples) {
        lostSum += s.lost;
        if (s.lost > 0) ++lossy;
        if (lossy > 0) sinceFirstLoss += s.received + s.lost;
        all += s.received + s.lost;
    }
    // The rate is taken from the first lossy report on, so clean reports before it do not dilute
    // the loss. Below 30 packets in all it counts as 0.
    const std::uint64_t denominator = sinceFirstLoss >= 30 ? sinceFirstLoss : all;
    const double lossRate = denominator < 30 ? 0.0 : static_cast<double>(lostSum) / static_cast<double>(denominator);

    if (since(now, lastLossAt) >= 2000000 || lossRate > 1.25 * lossRateAtDecrease) lossHold = false;
    if (lossy == 0) targetAtFirstLoss = 0;
    if (lostSum > 0 && (lossRate >= 0.01 || lossy >= 3) && now >= lossHoldUntil && !probing && !lossHold) {
        // A single lossy report causes a mild decrease, with 0.85 as the lowest factor: 5 lost of
        // 100 turn 10 Mbit/s into 9025000. The earlier target is remembered.
        if (lossy < 2) {
            if (targetAtFirstLoss == 0) {
                targetAtFirstLoss = target;
                lossDecrease(now, target, 0.85, lossRate);
                return;
            }
        } else if (lastLossDecreaseAt != 0 && since(now, lastLossDecreaseAt) < 3000000 &&
                   lossRate >= 0.8 * lossRateAtDecrease && lossRate <= 1.25 * lossRateAtDecrease) {
            // The same loss as at the last decrease: that decrease has not had its effect yet.
            lossHold = true;
        } else {
            // Starts from the target before the first decrease, so the two do not multiply. At 10
            // % loss 10 Mbit/s becomes 8.55, not 0.855 of the 9.025 already reached.
            const double base = targetAtFirstLoss != 0 ? targetAtFirstLoss : target;
            lossHold = false;
            lossRateAtDecrease = lossRate;
            lastLossDecreaseAt = now;
            lossSamples.clear();
            targetAtFirstLoss = 0;
            const std::uint64_t roundTrip = rtt != 0 ? std::min<std::uint64_t>(rtt, 1ull << 40) : 50000;
            // Waits two round trips plus 300 ms, at least 400 ms, for the decrease to show. The
            // cap on the round trip keeps this sum from overflowing.
            holdUntil = lossHoldUntil = now + std::max<std::uint64_t>(2 * roundTrip + 300000, 400000);
            lossDecrease(now, base, 0.3, lossRate);
            return;
        }
    }
    update(now, rtt != 0);
}

// Takes at least 5 % off `base` and no more than `floorFactor` allows. The result does not exceed
// the present target unless the minimum demands it, and it becomes the known good rate near which
// growth is slow.
void SendRateController::lossDecrease(std::uint64_t now, double base, double floorFactor, double lossRate) {
    const double factor = std::min(0.95, std::max(floorFactor, (1 - lossRate) * 0.95));
    target = clampTarget(std::min(target, base * factor));
    lastDecreaseAt = now;
    knownGood = target;
    knownGoodAt = now;
}

// Compares the present delay with the previous one and then does one thing: undo a false alarm,
// decrease, or grow. Without delay information only probing runs, so a silent link never leads to
// growth here.
void SendRateController::update(std::uint64_t now, bool delayInformation) {
    probeUp(now);
    if (!delayInformation) return;
    const std::int64_t e = std::max(queueDelay, relayQueueDelay);
    const std::int64_t previous = lastDelay;
    lastDelay = e;
    // Above 30 ms and not more than a tenth below the last value, so a delay that merely stays
    // high counts as rising.
    const bool rising = e > kLowDelay && 10 * e >= 9 * previous;
    if (rising) {
        ++highDelayCount;
    } else {
        highDelayCount = 0;
        if (e <= kLowDelay) {
            delayAtDecrease = 0;
            wasCollapsed = false;
        }
    }
    const bool falling = 10 * e < 9 * previous;
    if (undoDeadline != 0 && now >= undoDeadline) undoDeadline = 0;
    const double other = otherRate(now);
    // After a collapse there was too little video to judge a rate by, so a low delay is enough.
    // Otherwise the client must have received 1.1 times the old target and other traffic.
    const bool good = collapsed ? e <= kLowDelay : recentRate() >= (other + savedTarget) * 1.1;

    if (undoDeadline != 0 && falling && good) {
        // The delay fell while the client still received well: the decrease was a false alarm.
        target = savedTarget;
        knownGood = savedKnownGood;
        knownGoodAt = savedKnownGoodAt;
        holdUntil = now + 200000;
        undoDeadline = 0;
        delayAtDecrease = 0;
        highDelayCount = 0;
        return;
    }

    const double video500 = videoWindow.bitsPerSecond(now, kOfferedSpan);
    // Two rising reports in a row are needed, or one above 400 ms, and the hold of the last change
    // must be over.
    if ((highDelayCount >= 2 || (rising && e > 400000)) && now >= holdUntil) {
        lastDecreaseAt = now;
        highDelayCount = 0;
        // With 400 ms at the last decrease, anything below 340 ms counts as draining and only
        // extends the hold by 200 ms.
        if (delayAtDecrease != 0 && e < delayAtDecrease * 85 / 100) {
            // The last decrease is already draining the queue.
            delayAtDecrease = e;
            holdUntil = now + 200000;
            return;
        }
        if (!probing) {
            // Less than 0.7 of the target was offered, so the received rate shows what the encoder
            // made rather than what the link can carry, and it is left out below.
            collapsed = target * 0.7 > video500;
            // Set only on the first collapse of a series, so an undo returns to the target from
            // before all of them.
            if (collapsed && !wasCollapsed) collapseTarget = target;
            wasCollapsed = collapsed;
            const double base = collapsed ? collapseTarget : target;
            savedKnownGood = knownGood;
            savedKnownGoodAt = knownGoodAt;
            savedTarget = base;
            undoDeadline = now + (collapsed ? 3000000 : 1000000);
            const double rx = std::max(averageRate() * 0.5, recentRate());
            // Takes 0.85 of the target, or less if the received rate says so: 8 Mbit/s received at
            // 100 ms of delay allow 7.2, which is lower than 8.5 of a 10 Mbit/s target.
            double candidate = target * 0.85;
            if (rx > 0 && !collapsed) {
                candidate = std::min(
                    candidate, rx * std::clamp(1 - static_cast<double>(e) / 1000000, 0.4, 0.95) - other);
            }
            target = clampTarget(candidate);
            if (rx > 0 && !collapsed && recentRate() >= averageRate() * 0.5) {
                knownGoodAt = now;
                knownGood = std::max(rx - other, static_cast<double>(minBitrate));
            }
        }
        delayAtDecrease = std::max<std::int64_t>(e, 1);
        // A longer queue gets more time to drain before the next step, between 300 ms and 1 s.
        holdUntil = now + static_cast<std::uint64_t>(std::clamp<std::int64_t>(e, 300000, 1000000));
        return;
    }

    // Capped at 200 ms, so a long gap between reports does not turn into one big step.
    const std::uint64_t dt = lastUpdateAt != 0 ? std::min<std::uint64_t>(since(now, lastUpdateAt), 200000) : 100000;
    lastUpdateAt = now;
    const bool recentLoss = lastLossAt != 0 && since(now, lastLossAt) < 1000000;
    // Growth needs an almost empty queue, some time since the last decrease, burst or loss, and
    // video that really uses 0.7 of the target. Otherwise the target would climb without being
    // tested.
    if (e < 10000 && now >= holdUntil && since(now, lastDecreaseAt) >= 500000 && now >= burstHoldUntil && !probing &&
        !recentLoss && target * 0.7 <= video500) {
        // Slow growth near a rate that was delivered well, faster elsewhere.
        const bool nearKnownGood = knownGood > 0 && since(now, knownGoodAt) < 30000000 && 0.9 * knownGood <= target &&
                                   target <= 1.15 * knownGood;
        const double g = nearKnownGood ? 1.006 : 1.03;
        // 10 Mbit/s becomes 10.3 after 100 ms, or 10.06 near the known good rate. With 7 Mbit/s
        // offered it stops at 1.5 times that, 10.5, but this limit does not lower the target.
        target = std::min({static_cast<double>(maxBitrate), target * std::pow(g, static_cast<double>(dt) / 100000),
                           std::max(video500 * 1.5, target)});
    }
}

// Halves the target, or goes to 0.8 of the delivered `rate` less other traffic if that is lower; a
// rate of 0 means unknown. The stamps are set even while probing, when the target stays. Spacing
// the cuts is up to the callers.
void SendRateController::cut(std::uint64_t now, double rate) {
    holdUntil = now + 500000;
    lastDecreaseAt = lastCutAt = now;
    if (probing) return;
    double b = target * 0.5;
    if (rate > 0) b = std::min(b, rate * 0.8 - otherRate(now));
    target = clampTarget(b);
}

void SendRateController::probeUp(std::uint64_t now) {
    // Before 2 s of video the regular window is not full and its rate would read low.
    if (videoStartedAt == 0 || since(now, videoStartedAt) < 2000000) return;
    const double r = regularVideoWindow.bitsPerSecond(now, kWindowSpan);
    if (r > 1.5 * target && target < maxBitrate) {
        if (probeSince == 0) probeSince = now;
        // The encoder has produced well above the target for a while: follow it.
        if (since(now, probeSince) >= 2000000) {
            probing = true;
            probeHoldUntil = now + 5000000;
            // A rate of 16 Mbit/s over a target of 10 gives 12.3. The timer restarts, so the next
            // step needs another 2 s above 1.5 times the new target.
            target = std::min(std::max(target, r / 1.3), static_cast<double>(maxBitrate));
            probeSince = now;
        }
        return;
    }
    probeSince = 0;
    // Probing blocks cuts and decreases, so it ends once 5 s have passed since the last step and
    // the rate is below 1.2 times the target.
    if (probing && now >= probeHoldUntil && r < 1.2 * target) probing = false;
}

void SendRateController::forgetPath() {
    // Delay and loss measured on the other road say nothing about this one.
    receiveSamples.clear();
    // The base for the new path is built from nothing. Target, known good rate, sent frames, send
    // queue and the general hold stay, since they describe the stream or the host.
    delayBuckets.clear();
    deliveredWindow.samples.clear();
    lossSamples.clear();
    hasBase = false;
    lastDelaySampleAt = 0;
    highDelayCount = 0;
    minQueueDelay = queueDelay = relayQueueDelay = lastDelay = delayAtDecrease = 0;
    lastLossAt = lastLossDecreaseAt = lossHoldUntil = 0;
    lossRateAtDecrease = targetAtFirstLoss = 0;
    lossHold = false;
}

// Returns the rounded target if it is worth telling the encoder, and notes it as announced. Small
// changes add up, because the comparison is with the last announced value: from 10 Mbit/s, 150000
// stays back and 200000 goes out.
std::optional<std::int32_t> SendRateController::takeBitrateChange(bool force) {
    const std::int64_t b = std::llround(target);
    if (b == lastReported) return std::nullopt;
    const std::int64_t last = lastReported;
    // Reaching a bound is announced however small the step, or the encoder could stay up to 2 %
    // away from it for good.
    if (b == minBitrate || b == maxBitrate || force || std::llabs(last - b) >= last / 50) {
        lastReported = static_cast<std::int32_t>(b);
        return lastReported;
    }
    return std::nullopt;
}

}  // namespace host
