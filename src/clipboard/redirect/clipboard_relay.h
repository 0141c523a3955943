// The clipboard relay of a session as the service bridge uses it: a WebSocket to the client
// that hands the client's clipboard packets to the worker and queues the worker's packets for
// the client within its own limits.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/json.h"

namespace host {

class ClipboardRelay {
public:
    virtual ~ClipboardRelay() = default;
    // Connects to `url` for the session; each packet text from the client goes to
    // `fromClient`. Throws when the relay cannot start.
    virtual void start(const std::string& sessionId, const std::string& url,
                       std::function<void(const std::string& packetText)> fromClient) = 0;
    virtual void stop() = 0;
    // The generation of the current connection; 0 when none.
    virtual std::uint64_t generation() = 0;
    // Queues a worker's packet for the client when the relay runs that generation; a packet
    // over the relay's limits closes the relay instead. Never throws.
    virtual void queueForClient(std::uint64_t generation, std::string payload) = 0;
    // The worker's "clip.diag" report for the session.
    virtual void recordDiagnostics(const std::string& sessionId, const Json& message) = 0;
};

}  // namespace host
