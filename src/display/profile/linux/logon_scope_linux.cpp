// The simulated machine's logons: each session of machine/sessions.json with a user and a
// "logonTime" is one logon, its id the session's logon id and its SID the user's.
#include <cstdlib>
#include <stdexcept>

#include "display/profile/logon_scope.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "foundation/time/clocks.h"

namespace host {
namespace {

[[noreturn]] void unavailable() { throw std::runtime_error("native_recovery_scope_unavailable"); }

}  // namespace

// A process's token is no object of its own here.
NativeRecoveryScope recoveryScopeFromToken(std::uintptr_t, std::uint32_t) { unavailable(); }

NativeRecoveryScope recoveryScopeForSession(std::uint32_t session) {
    std::vector<SimulatedSession> sessions;
    try {
        sessions = readSimulatedSessions();
    } catch (...) {
        unavailable();
    }
    for (const SimulatedSession& s : sessions) {
        if (s.id != session) continue;
        if (s.userName.empty() || s.logonTime == 0) unavailable();
        NativeLogonFacts facts;
        facts.tokenSession = session;
        facts.authenticationHigh = 0;
        facts.authenticationLow = simulatedLogonId(s);
        facts.logonSession = session;
        facts.logonTime = static_cast<std::int64_t>(s.logonTime);
        facts.logonType = s.logonType;
        facts.sidMatchesToken = true;
        facts.sid = simulatedUserSid(s.userName);
        return logonScopeFromFacts(session, facts, machineTickMilliseconds());
    }
    unavailable();
}

NativeRecoveryScope recoveryScopeForCurrentProcess() {
    const char* text = std::getenv("ZORVANE_SIMULATED_SESSION");
    if (text == nullptr || *text == '\0') unavailable();
    char* end = nullptr;
    const unsigned long session = std::strtoul(text, &end, 10);
    if (*end != '\0' || session == 0 || session >= 0xFFFFFFFFul) unavailable();
    return recoveryScopeForSession(static_cast<std::uint32_t>(session));
}

}  // namespace host
