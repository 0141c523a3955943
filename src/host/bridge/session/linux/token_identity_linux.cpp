// Token facts on the simulated machine: a user token stands for the simulated session it was
// issued for (its value is the session id). The logon id is the session id, the user SID the
// simulated user's.
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "host/bridge/session/session_identity.h"

namespace host {

TokenIdentityFacts readTokenIdentityFacts(std::intptr_t token) {
    TokenIdentityFacts facts;
    try {
        for (const SimulatedSession& s : readSimulatedSessions()) {
            if (static_cast<std::intptr_t>(s.id) != token || s.userName.empty()) continue;
            facts.sessionId = s.id;
            facts.authenticationLow = simulatedLogonId(s);
            facts.authenticationHigh = 0;
            facts.userSid = sidFromText(simulatedUserSid(s.userName));
            facts.userInformationBytes = facts.userSid ? static_cast<std::uint32_t>(16 + facts.userSid->size()) : 0;
        }
    } catch (const std::exception&) {
        return {};
    }
    return facts;
}

}  // namespace host
