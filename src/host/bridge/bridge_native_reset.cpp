// What a native reset asks of the bridge: whether anything blocks it, its locks, and the
// bookkeeping it leaves behind.
#include "display/recovery/recovery_trace.h"
#include "host/bridge/service_bridge.h"

namespace host {

std::string ServiceBridge::nativeResetBlocker(const std::function<bool()>& rdpSessionActive) {
    if (sessionActive_.load() && !stopping_.load()) return "stream_active";
    if (consoleOperationActive_.load()) return "console_operation";
    if (displayOperationActive_.load()) return "display_operation";
    if (recoveryRunning_.load() || stopping_.load()) return "recovery_running";
    if (!qemuConsoleReleased()) return "worker_running";
    if (rdpSessionActive && rdpSessionActive()) return "rdp_session_active";
    return "";
}

bool ServiceBridge::runUnderNativeResetLocks(const std::function<bool()>& sequence) {
    std::lock_guard sessionLock(sessionMutex_);
    std::lock_guard recoveryLock(recoveryMutex_);
    return sequence();
}

void ServiceBridge::clearRecoveryAfterReset() {
    std::lock_guard sessionLock(sessionMutex_);
    {
        std::lock_guard recoveryLock(recoveryMutex_);
        profileRecoveryKey_.clear();
        profileRecoveryAttempts_ = 0;
        nextProfileRecoveryCheck_ = 0;
    }
    nativeRecoveryTrace().clear();
    invalidateDisplayState();
}

}  // namespace host
