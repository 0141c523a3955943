// The console session calls on the simulated machine: sessions, their users, protocols, lock
// state and logons come from $ROOT/machine/sessions.json; a connect moves the source session
// onto the console in that file. The calling process's session is ZORVANE_SIMULATED_SESSION
// (session 0, the services' session, when unset), and its token is that session's user's.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "accounts/console_sessions.h"
#include "accounts/local_accounts.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "foundation/platform/windows_error.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr std::uint32_t kErrorNoToken = 1008;

std::optional<SimulatedSession> findSession(std::uint32_t id) {
    for (const SimulatedSession& s : readSimulatedSessions()) {
        if (s.id == id) return s;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> wideBytes(const std::string& utf8) {
    std::vector<std::uint8_t> bytes;
    for (char16_t unit : toWide(utf8) + u'\0') {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

std::vector<std::uint8_t> littleEndian(std::uint32_t value, std::size_t size) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return bytes;
}

std::optional<TokenLogonFacts> userToken(std::uint32_t sessionId) {
    const std::optional<SimulatedSession> session = findSession(sessionId);
    if (!session || session->userName.empty()) return std::nullopt;
    TokenLogonFacts facts;
    facts.sessionId = session->id;
    facts.authenticationLow = simulatedLogonId(*session);
    facts.userSid = sidFromText(toWide(simulatedUserSid(session->userName))).value_or(std::vector<std::uint8_t>{});
    return facts;
}

std::uint32_t ownSession() {
    const char* text = std::getenv("ZORVANE_SIMULATED_SESSION");
    if (text == nullptr || *text == '\0') return 0;
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

}  // namespace

ConsoleSessionApi platformConsoleSessionApi() {
    ConsoleSessionApi api;
    api.processSessionId = []() -> std::optional<std::uint32_t> { return ownSession(); };
    api.activeConsoleSessionId = []() -> std::uint32_t {
        try {
            return simulatedConsoleSessionId(readSimulatedSessions());
        } catch (const std::exception&) {
            return kNoSessionId;
        }
    };
    api.enumerateSessions = []() -> std::optional<std::vector<ListedSession>> {
        try {
            std::vector<ListedSession> list;
            for (const SimulatedSession& s : readSimulatedSessions()) {
                list.push_back({s.id, static_cast<std::int32_t>(s.state)});
            }
            return list;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    api.querySession = [](std::uint32_t id, SessionInfoClass info) -> std::optional<std::vector<std::uint8_t>> {
        try {
            const std::optional<SimulatedSession> s = findSession(id);
            if (!s) return std::nullopt;
            switch (info) {
                case SessionInfoClass::userName: return wideBytes(s->userName);
                case SessionInfoClass::domainName: return wideBytes("");
                case SessionInfoClass::connectState: return littleEndian(static_cast<std::uint32_t>(s->state), 4);
                case SessionInfoClass::clientProtocolType: return littleEndian(simulatedSessionProtocol(*s), 2);
            }
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };
    api.processToken = []() -> std::optional<TokenLogonFacts> {
        try {
            const std::uint32_t own = ownSession();
            if (own == 0) {
                TokenLogonFacts system;
                system.authenticationLow = 0x3E7;
                system.userSid = sidFromText(u"S-1-5-18").value_or(std::vector<std::uint8_t>{});
                return system;
            }
            return userToken(own);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    api.sessionUserToken = [](std::uint32_t id) {
        std::optional<TokenLogonFacts> facts;
        try {
            facts = userToken(id);
        } catch (const std::exception&) {
        }
        if (!facts) throw WindowsOperationError("Interactive user token", kErrorNoToken);
        return *facts;
    };
    api.sessionUnlocked = [](std::uint32_t id) {
        try {
            const std::optional<SimulatedSession> s = findSession(id);
            return s && !s->userName.empty() && !s->locked;
        } catch (const std::exception&) {
            return false;
        }
    };
    api.connectSession = [](std::uint32_t source, std::uint32_t console) -> std::uint32_t {
        try {
            return connectSimulatedSession(source, console);
        } catch (const std::exception&) {
            return 1;  // ERROR_INVALID_FUNCTION
        }
    };
    api.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    return api;
}

}  // namespace host
