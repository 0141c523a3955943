#include "display/virtual/worker/worker_console_check.h"

namespace host {

bool workerConsoleCheck(const WorkerConsoleAccess& access, bool withAdministrator) noexcept {
    try {
        const std::uint32_t session = access.sessionId;
        return session != 0 && session != 0xFFFFFFFFu && session == access.activeConsoleSessionId() &&
               session == access.activeUserSessionId() && access.sessionUnlocked(session) &&
               access.inputDesktopCurrent() && (!withAdministrator || access.administrator());
    } catch (...) {
        return false;
    }
}

}  // namespace host
