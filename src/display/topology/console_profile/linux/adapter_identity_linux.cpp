// The simulated console session's protocol says whether it is remote.
#include "display/topology/console_profile/adapter_identity.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"

namespace host {

bool platformRemoteSession() {
    const std::vector<SimulatedSession> sessions = readSimulatedSessions();
    const std::uint32_t console = simulatedConsoleSessionId(sessions);
    for (const SimulatedSession& s : sessions)
        if (s.id == console) return simulatedSessionProtocol(s) == 2;
    return false;
}

}  // namespace host
