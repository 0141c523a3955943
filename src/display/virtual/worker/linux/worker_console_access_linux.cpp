#include "display/virtual/worker/worker_console_check.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "foundation/platform/process_facts.h"
#include "servicecontrol/service_control.h"

namespace host {

namespace {

std::uint32_t simulatedConsole() {
    try {
        return simulatedConsoleSessionId(readSimulatedSessions());
    } catch (const std::exception&) {
        return kNoSessionId;
    }
}

}  // namespace

// The simulated machine runs the worker in its console session.
WorkerConsoleAccess platformWorkerConsoleAccess(std::function<bool()> inputDesktopCurrent) {
    WorkerConsoleAccess access;
    access.sessionId = simulatedConsole();
    access.activeConsoleSessionId = simulatedConsole;
    access.activeUserSessionId = [] { return activeUserSessionId(); };
    access.sessionUnlocked = [](std::uint32_t id) { return isSessionUnlocked(id); };
    access.inputDesktopCurrent = std::move(inputDesktopCurrent);
    access.administrator = [] { return isProcessAdministrator(); };
    return access;
}

}  // namespace host
