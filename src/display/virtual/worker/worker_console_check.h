// Whether the worker may change displays: it runs in the session at the physical console, that
// session is the active user's and unlocked, and the calling thread sees the input desktop (a
// secure desktop on top means no). Answers false rather than throw.
#pragma once

#include <cstdint>
#include <functional>

namespace host {

struct WorkerConsoleAccess {
    std::uint32_t sessionId = 0xFFFFFFFFu;  // the worker's own, read once; 0xFFFFFFFF when unknown
    std::function<std::uint32_t()> activeConsoleSessionId;
    std::function<std::uint32_t()> activeUserSessionId;
    std::function<bool(std::uint32_t session)> sessionUnlocked;
    std::function<bool()> inputDesktopCurrent;
    std::function<bool()> administrator;
};

bool workerConsoleCheck(const WorkerConsoleAccess& access, bool withAdministrator) noexcept;

// The worker process's own session, read now, and the machine's console, user session, lock and
// administrator facts; the input desktop check belongs to the capture side and is handed in.
WorkerConsoleAccess platformWorkerConsoleAccess(std::function<bool()> inputDesktopCurrent);

}  // namespace host
