#include "host/service/user_helpers.h"

#include "foundation/text/text.h"
#include "print/print_default.h"

namespace host {

void installUserHelperLauncher(drive::UserHelperStarter start) {
    setUserHelperLauncher([start = std::move(start)](std::uint32_t sessionId, const std::string& request,
                                                     std::uint32_t timeoutMs, const char* mode) {
        return drive::launchUserHelperProcess(sessionId, request, timeoutMs, toWide(mode), start);
    });
}

void installUserHelperLauncher() { installUserHelperLauncher(drive::platformUserHelperStarter()); }

}  // namespace host
