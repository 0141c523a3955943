#include "broker/channel/console_identity_lookup.h"

namespace host {

StreamConsoleIdentity consoleIdentityLookup(ConsoleIdentityCache& cache, const ConsoleIdentitySources& sources,
                                            std::uint32_t sessionId) {
    const std::int64_t now = sources.steadyNs();
    ConsoleIdentityKey key;
    key.generation = sources.sessionChangeGeneration();
    key.sessionId = sessionId;
    key.extra = sources.extraKey();
    return cache.get(now, key, [&] { return sources.identity(sessionId); });
}

}  // namespace host
