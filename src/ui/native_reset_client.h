// The settings side of a native reset: the administrator's confirmation and the console session
// checked here, the genuine running service found and its reset pipe proven to be that service's,
// the request sent, the service's console re-enable requests answered in this session, and the
// result handed back re-serialised with this side's steps first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "display/profile/console_reenable.h"
#include "display/profile/native_reset_server.h"
#include "foundation/text/json.h"
#include "servicecontrol/service_control.h"

namespace host {

inline constexpr std::uint32_t kNativeResetPipeWaitMs = 3000;
inline constexpr std::uint32_t kNativeResetClientWriteMs = 2000;
inline constexpr std::uint32_t kNativeResetClientReadMs = 45000;
inline constexpr int kNativeResetConsoleRequestsMax = 4;

struct NativeResetClientAccess {
    ServiceControlAccess services;
    // verifiedServiceExecutablePath; throws.
    std::function<std::u16string(const ScHandle& service)> verifiedPath;
    // The full image path of a process in the form the service configuration names it; empty
    // when it cannot be read.
    std::function<std::u16string(std::uint32_t processId)> processImagePath;
    LocalPipeAccess pipes;
};
NativeResetClientAccess platformNativeResetClientAccess();

// This process's session facts for the session step and the console re-enable.
struct NativeResetSessionAccess {
    std::function<std::optional<std::uint32_t>()> processSessionId;
    std::function<std::uint32_t()> activeConsoleSessionId;
    std::function<std::uint32_t()> activeUserSessionId;
    std::function<bool(std::uint32_t session)> sessionUnlocked;
    // GetSystemMetrics(SM_REMOTESESSION) is not 0.
    std::function<bool()> remoteSession;
    std::function<bool()> administrator;
};
NativeResetSessionAccess platformNativeResetSessionAccess();
// GetSystemMetrics(SM_REMOTESESSION) of this process.
bool ownSessionIsRemote();
// The process opened for limited query and its image (QueryFullProcessImageNameW).
std::u16string serviceProcessImagePath(std::uint32_t processId);

// The connection and the exchange; steps holds this side's steps so far. Throws
// WindowsOperationError "Windows service access" when the manager or the service cannot be opened.
std::string runNativeResetClient(const std::function<NativeResetConsoleResult()>& console,
                                 std::vector<NativeResetStep> steps, const NativeResetClientAccess& access);

// The console re-enable bound to this machine for the caller's session.
NativeConsoleReenableAccess nativeConsoleReenableAccess(std::uint32_t sessionId, const NativeResetSessionAccess& session);

// The settings RPC action "resetNativeRecovery": a "native.reset.result" text.
std::string nativeRecoveryResetRpc(const Json& request, const NativeResetSessionAccess& session,
                                   const std::function<std::string(std::uint32_t session, std::vector<NativeResetStep>)>& connect);
std::string nativeRecoveryResetRpc(const Json& request);

}  // namespace host
