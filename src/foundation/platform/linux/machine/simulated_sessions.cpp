#include "foundation/platform/linux/machine/simulated_sessions.h"

#include <array>
#include <set>
#include <stdexcept>
#include <utility>

#include "foundation/text/json.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/machine/machine_file.h"

namespace host {
namespace {

constexpr char kFileName[] = "sessions.json";
constexpr char kInvalid[] = "Invalid simulated session list";

constexpr std::array<std::pair<SessionState, std::string_view>, 10> kStateNames{{
    {SessionState::Active, "active"},
    {SessionState::Connected, "connected"},
    {SessionState::ConnectQuery, "connectQuery"},
    {SessionState::Shadow, "shadow"},
    {SessionState::Disconnected, "disconnected"},
    {SessionState::Idle, "idle"},
    {SessionState::Listen, "listen"},
    {SessionState::Reset, "reset"},
    {SessionState::Down, "down"},
    {SessionState::Init, "init"},
}};

[[noreturn]] void invalid() { throw std::runtime_error(kInvalid); }

void checkRules(const std::vector<SimulatedSession>& sessions) {
    std::set<std::uint32_t> ids;
    int consoles = 0;
    for (const auto& session : sessions) {
        if (!ids.insert(session.id).second) invalid();
        if (session.console) ++consoles;
    }
    if (consoles > 1) invalid();
}

bool optionalBool(const Json& object, std::string_view name) {
    const Json& value = jsonMember(&object, name);
    if (value.isNull()) return false;
    if (!value.isBool()) invalid();
    return std::get<bool>(value);
}

}  // namespace

std::string_view sessionStateName(SessionState state) {
    for (const auto& [value, name] : kStateNames) {
        if (value == state) return name;
    }
    return "down";
}

std::optional<SessionState> parseSessionStateName(std::string_view name) {
    for (const auto& [value, text] : kStateNames) {
        if (text == name) return value;
    }
    return std::nullopt;
}

std::filesystem::path simulatedSessionsPath() { return linuxMachineFile(kFileName); }

std::vector<SimulatedSession> parseSimulatedSessions(std::string_view text) {
    Json root;
    try {
        root = parseControlJson(text);
    } catch (const std::runtime_error&) {
        invalid();
    }
    if (!root.isObject()) invalid();
    const Json& list = jsonMember(&root, "sessions");
    if (!list.isArray()) invalid();
    std::vector<SimulatedSession> sessions;
    for (const Json& entry : std::get<JsonArray>(list)) {
        if (!entry.isObject()) invalid();
        SimulatedSession session;
        if (!readJsonUint32(entry, "id", session.id)) invalid();
        const Json& state = jsonMember(&entry, "state");
        if (!state.isString()) invalid();
        const auto parsed = parseSessionStateName(std::get<std::string>(state));
        if (!parsed) invalid();
        session.state = *parsed;
        const Json& user = jsonMember(&entry, "userName");
        if (!user.isString()) invalid();
        session.userName = std::get<std::string>(user);
        session.console = optionalBool(entry, "console");
        session.administrator = optionalBool(entry, "administrator");
        session.locked = optionalBool(entry, "locked");
        if (!jsonMember(&entry, "protocol").isNull()) {
            std::uint32_t protocol = 0;
            if (!readJsonUint32(entry, "protocol", protocol) || protocol >= 0xFFFF) invalid();
            session.protocol = static_cast<std::uint16_t>(protocol);
        }
        if (!jsonMember(&entry, "logonId").isNull() &&
            (!readJsonUint32(entry, "logonId", session.logonId) || session.logonId == 0)) {
            invalid();
        }
        if (!jsonMember(&entry, "connectError").isNull() && !readJsonUint32(entry, "connectError", session.connectError)) {
            invalid();
        }
        session.connectStays = optionalBool(entry, "connectStays");
        if (!jsonMember(&entry, "logonTime").isNull()) {
            double time = 0;
            if (!jsonWholeNumberAtMost(&jsonMember(&entry, "logonTime"), 9007199254740991.0, time) || time < 1) invalid();
            session.logonTime = static_cast<std::uint64_t>(time);
        }
        if (!jsonMember(&entry, "logonType").isNull() && !readJsonUint32(entry, "logonType", session.logonType)) invalid();
        sessions.push_back(std::move(session));
    }
    checkRules(sessions);
    return sessions;
}

std::string formatSimulatedSessions(const std::vector<SimulatedSession>& sessions) {
    checkRules(sessions);
    JsonArray list;
    for (const auto& session : sessions) {
        JsonObject entry;
        entry.emplace("id", Json(session.id));
        entry.emplace("state", Json(sessionStateName(session.state)));
        entry.emplace("userName", Json(session.userName));
        entry.emplace("console", Json(session.console));
        entry.emplace("administrator", Json(session.administrator));
        if (session.locked) entry.emplace("locked", Json(true));
        if (session.protocol != 0xFFFF) entry.emplace("protocol", Json(static_cast<std::uint32_t>(session.protocol)));
        if (session.logonId != 0) entry.emplace("logonId", Json(session.logonId));
        if (session.connectError != 0) entry.emplace("connectError", Json(session.connectError));
        if (session.connectStays) entry.emplace("connectStays", Json(true));
        if (session.logonTime != 0) entry.emplace("logonTime", Json(session.logonTime));
        if (session.logonType != 2) entry.emplace("logonType", Json(session.logonType));
        list.emplace_back(std::move(entry));
    }
    JsonObject root;
    root.emplace("sessions", Json(std::move(list)));
    const Json value(std::move(root));
    return serializeJson(&value);
}

std::vector<SimulatedSession> readSimulatedSessions() {
    return parseSimulatedSessions(
        readMachineFile(kFileName, kControlJsonMaxBytes, "Cannot read the simulated session list"));
}

void writeSimulatedSessions(const std::vector<SimulatedSession>& sessions) {
    writeMachineFile(kFileName, formatSimulatedSessions(sessions),
                     "Cannot write the simulated session list");
}

std::uint32_t simulatedConsoleSessionId(const std::vector<SimulatedSession>& sessions) {
    for (const auto& session : sessions) {
        if (session.console) return session.id;
    }
    return kNoSessionId;
}

std::uint16_t simulatedSessionProtocol(const SimulatedSession& session) {
    if (session.protocol != 0xFFFF) return session.protocol;
    return session.console || session.id == 0 ? 0 : 2;
}

std::uint32_t simulatedLogonId(const SimulatedSession& session) {
    return session.logonId != 0 ? session.logonId : session.id;
}

std::uint32_t connectSimulatedSession(std::uint32_t sourceSessionId, std::uint32_t consoleSessionId) {
    constexpr std::uint32_t kSessionNotFound = 7022;
    std::vector<SimulatedSession> sessions = readSimulatedSessions();
    SimulatedSession* source = nullptr;
    for (auto& s : sessions) {
        if (s.id == sourceSessionId) source = &s;
    }
    if (source == nullptr || source->userName.empty() || sourceSessionId == 0) return kSessionNotFound;
    if (source->connectError != 0) return source->connectError;
    if (source->connectStays) return 0;
    for (auto& s : sessions) {
        if (s.id == sourceSessionId || !(s.console || s.id == consoleSessionId)) continue;
        s.protocol = simulatedSessionProtocol(s);
        s.console = false;
        s.state = SessionState::Disconnected;
    }
    source->console = true;
    source->state = SessionState::Active;
    source->protocol = 0;
    writeSimulatedSessions(sessions);
    return 0;
}

std::string simulatedUserSid(const std::string& userName) {
    if (userName == "SYSTEM") return "S-1-5-18";
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : userName) hash = (hash ^ c) * 16777619u;
    return "S-1-5-21-1000-2000-3000-" + std::to_string(1000 + hash % 1000000);
}

}  // namespace host
