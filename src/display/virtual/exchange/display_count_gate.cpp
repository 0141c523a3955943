#include "display/virtual/exchange/display_count_gate.h"

namespace host {

std::optional<std::string> displayCountGate(std::int32_t requested, const PendingDisplayOperation& operation,
                                            bool applyDecided, std::int64_t operationDeadlineMs,
                                            const DisplayCountGateAccess& access) {
    const std::uint32_t session = operation.sessionId;
    const bool unlocked = access.isSessionUnlocked(session);
    const bool console = session != 0 && session != 0xFFFFFFFFu && session == access.activeConsoleSessionId() &&
                         session == access.activeUserSessionId();
    const std::int64_t nowMs = access.steadyMs();
    if (!applyDecided) return std::nullopt;
    if (requested != 1 && requested != 2) return std::nullopt;
    if (operation.count != 1 && operation.count != 2) return std::nullopt;
    // The way back to the other count stays open after a cancel or the deadline.
    if (requested != operation.count) return access.setOutputCount(requested);
    if (operation.cancelRequested.load() || nowMs >= operationDeadlineMs || !console || !unlocked) return std::nullopt;
    return access.setOutputCount(requested);
}

}  // namespace host
