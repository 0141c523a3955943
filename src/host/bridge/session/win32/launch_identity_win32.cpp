// The launch identity proofs on Windows: the service control manager, the process token's user,
// the process images and the recovery scopes of the session's and the worker's logon.
#include <windows.h>

#include <vector>

#include "display/profile/logon_scope.h"
#include "display/profile/process_identity.h"
#include "host/bridge/session/launch_identity.h"
#include "host/worker/worker_launch.h"

namespace host {
namespace {

bool currentProcessIsLocalSystem() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size == 0 ? 1 : size);
    bool system = false;
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
        system = IsWellKnownSid(user->User.Sid, WinLocalSystemSid) != FALSE;
    }
    CloseHandle(token);
    return system;
}

}  // namespace

LaunchIdentityAccess windowsLaunchIdentityAccess() {
    LaunchIdentityAccess a;
    a.serviceControl = platformServiceControlAccess();
    a.serviceExecutable = platformServiceExecutableAccess();
    a.currentProcessId = [] { return static_cast<std::uint32_t>(GetCurrentProcessId()); };
    a.runsAsLocalSystem = [] { return currentProcessIsLocalSystem(); };
    a.selfImageMatches = [](const std::u16string& path) {
        return processImageMatches(reinterpret_cast<std::uintptr_t>(GetCurrentProcess()), path);
    };
    a.processImageMatches = [](std::uintptr_t process, const std::u16string& path) {
        return processImageMatches(process, path);
    };
    a.selfIdentity = [] { return processIdentity(reinterpret_cast<std::uintptr_t>(GetCurrentProcess())); };
    a.processIdentity = [](std::uintptr_t process) { return processIdentity(process); };
    a.processRunning = [](std::uintptr_t process) {
        return WaitForSingleObject(reinterpret_cast<HANDLE>(process), 0) == WAIT_TIMEOUT;
    };
    a.recoveryScopeForSession = [](std::uint32_t session) { return recoveryScopeForSession(session); };
    a.processScope = [](std::uintptr_t process, std::uint32_t session) -> std::optional<NativeRecoveryScope> {
        HANDLE token = nullptr;
        if (!OpenProcessToken(reinterpret_cast<HANDLE>(process), TOKEN_QUERY, &token)) return std::nullopt;
        try {
            NativeRecoveryScope scope = recoveryScopeFromToken(reinterpret_cast<std::uintptr_t>(token), session);
            CloseHandle(token);
            return scope;
        } catch (...) {
            CloseHandle(token);
            throw;
        }
    };
    return a;
}

LaunchIdentityAccess platformLaunchIdentityAccess() { return windowsLaunchIdentityAccess(); }

}  // namespace host
