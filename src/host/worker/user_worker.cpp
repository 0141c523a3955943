#include "host/worker/user_worker.h"

#include <stdexcept>

#include "host/bridge/session/session_identity.h"

namespace host {

void checkInteractiveWorkerUser(std::uint32_t requestedSession, std::uint32_t tokenSession,
                                const std::vector<std::uint8_t>& userSid) {
    if (requestedSession == 0 || requestedSession == 0xFFFFFFFFu || requestedSession != tokenSession) {
        throw std::runtime_error("Interactive worker session mismatch");
    }
    if (!isWellFormedSid(userSid) || isLocalSystemSid(userSid)) {
        throw std::runtime_error("Interactive worker requires a logged-on user");
    }
}

void checkLinkedWorkerToken(const std::vector<std::uint8_t>& userSid, std::uint32_t sessionId,
                            const LinkedTokenFacts& linked) {
    const std::vector<std::uint8_t>& integrity = linked.integritySid;
    if (!isWellFormedSid(integrity) || integrity[1] == 0) throw std::runtime_error("Invalid interactive integrity SID");
    const std::size_t last = integrity.size() - 4;
    const std::uint32_t level = std::uint32_t{integrity[last]} | std::uint32_t{integrity[last + 1]} << 8 |
                                std::uint32_t{integrity[last + 2]} << 16 | std::uint32_t{integrity[last + 3]} << 24;
    if (linked.userSid != userSid || linked.sessionId != sessionId || linked.elevationType != kTokenElevationTypeFull ||
        linked.elevation == 0 || level < 0x3000 || level > 0x3FFF) {
        throw std::runtime_error("Linked worker token identity or integrity mismatch");
    }
}

}  // namespace host
