// Facts about the running process that many parts of the host ask for: the executable's path,
// whether it runs with administrator rights, and which session belongs to the interactive user.
// The operating system is reached through ProcessFactsAccess, so the decisions made on top of
// it are portable and tested with fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host {

// "No session", as Windows reports it.
inline constexpr std::uint32_t kNoSessionId = 0xFFFFFFFFu;

// A session's connection state, numbered as Windows numbers WTS_CONNECTSTATE_CLASS.
enum class SessionState : std::uint32_t {
    Active = 0,
    Connected = 1,
    ConnectQuery = 2,
    Shadow = 3,
    Disconnected = 4,
    Idle = 5,
    Listen = 6,
    Reset = 7,
    Down = 8,
    Init = 9,
};

struct SessionEntry {
    std::uint32_t id = 0;
    SessionState state = SessionState::Down;
};

// The calls behind the facts, one per build (windowsProcessFactsAccess in win32/,
// linuxProcessFactsAccess in linux/); tests build their own.
struct ProcessFactsAccess {
    // The running executable's file name into buffer (GetModuleFileNameW for the process's
    // own module): answers the number of units written without the terminating NUL, capacity
    // when the name was cut, 0 on failure; error receives the thread's last-error value read
    // right after the call.
    std::function<std::uint32_t(char16_t* buffer, std::uint32_t capacity, std::uint32_t& error)>
        moduleFileName;
    // Whether the calling thread's effective token is a member of Administrators
    // (S-1-5-32-544), deny-only entries counting as absent; no value when the check failed.
    std::function<std::optional<bool>()> administratorsMembership;
    // The session attached to the physical console, kNoSessionId when none.
    std::function<std::uint32_t()> activeConsoleSessionId;
    // The local machine's sessions in the order the system lists them; no value on failure.
    std::function<std::optional<std::vector<SessionEntry>>()> enumerateSessions;
};

ProcessFactsAccess platformProcessFactsAccess();

// The capacity asked of moduleFileName; a longer path counts as a failure.
inline constexpr std::uint32_t kExecutablePathCapacity = 32768;

// Full path of the running executable, without a terminating NUL. Throws
// WindowsOperationError "Host executable path" with the reported code when the name cannot be
// read or does not fit.
std::u16string hostExecutablePath();
std::u16string hostExecutablePath(const ProcessFactsAccess& access);

// Whether the process runs with administrator rights; false on any failure.
bool isProcessAdministrator();
bool isProcessAdministrator(const ProcessFactsAccess& access);

// The interactive user's session: the console session when it is an active user session,
// otherwise the last active session other than 0 in the system's order (a remote desktop
// user), otherwise kNoSessionId. Enumeration failure also answers kNoSessionId.
std::uint32_t activeUserSessionId();
std::uint32_t activeUserSessionId(const ProcessFactsAccess& access);

}  // namespace host
