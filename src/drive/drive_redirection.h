// The drive redirection (the client's drives in the session) as the service's session thread uses it: started once the worker runs,
// stopped when the session ends.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/text/json.h"

namespace host {

class DriveRedirection {
public:
    virtual ~DriveRedirection() = default;
    // Reads its options from the session start; does nothing when the session does not ask
    // for it. Throws when it cannot start.
    virtual void start(const Json& sessionStart, const std::string& sessionId, std::uint32_t windowsSessionId) = 0;
    // Harmless when not started.
    virtual void stop() = 0;
};

}  // namespace host
