// A recording stand-in for the service main loop's objects as the duties see them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/service/service_duties.h"

namespace host::testing {

class RecordingDutyTargets : public ServiceDutyTargets {
 public:
  std::vector<std::string> calls;
  bool catalog = true;
  bool bridge = true;
  bool agent = true;
  bool catalogChanged = false;
  bool capabilitiesDirty = false;
  bool maintenanceChanged = false;
  bool hostCheck = false;
  bool streaming = false;
  bool ready = false;
  std::uint64_t startTick = 1000;
  std::uint32_t activeSession = 3;
  bool unlocked = true;
  std::vector<SessionChange> lastChanges;
  std::string throwIn;  // a call name that throws std::runtime_error

  bool hasCatalog() override { return catalog; }
  void catalogCancelOperation() override { record("catalogCancelOperation"); }
  bool catalogTakeChanged() override {
    record("catalogTakeChanged");
    return std::exchange(catalogChanged, false);
  }
  bool hasBridge() override { return bridge; }
  bool hasAgent() override { return agent; }
  void bridgeHandleSessionChanges(const std::vector<SessionChange>& changes) override {
    lastChanges = changes;
    record("bridgeHandleSessionChanges");
  }
  void bridgeInvalidateDisplayState() override { record("bridgeInvalidateDisplayState"); }
  void bridgeConsiderProfileRecovery() override { record("bridgeConsiderProfileRecovery"); }
  void bridgeScheduleDisplayV2Restore() override { record("bridgeScheduleDisplayV2Restore"); }
  void recordNativeDisplayNodes() override { record("recordNativeDisplayNodes"); }
  bool bridgeTakeCapabilitiesDirty() override { return std::exchange(capabilitiesDirty, false); }
  bool bridgeTakeDisplayMaintenanceChanged() override {
    return std::exchange(maintenanceChanged, false);
  }
  void bridgeClearDriveAvailabilityCheckTime() override {
    record("bridgeClearDriveAvailabilityCheckTime");
  }
  void bridgeRaiseDisplayChange() override { record("bridgeRaiseDisplayChange"); }
  void bridgeScheduleDisplayStatusRefresh(std::uint32_t sessionId, bool wanted) override {
    record("bridgeScheduleDisplayStatusRefresh(" + std::to_string(sessionId) + "," +
           (wanted ? "true" : "false") + ")");
  }
  bool bridgeStreamingActive() override { return streaming; }
  void agentRefreshCapabilities() override { record("agentRefreshCapabilities"); }
  void markRegistrationInactive() override { record("markRegistrationInactive"); }
  void stopAgentUnderRegistrationMutex() override { record("stopAgentUnderRegistrationMutex"); }
  void releaseServiceObjects() override { record("releaseServiceObjects"); }
  bool takeHostCheckRequested() override { return std::exchange(hostCheck, false); }
  void requestPrintReadinessRefresh() override { record("requestPrintReadinessRefresh"); }
  bool startupReady() override { return ready; }
  std::uint64_t startupStartTick() override { return startTick; }
  std::uint32_t activeUserSessionId() override { return activeSession; }
  bool isSessionUnlocked(std::uint32_t) override { return unlocked; }

 private:
  void record(std::string name);
};

}  // namespace host::testing
