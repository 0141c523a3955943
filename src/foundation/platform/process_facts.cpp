#include "foundation/platform/process_facts.h"

#include "foundation/platform/windows_error.h"
#include "foundation/platform/wine_standins.h"

namespace host {
namespace {

const ProcessFactsAccess& processAccess() {
    static const ProcessFactsAccess access = platformProcessFactsAccess();
    return access;
}

}  // namespace

std::u16string hostExecutablePath(const ProcessFactsAccess& access) {
    std::u16string buffer(kExecutablePathCapacity, u'\0');
    std::uint32_t error = 0;
    const std::uint32_t length = access.moduleFileName(buffer.data(), kExecutablePathCapacity, error);
    // A name that fills the whole buffer was cut.
    if (length == 0 || length >= kExecutablePathCapacity) {
        throw WindowsOperationError("Host executable path", error);
    }
    buffer.resize(length);
    return buffer;
}

std::u16string hostExecutablePath() { return hostExecutablePath(processAccess()); }

bool isProcessAdministrator(const ProcessFactsAccess& access) {
    try {
        return access.administratorsMembership().value_or(false);
    } catch (...) {
        return false;
    }
}

bool isProcessAdministrator() { return isProcessAdministrator(processAccess()); }

std::uint32_t activeUserSessionId(const ProcessFactsAccess& access) {
    try {
        const std::uint32_t console = access.activeConsoleSessionId();
        const auto sessions = access.enumerateSessions();
        if (!sessions) return kNoSessionId;
        if (const auto stoodIn = wineStandInActiveSession(console, sessions->size())) return *stoodIn;
        std::uint32_t lastActive = kNoSessionId;
        for (const SessionEntry& session : *sessions) {
            if (session.id == 0 || session.state != SessionState::Active) continue;
            if (session.id == console) return session.id;
            lastActive = session.id;
        }
        return lastActive;
    } catch (...) {
        return kNoSessionId;
    }
}

std::uint32_t activeUserSessionId() { return activeUserSessionId(processAccess()); }

}  // namespace host
