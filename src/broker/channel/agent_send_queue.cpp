#include "broker/channel/agent_send_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace host {

namespace {

bool isMedia(std::uint8_t queueClass) { return queueClass != kQueueControl; }

bool isVideo(std::uint8_t queueClass) { return queueClass == kQueueVideoDelta || queueClass == kQueueVideoKey; }

bool isCursorStateFrame(const OutgoingMessage& message) {
    return !message.text && !message.capabilitiesMarker && message.payload.size() == kCursorStateFrameSize &&
           message.payload[0] == 3 && message.payload[12] == 2;
}

}  // namespace

QueueClass classifyOutgoing(const OutgoingMessage& message) {
    const auto& p = message.payload;
    if (message.text || message.capabilitiesMarker || p.size() < 13) return kQueueControl;
    if (p[0] == 2) return kQueueAudio;
    if (p[0] != 1) return kQueueControl;
    if (p.size() >= 16 && std::memcmp(p.data() + 12, "TSL1", 4) == 0) return kQueueLosslessTile;
    return (p[1] & 1) ? kQueueVideoKey : kQueueVideoDelta;
}

void AgentSendQueue::added(const OutgoingMessage& message) {
    if (isMedia(message.queueClass)) {
        ++mediaCount_;
        mediaBytes_ += message.payload.size();
    } else {
        ++controlCount_;
        controlBytes_ += message.payload.size();
    }
}

void AgentSendQueue::removed(const OutgoingMessage& message) {
    if (isMedia(message.queueClass)) {
        --mediaCount_;
        mediaBytes_ -= message.payload.size();
    } else {
        --controlCount_;
        controlBytes_ -= message.payload.size();
    }
}

bool AgentSendQueue::mediaFull(std::size_t mediaLimit, std::size_t incoming) const {
    return mediaCount_ >= mediaLimit || mediaBytes_ + incoming > kMediaQueueMaxBytes;
}

void AgentSendQueue::mergeCursorState(OutgoingMessage& frame) {
    // At most one cursor state per epoch waits; a position an older frame carried survives.
    bool remembered = false;
    std::uint8_t position[8] = {};
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (isCursorStateFrame(*it) && it->payload[2] == frame.payload[2] && it->payload[3] == frame.payload[3]) {
            if (it->payload[13] & 2) {
                std::memcpy(position, it->payload.data() + 20, 8);
                remembered = true;
            }
            removed(*it);
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
    if (remembered && !(frame.payload[13] & 2)) {
        frame.payload[13] |= 2;
        std::memcpy(frame.payload.data() + 20, position, 8);
    }
}

bool AgentSendQueue::holdsVideo(std::uint8_t stream) const {
    return std::any_of(queue_.begin(), queue_.end(),
                       [&](const OutgoingMessage& m) { return isVideo(m.queueClass) && m.stream == stream; });
}

std::uint64_t AgentSendQueue::removeVideo(bool all, std::uint8_t stream, bool skip, bool& started) {
    std::uint64_t count = 0;
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (isVideo(it->queueClass) && (all || it->stream == stream)) {
            if (skip && !skipping_.test(it->stream)) {
                skipping_.set(it->stream);
                started = true;
            }
            removed(*it);
            it = queue_.erase(it);
            ++count;
        } else {
            ++it;
        }
    }
    return count;
}

QueuePushResult AgentSendQueue::push(OutgoingMessage message, std::size_t mediaLimit) {
    QueuePushResult result;
    if (rules_.classify) {
        rules_.classify(message);
    } else {
        message.queueClass = classifyOutgoing(message);
        message.stream = 0;
    }
    const std::uint8_t c = message.queueClass;
    const std::uint8_t stream = message.stream;
    const std::size_t n = message.payload.size();

    if (c == kQueueControl) {
        if (isCursorStateFrame(message)) mergeCursorState(message);
        if (controlCount_ >= kControlQueueMaxMessages || controlBytes_ + n > kControlQueueMaxBytes) {
            result.stalled = true;
            return result;
        }
        added(message);
        queue_.push_back(std::move(message));
        result.accepted = true;
        return result;
    }

    // Past the pace's budget: a delta or tile waits for nothing that could carry it in time, and
    // a key frame makes the video of its stream queued before it needless.
    if (mediaBytes_ > 0 && mediaBytes_ + n > mediaBudget_) {
        if (c == kQueueVideoDelta || c == kQueueLosslessTile) {
            if (c == kQueueVideoDelta) {
                result.videoDropped += 1;
                skipping_.set(stream);
                result.skippingVideo = true;
            } else {
                result.otherDropped += 1;
            }
            return result;
        }
        if (c == kQueueVideoKey) {
            bool ignored = false;
            result.videoDropped += removeVideo(false, stream, false, ignored);
        }
    }

    if (mediaFull(mediaLimit, n)) {
        bool started = false;
        result.videoDropped += removeVideo(true, 0, true, started);
        if (isVideo(c) && !skipping_.test(stream)) {
            skipping_.set(stream);
            started = true;
        }
        if (started) result.skippingVideo = true;
    }

    if (c == kQueueVideoDelta && skipping_.test(stream)) {
        result.videoDropped += 1;
        result.skippingVideo = true;
        return result;
    }

    if (c == kQueueVideoKey) {
        // A key frame ends the skip, so it may take the place of queued audio.
        std::uint64_t audio = 0;
        for (auto it = queue_.begin(); it != queue_.end() && mediaFull(mediaLimit, n);) {
            if (it->queueClass == kQueueAudio) {
                removed(*it);
                it = queue_.erase(it);
                ++audio;
            } else {
                ++it;
            }
        }
        result.otherDropped += audio;
        result.audioDropped += audio;
    }

    if (!mediaFull(mediaLimit, n)) {
        if (c == kQueueVideoKey) {
            skipping_.reset(stream);
            result.skippingVideo = skipping_.any();
        }
        added(message);
        queue_.push_back(std::move(message));
        result.accepted = true;
        return result;
    }

    if (isVideo(c)) {
        result.videoDropped += 1;
        skipping_.set(stream);
        result.skippingVideo = true;
    } else {
        result.otherDropped += 1;
        if (c == kQueueAudio) result.audioDropped += 1;
    }
    return result;
}

void AgentSendQueue::dropMediaFrames() {
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (isMedia(it->queueClass)) {
            removed(*it);
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
    skipping_.reset();
}

std::optional<OutgoingMessage> AgentSendQueue::takeNext() {
    if (queue_.empty()) return std::nullopt;
    auto pick = queue_.begin();
    for (auto it = queue_.begin(); rules_.audioFirst && it != queue_.end(); ++it) {
        if (it->queueClass == kQueueControl) break;
        if (it->queueClass == kQueueAudio) {
            pick = it;
            break;
        }
    }
    removed(*pick);
    OutgoingMessage message = std::move(*pick);
    queue_.erase(pick);
    return message;
}

void AgentSendQueue::clear() {
    queue_.clear();
    mediaCount_ = 0;
    mediaBytes_ = 0;
    controlCount_ = 0;
    controlBytes_ = 0;
    skipping_.reset();
}

void ChannelPace::prune(std::int64_t nowNs) {
    while (!writes_.empty() && nowNs - writes_.front().endNs > kPaceWindowNs) {
        held_ -= writes_.front().heldNs;
        bytes_ -= writes_.front().bytes;
        writes_.pop_front();
    }
}

void ChannelPace::noteWrite(std::int64_t endNs, std::uint64_t bytes, std::int64_t heldNs) {
    const std::int64_t held = std::max<std::int64_t>(heldNs, 0);
    held_ += held;
    bytes_ += bytes;
    // Writes close together count as one: a fast link's thousands a second keep a short list.
    if (!writes_.empty() && endNs - writes_.back().startNs < kPaceSliceNs) {
        writes_.back().endNs = std::max(writes_.back().endNs, endNs);
        writes_.back().bytes += bytes;
        writes_.back().heldNs += held;
    } else {
        writes_.push_back({endNs, endNs, bytes, held});
    }
    prune(endNs);
}

void ChannelPace::clear() {
    writes_.clear();
    held_ = 0;
    bytes_ = 0;
}

std::uint64_t ChannelPace::mediaBudget(std::int64_t nowNs) {
    prune(nowNs);
    if (held_ < kPaceBusyNs) return kMediaQueueMaxBytes;
    const double budget =
        static_cast<double>(bytes_) / static_cast<double>(held_) * static_cast<double>(kMediaBudgetNs);
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(budget), kMediaBudgetMinBytes, kMediaQueueMaxBytes);
}

QueueBacklog AgentSendQueue::backlog(std::int64_t nowNs) const {
    QueueBacklog b;
    if (!queue_.empty()) b.ageUs = std::max<std::int64_t>(0, nowNs - queue_.front().enqueuedAt) / 1000;
    b.bytes = controlBytes_ + mediaBytes_;
    b.count = queue_.size();
    return b;
}

}  // namespace host
