// The agent's outbound queue towards the broker: every message the service sends on the host
// channel waits here until the sender thread writes it. Admission keeps the backlog short and
// bounded: media is dropped (video first, then audio to make room for a key frame) when the
// media part is full, and a full control part is a stall that forces a reconnection. The queue
// is a plain value; its owner holds the lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace host {

// One message on its way to the broker.
struct OutgoingMessage {
    bool text = true;                   // JSON text; false for a binary media frame
    std::vector<std::uint8_t> payload;  // UTF-8 JSON, or a media frame (12-byte header)
    bool capabilitiesMarker = false;    // empty text asking the sender for "host.capabilities"
    std::int64_t enqueuedAt = 0;        // steady clock, nanoseconds
    std::uint8_t queueClass = 0;        // set by the queue
};

enum QueueClass : std::uint8_t {
    kQueueControl = 0,
    kQueueVideoDelta = 1,
    kQueueVideoKey = 2,
    kQueueLosslessTile = 3,
    kQueueAudio = 4,
};

inline constexpr std::size_t kControlQueueMaxMessages = 1024;
inline constexpr std::uint64_t kControlQueueMaxBytes = 0x400000;
inline constexpr std::uint64_t kMediaQueueMaxBytes = 0x800000;
inline constexpr std::size_t kMediaQueueLimitAdaptive = 128;
inline constexpr std::size_t kMediaQueueLimitFixed = 32;
// A cursor state frame: 12-byte media header, then the 16-byte state record.
inline constexpr std::size_t kCursorStateFrameSize = 28;

// The channel's pace as its writes show it. While the writes held the sender back for at least
// kPaceBusyNs of the last kPaceWindowNs (the link, not the host, sets the pace), the queue's media
// is bounded to what the link carries in kMediaBudgetNs: video deltas then give way, the frame
// rate falls to what fits, and what is queued behind the media waits well under a second.
inline constexpr std::int64_t kPaceWindowNs = 2000000000;
inline constexpr std::int64_t kPaceBusyNs = 500000000;
inline constexpr std::int64_t kMediaBudgetNs = 400000000;
inline constexpr std::uint64_t kMediaBudgetMinBytes = 16384;

class ChannelPace {
public:
    // One write of `bytes` that ended at `endNs` (steady clock) after holding the sender `heldNs`.
    void noteWrite(std::int64_t endNs, std::uint64_t bytes, std::int64_t heldNs);
    // The media bytes the queue may hold at `nowNs`; kMediaQueueMaxBytes while the link keeps up.
    std::uint64_t mediaBudget(std::int64_t nowNs);
    void clear();

private:
    static constexpr std::int64_t kPaceSliceNs = 10000000;
    struct Write {
        std::int64_t startNs;  // the first write's end in this slice
        std::int64_t endNs;
        std::uint64_t bytes;
        std::int64_t heldNs;
    };
    void prune(std::int64_t nowNs);
    std::deque<Write> writes_;
    // The sums over writes_.
    std::int64_t held_ = 0;
    std::uint64_t bytes_ = 0;
};

// The class of a message by its flags and frame header.
QueueClass classifyOutgoing(const OutgoingMessage& message);

// The queue's backlog as the rate controller sees it.
struct QueueBacklog {
    std::int64_t ageUs = 0;  // the front message's wait, 0 when empty
    std::uint64_t bytes = 0;
    std::uint64_t count = 0;
};

struct QueuePushResult {
    bool accepted = false;
    bool stalled = false;
    bool skippingVideo = false;
    std::uint64_t videoDropped = 0;
    std::uint64_t otherDropped = 0;  // includes audioDropped
    std::uint64_t audioDropped = 0;
};

class AgentSendQueue {
public:
    // Admits or drops the message (consumed either way). Control messages are refused only as
    // a stall (1024 queued, or more than 4 MiB with the new one); media follows the dropping
    // rules with `mediaLimit` messages (32 or 128) and 8 MiB.
    QueuePushResult push(OutgoingMessage message, std::size_t mediaLimit);

    // Removes every media message (classes 1 to 4) and ends a video skip.
    void dropMediaFrames();

    // The media bytes the queue holds at most besides the limits above (ChannelPace): past it a
    // video delta or tile is dropped (a delta starts a skip until the next key frame) and a key
    // frame replaces the queued video. A media part holding nothing takes any one message.
    void setMediaBudget(std::uint64_t bytes) { mediaBudget_ = bytes; }
    std::uint64_t mediaBudget() const { return mediaBudget_; }

    // The sender's pick: the first audio frame when it comes before any control message,
    // otherwise the front message. Nothing when empty.
    std::optional<OutgoingMessage> takeNext();

    void clear();

    // Age of the front message at `nowNs` (steady clock), bytes and messages queued.
    QueueBacklog backlog(std::int64_t nowNs) const;

    bool empty() const { return queue_.empty(); }
    std::size_t size() const { return queue_.size(); }
    const OutgoingMessage& front() const { return queue_.front(); }
    const std::deque<OutgoingMessage>& messages() const { return queue_; }

    std::size_t mediaCount() const { return mediaCount_; }
    std::uint64_t mediaBytes() const { return mediaBytes_; }
    std::size_t controlCount() const { return controlCount_; }
    std::uint64_t controlBytes() const { return controlBytes_; }
    bool skipUntilKey() const { return skipUntilKey_; }

private:
    void added(const OutgoingMessage& message);
    void removed(const OutgoingMessage& message);
    void mergeCursorState(OutgoingMessage& frame);
    bool mediaFull(std::size_t mediaLimit, std::size_t incoming) const;

    std::deque<OutgoingMessage> queue_;
    std::size_t mediaCount_ = 0;
    std::uint64_t mediaBytes_ = 0;
    std::size_t controlCount_ = 0;
    std::uint64_t controlBytes_ = 0;
    bool skipUntilKey_ = false;
    std::uint64_t mediaBudget_ = kMediaQueueMaxBytes;
};

}  // namespace host
