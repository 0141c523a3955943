// The service side of the agent's link to the session worker: what the control dispatcher and
// the sender ask of the service bridge. The defaults are the answers of a service without a
// session worker: nothing is forwarded, stops report nothing stopped, the capabilities say the
// host cannot stream, and requests that need a worker are not answered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/text/json.h"
#include "media/capture/thumbnail/thumbnail_reply.h"

namespace host {

// A "stop-v1" request of the broker, as parsed.
struct SessionStopRequest {
    std::string sessionId;
    std::string stopRequestId;
    bool isStatus = false;
    bool valid = false;
};

struct SessionStopResult {
    bool workerQuiescent = false;
    bool profileRequired = false;
    bool profileRestored = false;
};

// Queues one outbound message (text flag, bytes) on the agent; callable from any thread.
using BrokerReply = std::function<void(bool text, std::vector<std::uint8_t> bytes)>;

class AgentBridge {
public:
    virtual ~AgentBridge() = default;

    // Hands a stream control message to the current session's worker; dropped without one.
    virtual void forwardToWorker(const Json& message) { (void)message; }
    // Stops the named session when it is the current one.
    virtual SessionStopResult stopForRequest(const SessionStopRequest& request) {
        (void)request;
        return {};
    }
    // The result of an earlier stop of that session.
    virtual SessionStopResult stopStatus(const SessionStopRequest& request) {
        (void)request;
        return {};
    }
    // The capabilities JSON object text of "host.capabilities" and the heartbeat.
    virtual std::string capabilities() { return "{\"streaming\":false}"; }
    // The host diagnostics report (a JSON object text, at most 6144 bytes to be sent); empty
    // when there is none.
    virtual std::string diagnostics() { return {}; }
    // Moves sent diagnostics into the acknowledged history on acceptance; true when accepted
    // and more diagnostics wait.
    virtual bool diagnosticsAcknowledged(bool accepted) {
        (void)accepted;
        return false;
    }
    virtual void displayRequest(const Json& message, BrokerReply reply) {
        (void)message;
        (void)reply;
    }
    virtual void consoleRequest(const Json& message, BrokerReply reply) {
        (void)message;
        (void)reply;
    }
    virtual void qemuConsoleRequest(const Json& message, BrokerReply reply) {
        (void)message;
        (void)reply;
    }
    // The send-rate controller's new bitrate target for the session worker; never fails.
    virtual void setPendingBitrate(std::uint32_t bitrate) { (void)bitrate; }
    // Asks the session worker for a key frame; never fails.
    virtual void requestKeyframe() {}
    // Asks the session worker to recover from the given presentation time.
    virtual void requestRecovery(std::uint64_t pts) { (void)pts; }
    // A thumbnail of the console, taken by the helper in the console session; "failed" without
    // one. May take as long as the helper's time-out; runs on the agent's thumbnail thread.
    virtual ThumbnailShot thumbnail() { return {}; }
};

}  // namespace host
