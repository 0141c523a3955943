// The outbound queue of a road to the broker: every message the service sends on the host
// channel, or on a tracks session's track relay, waits here until the road's writer takes it.
// Admission keeps the backlog short and bounded: media is dropped (video first, then audio to
// make room for a key frame) when the media part is full or past the link's pace, and a full
// control part is a stall that forces a reconnection. The queue is a plain value; its owner
// holds the lock around every call.
#pragma once

#include <bitset>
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
    std::uint8_t stream = 0;            // set by the queue: the video stream (track) of media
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

// The class of a host channel message by its flags and frame header.
QueueClass classifyOutgoing(const OutgoingMessage& message);

// How a road's queue reads its messages and hands them out.
struct SendQueueRules {
    // Sets the message's queueClass and, for media, its stream: the video whose key frames and
    // deltas belong together (the host channel has one, a tracks session one per track).
    void (*classify)(OutgoingMessage& message) = nullptr;  // nullptr: classifyOutgoing, stream 0
    // The writer takes an audio frame ahead of the media queued before it (never ahead of control).
    bool audioFirst = true;
};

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
    explicit AgentSendQueue(SendQueueRules rules = {}) : rules_(rules) {}

    // Admits or drops the message (consumed either way). Control messages are refused only as
    // a stall (1024 queued, or more than 4 MiB with the new one); media follows the dropping
    // rules with `mediaLimit` messages (32 or 128) and 8 MiB. Each stream skips on its own: a
    // stream whose video was dropped takes no delta until its next key frame.
    QueuePushResult push(OutgoingMessage message, std::size_t mediaLimit);

    // Removes every media message (classes 1 to 4) and ends every video skip.
    void dropMediaFrames();

    // The media bytes the queue holds at most besides the limits above (ChannelPace): past it a
    // video delta or tile is dropped (a delta starts its stream's skip until its next key frame)
    // and a key frame replaces the queued video of its stream. A media part holding nothing
    // takes any one message.
    void setMediaBudget(std::uint64_t bytes) { mediaBudget_ = bytes; }
    std::uint64_t mediaBudget() const { return mediaBudget_; }

    // The writer's pick: with audioFirst, the first audio frame when it comes before any control
    // message; otherwise the front message. Nothing when empty.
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
    // Some stream waits for a key frame; that stream does.
    bool skipUntilKey() const { return skipping_.any(); }
    bool skipUntilKey(std::uint8_t stream) const { return skipping_.test(stream); }
    // A video frame of the stream is queued.
    bool holdsVideo(std::uint8_t stream) const;

private:
    void added(const OutgoingMessage& message);
    void removed(const OutgoingMessage& message);
    void mergeCursorState(OutgoingMessage& frame);
    bool mediaFull(std::size_t mediaLimit, std::size_t incoming) const;
    // Removes the queued video of every stream (all) or of one; the count removed. `skip` starts
    // the skip of each stream that lost a frame; true in `started` when one was not skipping.
    std::uint64_t removeVideo(bool all, std::uint8_t stream, bool skip, bool& started);

    SendQueueRules rules_;
    std::deque<OutgoingMessage> queue_;
    std::size_t mediaCount_ = 0;
    std::uint64_t mediaBytes_ = 0;
    std::size_t controlCount_ = 0;
    std::uint64_t controlBytes_ = 0;
    std::bitset<256> skipping_;
    std::uint64_t mediaBudget_ = kMediaQueueMaxBytes;
};

}  // namespace host
