// A tracks-mode session's relay to the client: the WebSocket that carries the worker's media
// and text frames in tracks mode, with its own send queue. The service bridge opens one per
// tracks session and the session thread feeds it. Its open starts the connection thread
// (`startTrackRelayThread`, host/bridge/session/track_relay_thread.h), which keeps the relay connected, and its
// stop joins that thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "broker/channel/agent_send_queue.h"
#include "foundation/text/json.h"

namespace host {

struct TrackRelayCallbacks {
    // A control message the client sent over the relay, for the worker.
    std::function<void(const Json& message)> clientMessage;
    // The relay resumed and the worker's input state must be reset.
    std::function<void()> resetInput;
    // The relay failed for good.
    std::function<void()> failed;
    // The relay dropped video a track's next frames build on: the worker's next key frames let
    // the client's pictures go on. Asked at most every 500 ms, on the thread that queued.
    std::function<void()> keyFrameWanted;
    // The stream's send rate, as the host channel feeds it: every media packet queued (video or
    // not, its timestamp, its size, a lossless tile), on the thread that queued it; every media
    // packet written, with the queue it left behind, on the relay's writer.
    std::function<void(bool video, std::uint64_t timestamp, std::size_t bytes, bool tile)> mediaQueued;
    std::function<void(std::uint64_t bytes, const QueueBacklog& backlog)> mediaWritten;
};

struct TrackRelayOpen {
    std::string sessionId;
    std::string tunnelUrl;
    bool resume = false;  // "trackResumeProtocol" is "tracks-resume-v1"
    Json sessionStart;
};

// The connection state that `TrackRelay::run` and the connection thread share.
struct TrackRelayStatus {
    bool connected = false;
    std::uint64_t failingSince = 0;  // tick (ms) of the first failure of the current series
    bool failing = false;
    std::uint32_t attempts = 0;
};

// Results of `TrackRelay::run`.
inline constexpr int kTrackRelayStopped = 0;       // the stop flag was set
inline constexpr int kTrackRelayRefused = 1;       // the broker closed it or broke the framing rules
inline constexpr int kTrackRelayNotConnected = 2;  // no connection was established
inline constexpr int kTrackRelayLost = 3;          // an established connection ended

class TrackRelay {
public:
    virtual ~TrackRelay() = default;
    // Starts connecting on the relay's own thread; throws when the relay cannot be set up.
    virtual void open(const TrackRelayOpen& request, TrackRelayCallbacks callbacks) = 0;
    // Waits at most timeoutMs until the relay is connected or stopped; true when connected
    // and not stopped.
    virtual bool waitConnected(std::int64_t timeoutMs) = 0;
    // Queues one frame for the client; false when the relay is closed or the frame is one it can
    // never carry (empty or over its size). Media the link cannot carry in time is dropped and
    // counts as taken, as do frames dropped while the relay resumes.
    virtual bool enqueue(bool isText, std::vector<std::uint8_t> bytes) = 0;
    // Closes the connection's WebSocket, empties the outbound queue and wakes waiters; callable
    // from any thread, any number of times. It does not set the stop flag: callers that end the
    // relay set `stopping` first.
    virtual void closeConnection() = 0;
    // Stops and joins the relay's thread; harmless when never opened.
    virtual void stop() = 0;

    // What the connection thread drives. Runs one connection until it ends and answers one of
    // the results above; never throws. On every successful connection it installs the handle
    // under queueLock (not when stopping), clears `reconnecting`, empties the queue, sets
    // status.connected, clears status.failing and status.attempts and notifies queueReady.
    virtual int run(const TrackRelayOpen& connection, TrackRelayStatus& status) = 0;
    // Caller holds queueLock: empties the outbound queue and zeroes its byte total.
    virtual void clearQueueLocked() = 0;

    // Guards the outbound queue, its byte total and `reconnecting`.
    std::mutex queueLock;
    // Notified when the relay connects, stops or closes, and when frames are queued.
    std::condition_variable queueReady;
    // Set until the relay is opened and from its stop on; may be set directly.
    std::atomic<bool> stopping{true};
    // Under queueLock: while set, frames are dropped and reported as taken.
    bool reconnecting = false;
    // Those of the current opening; `resetInput` runs before a reconnection, `failed` when the
    // relay gives up.
    TrackRelayCallbacks callbacks;
};

}  // namespace host
