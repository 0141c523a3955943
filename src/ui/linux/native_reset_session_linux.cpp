// On the simulated machine a session is remote when its client protocol is RDP (2).
#include "accounts/console_sessions.h"
#include "ui/native_reset_client.h"

namespace host {

bool ownSessionIsRemote() {
    const ConsoleSessionApi api = platformConsoleSessionApi();
    const std::optional<std::uint32_t> own = api.processSessionId();
    if (!own) return true;
    const std::optional<std::vector<std::uint8_t>> protocol = api.querySession(*own, SessionInfoClass::clientProtocolType);
    return !protocol || protocol->size() < 2 || ((*protocol)[0] | (*protocol)[1] << 8) == 2;
}

}  // namespace host
