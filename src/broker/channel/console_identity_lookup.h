// The console identity lookup of the capabilities report: the bridge's cached identity of a
// console session, recomputed after a session change, a change of the stored Remote Desktop
// credentials, or 60 seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "stream/session/console_identity_cache.h"

namespace host {

// What the bridge gives the lookup. Every member must be set.
struct ConsoleIdentitySources {
    std::function<std::int64_t()> steadyNs;
    // The process-wide count of session-change notifications.
    std::function<std::uint64_t()> sessionChangeGeneration;
    // The rest of the key: the stamp of the stored Remote Desktop credentials.
    std::function<std::optional<MachineFileStamp>()> extraKey;
    // The uncached identity of a console session.
    ConsoleIdentityFunction identity;
};

// Never holds the cache's lock while the identity is computed; the identity function's
// exceptions reach the caller.
StreamConsoleIdentity consoleIdentityLookup(ConsoleIdentityCache& cache, const ConsoleIdentitySources& sources,
                                            std::uint32_t sessionId);

}  // namespace host
