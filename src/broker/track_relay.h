// A tracks-mode session's relay to the client: the WebSocket that carries the worker's media
// and text frames in tracks mode, with its own send queue. The service bridge opens one per
// tracks session and the session thread feeds it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace host {

struct TrackRelayCallbacks {
    // A control message the client sent over the relay, for the worker.
    std::function<void(const Json& message)> clientMessage;
    // The relay resumed and the worker's input state must be reset.
    std::function<void()> resetInput;
    // The relay failed for good.
    std::function<void()> failed;
};

struct TrackRelayOpen {
    std::string sessionId;
    std::string tunnelUrl;
    bool resume = false;  // "trackResumeProtocol" is "tracks-resume-v1"
    Json sessionStart;
};

class TrackRelay {
public:
    virtual ~TrackRelay() = default;
    // Starts connecting on the relay's own thread; throws when the relay cannot be set up.
    virtual void open(const TrackRelayOpen& request, TrackRelayCallbacks callbacks) = 0;
    // Waits at most timeoutMs until the relay is connected or stopped; true when connected
    // and not stopped.
    virtual bool waitConnected(std::int64_t timeoutMs) = 0;
    // Queues one frame for the client; false when the relay is closed or its queue is full
    // (frames dropped while it resumes count as taken).
    virtual bool enqueue(bool isText, std::vector<std::uint8_t> bytes) = 0;
    // Sets the stop flag and closes the connection; callable from any thread.
    virtual void closeConnection() = 0;
    // Stops and joins the relay's thread; harmless when never opened.
    virtual void stop() = 0;
};

}  // namespace host
