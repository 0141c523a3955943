/*
 * Steers a stream's bitrate by feeding one SendRateController with what the host channel, the
 * client and the UDP path report. engage creates the controller and starts the stream clock; until
 * then, and after disengage, the entries find no controller and change nothing in it. An entry
 * takes the mutex, reads the clock, passes its measurement on and, where the target may have
 * moved, ends in reportLocked, which hands a changed bitrate to the callback. While the UDP path
 * is active, channel backlog and client feedback are ignored, so that only that path's own signals
 * count.
 */
#include "broker/channel/rate/media_rate_state.h"

#include <cstdio>
#include <string_view>

#include "stream/rate/stream_pacing.h"

#include <cmath>

#include "stream/session/session_start_rules.h"

namespace host {

namespace {

constexpr std::uint64_t kBacklogMessages = 48;
constexpr std::uint64_t kBacklogBytes = 4194304;
constexpr double kBacklogAgeBeyondCarried = 150000;
// The spans and spacings here are in microseconds, the unit of nowLocked.
constexpr std::uint64_t kCutSpacing = 150000;
constexpr std::uint64_t kOfferedSpan = 500000;
constexpr double kOfferedFloor = 0.7;
constexpr std::uint64_t kDeliveredSpan = 150000;
constexpr std::uint64_t kChannelCheckSpacing = 99999;
constexpr std::uint64_t kRecentVideo = 2000000;
constexpr std::uint64_t kFeedbackGrace = 1000000;
constexpr std::uint64_t kFeedbackSilence = 2000000;
constexpr std::uint64_t kSilenceCutSpacing = 999999;
// 2^53 - 1, the largest value up to which a double holds each whole number exactly.
constexpr double kSafeIntegerMax = 9007199254740991.0;
constexpr std::size_t kFeedbackFramesMax = 64;

bool wholeAtMost(const Json& value, double maximum, std::uint64_t& out) {
    double number = 0;
    if (!jsonWholeNumberAtMost(&value, maximum, number)) return false;
    out = static_cast<std::uint64_t>(number);
    return true;
}

}  // namespace

std::optional<StreamFeedback> parseStreamFeedback(const Json& message) {
    StreamFeedback feedback;
    const Json& sessionId = jsonMember(&message, "sessionId");
    if (!sessionId.isString()) return std::nullopt;
    feedback.sessionId = std::get<std::string>(sessionId);
    std::uint64_t epoch = 0;
    // The bound of 65535 makes the narrowing to 16 bits below lossless.
    if (!wholeAtMost(jsonMember(&message, "epoch"), 65535, epoch)) return std::nullopt;
    feedback.epoch = static_cast<std::uint16_t>(epoch);
    if (!wholeAtMost(jsonMember(&message, "bytes"), 1000000000, feedback.bytes)) return std::nullopt;
    if (!wholeAtMost(jsonMember(&message, "intervalUs"), 10000000, feedback.intervalUs)) return std::nullopt;
    const Json& relay = jsonMember(&message, "relayQueuedBytes");
    // An absent member leaves relayQueuedBytes at 0, but one that is present with a bad value
    // rejects the whole message, so the two cases must be told apart.
    const bool relayAbsent = message.isObject() && !std::get<JsonObject>(message).contains("relayQueuedBytes");
    if (!relayAbsent && !wholeAtMost(relay, 1000000000, feedback.relayQueuedBytes)) return std::nullopt;
    const Json& frames = jsonMember(&message, "frames");
    if (!frames.isArray()) return std::nullopt;
    const auto& list = std::get<JsonArray>(frames);
    if (list.size() > kFeedbackFramesMax) return std::nullopt;
    for (const auto& entry : list) {
        // Each entry is a pair of media timestamp and arrival time; a single malformed one
        // discards the whole report, not just that frame.
        if (!entry.isArray() || std::get<JsonArray>(entry).size() != 2) return std::nullopt;
        const auto& pair = std::get<JsonArray>(entry);
        FeedbackFrame frame;
        if (!wholeAtMost(pair[0], kSafeIntegerMax, frame.mediaTimestamp) ||
            !wholeAtMost(pair[1], kSafeIntegerMax, frame.arrivedAt)) {
            return std::nullopt;
        }
        feedback.frames.push_back(frame);
    }
    return feedback;
}

MediaRateState::MediaRateState(std::function<std::int64_t()> steadyNs) : steadyNs_(std::move(steadyNs)) {}

void MediaRateState::engage(std::int64_t initialBitrate, std::int64_t maxBitrate, std::int64_t fps,
                            std::string sessionId, BitrateCallback onBitrateChange) {
    std::lock_guard<std::mutex> lock(mutex_);
    controller_.emplace(initialBitrate, maxBitrate, fps);
    engaged_ = true;
    sessionId_ = std::move(sessionId);
    onBitrateChange_ = std::move(onBitrateChange);
    // The stream clock restarts here, so the time of the last channel check must go back to 0 with
    // it; an old, larger value would hold off the checks in noteChannelSend. udpPathActive_ is
    // left as it was.
    originNs_ = steadyNs_();
    lastChannelCheckAt_ = 0;
}

void MediaRateState::activate(const Json& sessionStart, BitrateCallback onBitrateChange) {
    const StreamBitratePolicy policy = parseStreamBitratePolicy(sessionStart);
    // A tracks session's bitrate (its tracks' together) is the most it runs at: it starts there,
    // and its road's pace and the client's reports move it below.
    const bool tracks = tracksFollowTheLink(sessionStart);
    if (!policy.adaptive && !tracks) {
        // Also ends whatever an earlier stream had engaged, so no old controller or callback lives
        // on.
        disengage();
        return;
    }
    // A tracks session gets the same value as start and maximum, so it can only move down from
    // there and back up to it.
    engage(policy.bitrate, tracks ? policy.bitrate : policy.bitrateMax, streamFps(sessionStart),
           jsonString(&jsonMember(&sessionStart, "sessionId")), std::move(onBitrateChange));
}

void MediaRateState::disengage() {
    // The callback runs under this same mutex, so once this returns it is neither running nor
    // called again until the next engage. Calling this from inside the callback would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    controller_.reset();
    engaged_ = false;
    sessionId_.clear();
    onBitrateChange_ = nullptr;
    lastChannelCheckAt_ = 0;
    udpPathActive_ = false;
}

std::int32_t MediaRateState::currentBitrate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return controller_ ? controller_->lastReported : 0;
}

bool MediaRateState::udpPathActive() {
    std::lock_guard<std::mutex> lock(mutex_);
    return udpPathActive_;
}

std::optional<SendRateController> MediaRateState::controller() {
    std::lock_guard<std::mutex> lock(mutex_);
    return controller_;
}

std::uint64_t MediaRateState::now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return nowLocked();
}

std::uint64_t MediaRateState::nowLocked() const {
    const std::int64_t elapsed = steadyNs_() - originNs_;
    // A clock read before the origin counts as the origin, so the stream clock never reads 0.
    return (elapsed > 0 ? static_cast<std::uint64_t>(elapsed) / 1000 : 0) + 1;
}

// The caller holds the mutex and has checked that controller_ is set; it is dereferenced here
// without a test.
void MediaRateState::reportLocked(bool force) {
    const auto change = controller_->takeBitrateChange(force);
    if (change && onBitrateChange_) onBitrateChange_(sessionId_, *change);
}

void MediaRateState::noteChannelBacklog(std::int64_t ageUs, std::uint64_t bytes, std::uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!controller_ || udpPathActive_) return;
    SendRateController& c = *controller_;
    const std::uint64_t t = nowLocked();
    c.prune(t);
    const bool backlog = count >= kBacklogMessages || bytes >= kBacklogBytes;
    const double offered = c.videoWindow.bitsPerSecond(t, kOfferedSpan);
    // The allowed age grows with the delay the controller already carries: with senderQueue at
    // 20000, a message must have waited more than 170000 microseconds.
    const bool waitedTooLong = c.senderQueue + kBacklogAgeBeyondCarried < static_cast<double>(ageUs);
    // Four mebibytes queued are enough alone. A high message count or a long wait counts only if
    // video was offered at 70 % of the target or more, for example 7 Mbit/s at a target of 10
    // Mbit/s.
    const bool pressed = bytes >= kBacklogBytes || ((backlog || waitedTooLong) && offered >= c.target * kOfferedFloor);
    // Testing t >= lastCutAt first keeps the unsigned difference from wrapping. The spacing lets
    // one cut take effect before the same backlog can cause another.
    if (pressed && t >= c.lastCutAt && t - c.lastCutAt >= kCutSpacing) {
        c.cut(t, c.deliveredWindow.bitsPerSecond(t, kDeliveredSpan));
    }
    reportLocked(false);
}

void MediaRateState::noteChannelSend(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!controller_) return;
    SendRateController& c = *controller_;
    const std::uint64_t t = nowLocked();
    c.prune(t);
    // Recorded on each call, ahead of the spacing check below, so the delivered rate misses no
    // bytes even when the timed rules are skipped.
    c.deliveredWindow.add(t, bytes);
    if (t <= lastChannelCheckAt_ || t - lastChannelCheckAt_ <= kChannelCheckSpacing) return;
    lastChannelCheckAt_ = t;
    const bool videoRecent = !c.videoWindow.samples.empty() && t >= c.videoWindow.samples.back().at &&
                             t - c.videoWindow.samples.back().at <= kRecentVideo;
    std::uint64_t feedbackAt = c.lastFeedbackAt;
    // Before the first report, silence is counted from one second after video began. With a start
    // at 1 this gives 1000001, so the first cut can come at 3000002 at the earliest.
    if (feedbackAt == 0 && c.videoStartedAt != 0) feedbackAt = c.videoStartedAt + kFeedbackGrace;
    // Media keeps leaving but the client has gone quiet: assume the worst, a little at a time.
    if (videoRecent && feedbackAt != 0 && t > feedbackAt && t - feedbackAt > kFeedbackSilence &&
        t - c.lastSilenceCutAt > kSilenceCutSpacing) {
        c.lastSilenceCutAt = t;
        // Repeated cuts compound, 10 Mbit/s going to 8.5 and then 7.225, but stop at minBitrate.
        c.target = std::max(0.85 * c.target, static_cast<double>(c.minBitrate));
    }
    c.probeUp(t);
    reportLocked(false);
}

void MediaRateState::onOutbound(bool text, const std::vector<std::uint8_t>& bytes) {
    if (text) {
        static constexpr std::string_view kInfo = "{\"type\":\"stream.info\"";
        // The prefix is 21 bytes long, so the length test must come first to keep the view inside
        // the buffer. The match is literal: a text with spaces or with another member in front is
        // passed over.
        if (bytes.size() <= 22 || std::string_view(reinterpret_cast<const char*>(bytes.data()), kInfo.size()) != kInfo)
            return;
        Json info;
        try {
            info = parseControlJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        } catch (...) {
            return;
        }
        const double width = jsonNumber(&jsonMember(&info, "width"), 0);
        const double height = jsonNumber(&jsonMember(&info, "height"), 0);
        const double fps = jsonNumber(&jsonMember(&info, "fpsTarget"), 0);
        // A missing member reads as 0 and fails its range. The ranges are tested before the casts,
        // and the product is taken in double, where it cannot overflow an integer.
        if (!isWholeNumberInRange(width, 16, 536870911) || !isWholeNumberInRange(height, 16, 2147483647) ||
            !isWholeNumberInRange(fps, 1, 60) || static_cast<std::int64_t>(width) % 2 != 0 ||
            static_cast<std::int64_t>(height) % 2 != 0 || width * height > 2863311530.0) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!controller_) return;
        SendRateController& c = *controller_;
        c.fps = static_cast<std::int32_t>(fps);
        // Capping the floor at maxBitrate keeps the bounds of the clamp below in order, as
        // std::clamp requires.
        c.minBitrate = std::min(c.maxBitrate, maxBitrateForFrame(static_cast<std::int32_t>(width),
                                                                 static_cast<std::int32_t>(height), c.fps));
        c.target = std::clamp(c.target, static_cast<double>(c.minBitrate), static_cast<double>(c.maxBitrate));
        reportLocked(true);
        return;
    }
    if (bytes.size() < 13 || (bytes[0] != 1 && bytes[0] != 2)) return;
    // Epoch and timestamp are little-endian, at bytes 2 to 3 and 4 to 11. The loop runs from the
    // highest byte down, so 0x10 at 4 and 0x27 at 5, with zeros after them, give 0x2710 = 10000.
    const auto epoch = static_cast<std::uint16_t>(bytes[2] | (bytes[3] << 8));
    std::uint64_t timestamp = 0;
    for (int i = 11; i >= 4; --i) timestamp = (timestamp << 8) | bytes[i];
    // The four marker bytes end at index 15, so a shorter frame is never read that far and simply
    // counts as no tile.
    const bool tile = bytes[0] == 1 && bytes.size() >= 16 && bytes[12] == 0x54 && bytes[13] == 0x53 &&
                      bytes[14] == 0x4C && bytes[15] == 0x31;
    // onSent takes the mutex itself, so it must not be held here.
    onSent(bytes[0] == 1, epoch, timestamp, bytes.size(), tile);
}

std::string MediaRateState::deliveryMembers() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!controller_) return {};
    const SendRateController& c = *controller_;
    const std::uint64_t t = nowLocked();
    std::string out;
    auto oneDecimal = [](double v) {
        char buffer[48];
        std::snprintf(buffer, sizeof buffer, "%.1f", v);
        return std::string(buffer);
    };
    // The delay is given only while its last sample is at most two seconds old. Each member starts
    // with a comma, to be appended behind existing members: a queueDelay of 12345 yields
    // ,"networkDelayMs":12.3.
    if (c.lastDelaySampleAt != 0 && t >= c.lastDelaySampleAt && t - c.lastDelaySampleAt <= 2000000 && c.queueDelay >= 0)
        out += ",\"networkDelayMs\":" + oneDecimal(static_cast<double>(c.queueDelay) / 1000.0);
    if (const double rate = c.averageRate(); rate > 0) out += ",\"deliveredKbps\":" + oneDecimal(rate / 1000.0);
    return out;
}

void MediaRateState::onSent(bool video, std::uint16_t epoch, std::uint64_t mediaTimestamp, std::uint64_t size,
                            bool tile) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!controller_) return;
    controller_->onSent(nowLocked(), video, epoch, mediaTimestamp, size, tile);
}

void MediaRateState::handleStreamFeedback(const Json& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!controller_ || udpPathActive_) return;
    const auto feedback = parseStreamFeedback(message);
    if (!feedback || feedback->sessionId != sessionId_) return;
    controller_->onStreamFeedback(nowLocked(), feedback->epoch, feedback->frames, feedback->bytes,
                                  feedback->intervalUs, feedback->relayQueuedBytes);
    reportLocked(false);
}

std::int32_t MediaRateState::onUdpFeedback(std::uint64_t rtt, std::uint32_t received, std::uint32_t lost) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!controller_) return 0;
    controller_->onLossFeedback(nowLocked(), rtt, received, lost);
    reportLocked(false);
    return controller_->lastReported;
}

void MediaRateState::onUdpBacklog() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!controller_) return;
    SendRateController& c = *controller_;
    const std::uint64_t t = nowLocked();
    c.prune(t);
    // Same 150 ms spacing as for the channel's backlog, but with 0 passed in place of a delivered
    // rate.
    if (t > c.lastCutAt && t - c.lastCutAt > 149999) c.cut(t, 0);
    reportLocked(false);
}

std::int32_t MediaRateState::onUdpActiveChanged(bool active) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active != udpPathActive_) {
        udpPathActive_ = active;
        // Only a real change makes the controller forget the path; a repeated report of the same
        // state keeps what it has learned.
        if (controller_) controller_->forgetPath();
    }
    return controller_ ? controller_->lastReported : 0;
}

void sendRateHeartbeatTick(MediaRateState& state, std::uint64_t bytes) {
    // A heartbeat is bytes the host channel wrote, like any media write.
    state.noteChannelSend(bytes);
}

}  // namespace host
