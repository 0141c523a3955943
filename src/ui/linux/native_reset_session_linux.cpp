// On the simulated machine a session is remote when its client protocol is RDP (2), and a
// program under the machine's Program Files is named in its Windows form, as the service
// configuration names it.
#include <filesystem>
#include <string>

#include "accounts/console_sessions.h"
#include "broker/status/service_executable.h"
#include "ui/native_reset_client.h"
#include "foundation/platform/linux/process_facts.h"

namespace host {

bool ownSessionIsRemote() {
    const ConsoleSessionApi api = platformConsoleSessionApi();
    const std::optional<std::uint32_t> own = api.processSessionId();
    if (!own) return true;
    const std::optional<std::vector<std::uint8_t>> protocol = api.querySession(*own, SessionInfoClass::clientProtocolType);
    return !protocol || protocol->size() < 2 || ((*protocol)[0] | (*protocol)[1] << 8) == 2;
}

std::u16string serviceProcessImagePath(std::uint32_t processId) {
    std::error_code error;
    const std::filesystem::path image = linuxProcessImage(std::to_string(processId), error);
    return error ? std::u16string() : simulatedWindowsProgramPath(image.string());
}

}  // namespace host
