// The numbered duties of the service main loop. Each is a short synchronous step that acts
// itself or starts work on another module's thread; a failing step is caught, counted and
// reported at a bounded rate, never rethrown, so a duty never stops the loop.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "foundation/events/event_log.h"

namespace host {

class AdapterChangeWatch;

// Duty numbers.
enum ServiceDuty : std::uint32_t {
  kDutySessionEvents = 1,
  kDutyReload = 2,
  kDutyCatalogChange = 3,
  kDutyProfileRecovery = 4,
  kDutyDisplayV2Restore = 5,
  kDutyCapabilityRefresh = 6,
  kDutyGpuObservation = 7,
  kDutyNativeDisplayNodes = 8,
};

// One Windows session-change notification as the control handler queued it.
struct SessionChange {
  std::uint32_t eventType = 0;
  std::uint32_t sessionId = 0;
  bool operator==(const SessionChange&) const = default;
};

// What the duties act on: the service main loop's objects (the catalog runner, the service
// bridge, the agent). Every call runs on the service main thread.
class ServiceDutyTargets {
 public:
  virtual ~ServiceDutyTargets() = default;

  virtual bool hasCatalog() = 0;
  virtual void catalogCancelOperation() = 0;
  // Reads and clears the runner's catalog-changed flag.
  virtual bool catalogTakeChanged() = 0;

  virtual bool hasBridge() = 0;
  virtual bool hasAgent() = 0;
  virtual void bridgeHandleSessionChanges(const std::vector<SessionChange>& changes) = 0;
  // Cache invalidation, display change signal, refresh cancel and capabilities-dirty flags,
  // and the bridge's wake event.
  virtual void bridgeInvalidateDisplayState() = 0;
  virtual void bridgeConsiderProfileRecovery() = 0;
  virtual void bridgeScheduleDisplayV2Restore() = 0;
  virtual void recordNativeDisplayNodes() = 0;
  virtual bool bridgeTakeCapabilitiesDirty() = 0;
  virtual bool bridgeTakeDisplayMaintenanceChanged() = 0;
  virtual void bridgeClearDriveAvailabilityCheckTime() = 0;
  virtual void bridgeRaiseDisplayChange() = 0;
  virtual void bridgeScheduleDisplayStatusRefresh(std::uint32_t sessionId, bool wanted) = 0;
  // The bridge has a stream session that is active and not ended.
  virtual bool bridgeStreamingActive() = 0;
  virtual void agentRefreshCapabilities() = 0;

  // Reload steps.
  virtual void markRegistrationInactive() = 0;
  // Agent::stop under the registration mutex, when an agent exists.
  virtual void stopAgentUnderRegistrationMutex() = 0;
  // Under the registration mutex: destroy the agent, then the bridge.
  virtual void releaseServiceObjects() = 0;

  // Process-wide flags and facts read by duty 6.
  virtual bool takeHostCheckRequested() = 0;
  virtual void requestPrintReadinessRefresh() = 0;
  virtual bool startupReady() = 0;                  // the startup timeline's readyMs is set
  virtual std::uint64_t startupStartTick() = 0;     // the startup timeline's start
  virtual std::uint32_t activeUserSessionId() = 0;
  virtual bool isSessionUnlocked(std::uint32_t sessionId) = 0;
};

struct DutyRecord {
  std::uint32_t failureCount = 0;
  std::uint64_t lastReportTick = 0;
};

struct ServiceDuties {
  // When set, receives every report instead of the event log (the service leaves it empty).
  std::function<void(std::uint32_t index, bool ok, std::uint32_t count)> reportCallback;
  std::uint64_t reportIntervalMs = 60000;
  std::array<DutyRecord, 9> records{};  // by duty number; record 0 unused
  // Where events go; the operational log unless a test replaces it.
  std::function<void(const char* event, std::vector<OperationalEventValue> values)> appendEvent =
      [](const char* event, std::vector<OperationalEventValue> values) {
        appendOperationalEvent(event, values.data(), values.data() + values.size(), false);
      };

  // "hostAction" 219 {stage: index, ok, error: count}, or the callback.
  void report(std::uint32_t index, bool ok, std::uint32_t count);

  // The common frame: runs `step` for duty `number` inside a catch-all, counting and reporting
  // failures. False for a number outside 1..8 and for a failed step.
  bool run(std::uint32_t number, const std::function<void()>& step, std::uint64_t nowTick);
};

bool runSessionEventsDuty(ServiceDuties& duties, std::uint32_t number, ServiceDutyTargets& targets,
                          const std::vector<SessionChange>& changes, std::uint64_t nowTick);
bool runReloadDuty(ServiceDuties& duties, std::uint32_t number, ServiceDutyTargets& targets,
                   std::uint64_t nowTick);
bool runCatalogChangeDuty(ServiceDuties& duties, std::uint32_t number, ServiceDutyTargets& targets,
                          std::uint64_t nowTick);
bool runProfileRecoveryDuty(ServiceDuties& duties, std::uint32_t number,
                            ServiceDutyTargets& targets, std::uint64_t nowTick);
bool runDisplayV2RestoreDuty(ServiceDuties& duties, std::uint32_t number,
                             ServiceDutyTargets& targets, std::uint64_t nowTick);
bool runCapabilityRefreshDuty(ServiceDuties& duties, std::uint32_t number,
                              ServiceDutyTargets& targets, std::uint64_t nowTick);
bool runGpuObservationDuty(ServiceDuties& duties, std::uint32_t number, ServiceDutyTargets& targets,
                           AdapterChangeWatch& watch, std::uint64_t nowTick);
bool runNativeDisplayNodesDuty(ServiceDuties& duties, std::uint32_t number,
                               ServiceDutyTargets& targets, std::uint64_t nowTick);

// One pass of the GPU observation: clears the watch's findings when a stream turns active,
// polls it and logs a reported pair as "hostAction" 211.
void reportGpuObservation(ServiceDuties& duties, ServiceDutyTargets& targets,
                          AdapterChangeWatch& watch, std::uint64_t nowTick);

}  // namespace host
