// The bridge's small answers to the service main loop: the display change signal and whether a
// stream session runs.
#include "host/bridge/service_bridge.h"

namespace host {

void ServiceBridge::raiseDisplayChange() { capabilityCaches_.raise(); }

bool ServiceBridge::streamingActive() const {
    return sessionActive_.load() && !sessionEnded_.load() && !stopping_.load();
}

bool ServiceBridge::maintenanceIdle(bool claim) {
    std::lock_guard session(sessionMutex_);
    if (displayDestroying_.load() || (sessionActive_.load() && !sessionEnded_.load()) ||
        displayOperationActive_.load() || maintenanceRunning_.load() || consoleHeldForDisplay())
        return false;
    return !claim || claimMaintenance();
}

bool ServiceBridge::consoleActivityBusy() const {
    return consoleOperationActive_.load() || displayOperationActive_.load() || recoveryRunning_.load() ||
           maintenanceRunning_.load();
}

}  // namespace host
