// Which token a worker runs with. A user who is an administrator under User Account Control
// (a limited token with a linked full token) gets a worker with the linked token at high
// integrity; everyone else gets their own token. Local system never gets a worker.
#pragma once

#include <cstdint>
#include <vector>

namespace host {

inline constexpr std::uint32_t kTokenElevationTypeFull = 2;
inline constexpr std::uint32_t kTokenElevationTypeLimited = 3;

// Throws "Interactive worker session mismatch" (session 0, 0xFFFFFFFF or another session than
// the token's) or "Interactive worker requires a logged-on user" (invalid SID or local system).
void checkInteractiveWorkerUser(std::uint32_t requestedSession, std::uint32_t tokenSession,
                                const std::vector<std::uint8_t>& userSid);

// What the linked token of a limited token says of itself.
struct LinkedTokenFacts {
    std::vector<std::uint8_t> userSid;
    std::uint32_t sessionId = 0;
    std::uint32_t elevationType = 0;
    std::uint32_t elevation = 0;  // TokenElevation
    std::vector<std::uint8_t> integritySid;
};

// Throws "Invalid interactive integrity SID" or "Linked worker token identity or integrity
// mismatch" unless the linked token is the same user in the same session, fully elevated, at
// high integrity (0x3000 .. 0x3FFF).
void checkLinkedWorkerToken(const std::vector<std::uint8_t>& userSid, std::uint32_t sessionId,
                            const LinkedTokenFacts& linked);

}  // namespace host
