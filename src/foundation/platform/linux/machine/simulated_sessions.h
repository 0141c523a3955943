// The simulated machine's session list: the Linux stand-in for the sessions Windows lists
// (WTS), kept in $ROOT/machine/sessions.json so that every process of one simulated machine
// (service, worker, tools) and the tests that set it up see the same sessions.
//
// Shape (one JSON object, members in any order, unknown members ignored):
//   {"sessions": [
//      {"id": 0, "state": "disconnected", "userName": ""},
//      {"id": 1, "state": "active", "userName": "alice", "console": true, "administrator": true},
//      {"id": 3, "state": "active", "userName": "bob"}
//   ]}
// - "id": whole number 0..4294967295, unique in the list.
// - "state": "active", "connected", "connectQuery", "shadow", "disconnected", "idle",
//   "listen", "reset", "down" or "init" (the Windows connection states).
// - "userName": the signed-in user's name, "" for none; the user's folder is users/<userName>.
// - "console": optional, default false; true for the session attached to the physical console
//   (at most one). No console session means the console session id is 0xFFFFFFFF.
// - "administrator": optional, default false; the user is a member of Administrators (a
//   worker started for this user runs with the full, elevated token).
// - "locked": optional, default false; the session's desktop is locked.
// - "protocol": optional WTSClientProtocolType, 0 console or 2 RDP; default 0 for session 0
//   and the console session, 2 for every other.
// - "logonId": optional, not 0: low part of the user's logon LUID (the high part is 0); default the
//   session id. A new logon in the same session is a new logonId.
// - "logonTime": optional, a whole number from 1: the logon's time as the LSA reports it; without
//   it the session's logon has no recovery scope. "logonType": optional, default 2 (interactive).
// - "connectError": optional; WTSConnectSessionW with this session as source fails with this
//   Windows error (0: succeeds).
// - "connectStays": optional, default false; a connect of this session succeeds but the session
//   stays where it is (a move Windows has not carried out yet).
// The list keeps the file's order, which is the order the system lists sessions in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/platform/process_facts.h"

namespace host {

struct SimulatedSession {
    std::uint32_t id = 0;
    SessionState state = SessionState::Down;
    std::string userName;
    bool console = false;
    bool administrator = false;
    bool locked = false;
    std::uint16_t protocol = 0xFFFF;  // 0xFFFF: by the rule below (simulatedSessionProtocol)
    std::uint32_t logonId = 0;         // 0: the session id (simulatedLogonId)
    std::uint32_t connectError = 0;
    bool connectStays = false;
    std::uint64_t logonTime = 0;  // 0: not given
    std::uint32_t logonType = 2;
};

// $ROOT/machine/sessions.json
std::filesystem::path simulatedSessionsPath();

// The session list in the file's text. Throws std::runtime_error "Invalid simulated session
// list" for text that does not have the shape above.
std::vector<SimulatedSession> parseSimulatedSessions(std::string_view text);
// The file's text for a list (compact JSON); throws std::runtime_error when the list breaks
// the rules above (duplicate ids, several console sessions).
std::string formatSimulatedSessions(const std::vector<SimulatedSession>& sessions);

// Reads the file. Throws std::runtime_error when it is missing, unreadable or invalid.
std::vector<SimulatedSession> readSimulatedSessions();
// Replaces the file atomically (a new file in the same folder, then a rename), creating
// machine/ when needed. Throws std::runtime_error on failure.
void writeSimulatedSessions(const std::vector<SimulatedSession>& sessions);

// The SID text a simulated user's token carries: "S-1-5-18" for SYSTEM, otherwise a fixed
// domain prefix and a relative id derived from the name, the same in every process.
std::string simulatedUserSid(const std::string& userName);

// The console session's id in a list, kNoSessionId when none is flagged.
std::uint32_t simulatedConsoleSessionId(const std::vector<SimulatedSession>& sessions);

// The session's protocol: its "protocol", else 0 for session 0 and the console session, else 2.
std::uint16_t simulatedSessionProtocol(const SimulatedSession& session);
// The low part of the user's logon LUID: its "logonId", else the session id.
std::uint32_t simulatedLogonId(const SimulatedSession& session);

// WTSConnectSessionW(source, console) on the simulated machine: 0 when the source session now
// owns the console (the session that had it is disconnected), otherwise the Windows error:
// the source's "connectError", 7022 (ERROR_CTX_WINSTATION_NOT_FOUND) for a session that is not
// listed or has no user. Throws std::runtime_error when the list cannot be read or written.
std::uint32_t connectSimulatedSession(std::uint32_t sourceSessionId, std::uint32_t consoleSessionId);

// Text names of the states, as in the file.
std::string_view sessionStateName(SessionState state);
std::optional<SessionState> parseSessionStateName(std::string_view name);

}  // namespace host
