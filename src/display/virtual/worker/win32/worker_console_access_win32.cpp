#include <windows.h>

#include "display/virtual/worker/worker_console_check.h"
#include "foundation/platform/process_facts.h"
#include "servicecontrol/service_control.h"

namespace host {

WorkerConsoleAccess platformWorkerConsoleAccess(std::function<bool()> inputDesktopCurrent) {
    WorkerConsoleAccess access;
    DWORD session = 0;
    access.sessionId = ProcessIdToSessionId(GetCurrentProcessId(), &session) ? session : kNoSessionId;
    access.activeConsoleSessionId = [] { return static_cast<std::uint32_t>(WTSGetActiveConsoleSessionId()); };
    access.activeUserSessionId = [] { return activeUserSessionId(); };
    access.sessionUnlocked = [](std::uint32_t id) { return isSessionUnlocked(id); };
    access.inputDesktopCurrent = std::move(inputDesktopCurrent);
    access.administrator = [] { return isProcessAdministrator(); };
    return access;
}

}  // namespace host
