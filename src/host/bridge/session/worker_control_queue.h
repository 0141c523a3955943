// Client controls on their way to the session's worker. The thread that reads the client's
// channel only queues them and returns; one writer drains the queue into the worker pipe at the
// pace the worker reads it, so a worker that injects slowly never holds up the channel.
//
// Consecutive pointer moves of the same kind merge while they wait: an absolute move replaces
// the one before it, relative moves add up. Nothing else merges or drops, except when the queue
// is full: then input is dropped until the writer has emptied the queue, and the worker is sent
// an "input.reset" so that no key or button stays down for a release that was dropped. A control
// whose text would be larger than the worker takes is refused alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/text/json.h"
#include "pipe/pipe_frame.h"

namespace host {

inline constexpr std::size_t kWorkerControlQueueMessages = 4096;
inline constexpr std::size_t kWorkerControlQueueBytes = 4194304;

class WorkerControlQueue {
public:
    enum class Pushed { queued, merged, dropped, refused };

    explicit WorkerControlQueue(std::size_t maxMessages = kWorkerControlQueueMessages,
                                std::size_t maxBytes = kWorkerControlQueueBytes);

    // Takes controls for the session `sessionId`; what an earlier session left is gone.
    void open(const std::string& sessionId);
    // Drops what waits and refuses later pushes; a waiting take returns nothing.
    void close();
    // `committed` controls (an accepted resize the bridge now waits for) are kept even when the
    // queue is full. Closed: dropped. A text above kWorkerControlMaxBytes: refused, whatever else
    // holds, so that the worker is never handed a frame it ends at.
    Pushed push(const Json& message, bool committed = false);
    // The next text for the worker, waiting for one; nothing once closed. The caller reports the
    // write's end with written().
    std::optional<std::string> take();
    void written();
    // True when everything queued was written, or the queue closed, within timeoutMs.
    bool waitDrained(std::int64_t timeoutMs);

    // Input refused since construction: the queue was full, or a reset was owed.
    std::uint64_t droppedInput() const;
    // Controls refused since construction because their text was larger than the worker takes.
    std::uint64_t refusedOversized() const;
    std::size_t size() const;

private:
    enum class Kind { other, move, moveRelative };
    struct Entry {
        Kind kind = Kind::other;
        Json message;  // kept for the moves only
        std::string text;
    };
    static Kind kindOf(const Json& message);
    // Folds `message` into the last entry when both are moves that may merge.
    bool mergeLocked(const Json& message, Kind kind);
    std::string resetText() const;

    const std::size_t maxMessages_;
    const std::size_t maxBytes_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> entries_;
    std::size_t bytes_ = 0;
    bool open_ = false;
    bool inFlight_ = false;
    bool resetOwed_ = false;  // input was dropped: send a reset once the queue is empty
    std::string sessionId_;
    std::uint64_t droppedInput_ = 0;
    std::uint64_t refusedOversized_ = 0;
};

}  // namespace host
