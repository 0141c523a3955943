// The simulated machine has no desktops: the interactive desktop is reachable while the
// simulated console session is active and unlocked (a locked session shows the secure desktop).
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "media/capture/input_desktop.h"

namespace host {

bool isInputDesktopCurrent() {
    try {
        for (const SimulatedSession& session : readSimulatedSessions()) {
            if (session.console)
                return session.id != 0 && session.state == SessionState::Active && !session.locked;
        }
    } catch (...) {
    }
    return false;
}

}  // namespace host

namespace host {

// The simulated console shows its user's desktop while a user is signed in and it is unlocked.
bool isDefaultInputDesktop() {
    try {
        for (const SimulatedSession& session : readSimulatedSessions()) {
            if (session.console) return !session.userName.empty() && !session.locked;
        }
    } catch (...) {
    }
    return false;
}

}  // namespace host
