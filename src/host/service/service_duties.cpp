#include "host/service/service_duties.h"

#include <limits>

#include "foundation/diagnostics/sampling.h"

namespace host {

namespace {
constexpr std::uint32_t kServiceDutiesAction = 219;
constexpr std::uint32_t kGpuObservationAction = 211;
constexpr std::uint64_t kStartupRefreshWindowMs = 600000;

bool inRange(std::uint32_t number) { return number >= 1 && number <= 8; }
}  // namespace

void ServiceDuties::report(std::uint32_t index, bool ok, std::uint32_t count) {
  if (reportCallback) {
    reportCallback(index, ok, count);
    return;
  }
  if (appendEvent) {
    appendEvent("hostAction", {{"action", kServiceDutiesAction},
                               {"stage", index},
                               {"ok", ok ? 1u : 0u},
                               {"error", count}});
  }
}

bool ServiceDuties::run(std::uint32_t number, const std::function<void()>& step,
                        std::uint64_t nowTick) {
  if (!inRange(number)) return false;
  DutyRecord& record = records[number];
  try {
    step();
  } catch (...) {
    if (record.failureCount < std::numeric_limits<std::uint32_t>::max()) ++record.failureCount;
    if (record.failureCount == 1 || nowTick - record.lastReportTick >= reportIntervalMs) {
      record.lastReportTick = nowTick;
      try {
        report(number, false, record.failureCount);
      } catch (...) {
      }
    }
    return false;
  }
  if (record.failureCount != 0) {
    const std::uint32_t count = record.failureCount;
    record = DutyRecord{};
    try {
      report(number, true, count);
    } catch (...) {
    }
  }
  return true;
}

bool runSessionEventsDuty(ServiceDuties& duties, std::uint32_t number, ServiceDutyTargets& targets,
                          const std::vector<SessionChange>& changes, std::uint64_t nowTick) {
  return duties.run(
      number,
      [&] {
        if (targets.hasCatalog()) targets.catalogCancelOperation();
        if (targets.hasBridge()) targets.bridgeHandleSessionChanges(changes);
      },
      nowTick);
}

bool runReloadDuty(ServiceDuties& duties, std::uint32_t number, ServiceDutyTargets& targets,
                   std::uint64_t nowTick) {
  return duties.run(
      number,
      [&] {
        targets.markRegistrationInactive();
        if (targets.hasCatalog()) targets.catalogCancelOperation();
        targets.stopAgentUnderRegistrationMutex();
        targets.releaseServiceObjects();
      },
      nowTick);
}

bool runCatalogChangeDuty(ServiceDuties& duties, std::uint32_t number, ServiceDutyTargets& targets,
                          std::uint64_t nowTick) {
  return duties.run(
      number,
      [&] {
        if (!targets.hasCatalog()) return;
        // Consumed even without a bridge: a change nobody can act on is dropped.
        if (targets.catalogTakeChanged() && targets.hasBridge()) {
          targets.bridgeInvalidateDisplayState();
        }
      },
      nowTick);
}

bool runProfileRecoveryDuty(ServiceDuties& duties, std::uint32_t number,
                            ServiceDutyTargets& targets, std::uint64_t nowTick) {
  return duties.run(
      number, [&] { if (targets.hasBridge()) targets.bridgeConsiderProfileRecovery(); }, nowTick);
}

bool runDisplayV2RestoreDuty(ServiceDuties& duties, std::uint32_t number,
                             ServiceDutyTargets& targets, std::uint64_t nowTick) {
  return duties.run(
      number, [&] { if (targets.hasBridge()) targets.bridgeScheduleDisplayV2Restore(); }, nowTick);
}

bool runCapabilityRefreshDuty(ServiceDuties& duties, std::uint32_t number,
                              ServiceDutyTargets& targets, std::uint64_t nowTick) {
  return duties.run(
      number,
      [&] {
        if (!targets.hasAgent() || !targets.hasBridge()) return;
        // Both flags are taken every pass so neither stays raised behind the other.
        const bool dirty = targets.bridgeTakeCapabilitiesDirty();
        const bool maintenance = targets.bridgeTakeDisplayMaintenanceChanged();
        const bool changed = dirty || maintenance;
        const bool hostCheck = targets.takeHostCheckRequested();
        if (hostCheck) {
          targets.bridgeClearDriveAvailabilityCheckTime();
          targets.requestPrintReadinessRefresh();
          targets.bridgeRaiseDisplayChange();
        }
        if (changed || hostCheck) targets.agentRefreshCapabilities();
        if (!targets.startupReady()) {
          const std::uint64_t start = targets.startupStartTick();
          if (nowTick < start || nowTick - start < kStartupRefreshWindowMs) {
            const std::uint32_t session = targets.activeUserSessionId();
            targets.bridgeScheduleDisplayStatusRefresh(session, targets.isSessionUnlocked(session));
          }
        }
      },
      nowTick);
}

void reportGpuObservation(ServiceDuties& duties, ServiceDutyTargets& targets,
                          AdapterChangeWatch& watch, std::uint64_t nowTick) {
  const bool active = targets.hasBridge() && targets.bridgeStreamingActive();
  if (active && !watch.sessionActive) watch.clearFindings();
  watch.sessionActive = active;
  const std::optional<AdapterUsage> usage = watch.poll(nowTick);
  if (!usage) return;
  const AdapterIds compositor = adapterIdsForLuid(usage->processAdapter);
  const AdapterIds busiest = adapterIdsForLuid(usage->busiestAdapter);
  const bool knownVendor = compositor.vendorId == 0x10DE || compositor.vendorId == 0x1002 ||
                           compositor.vendorId == 0x8086;
  if (duties.appendEvent) {
    duties.appendEvent("hostAction", {{"action", kGpuObservationAction},
                                      {"ok", knownVendor ? 1u : 0u},
                                      {"stage", compositor.vendorId},
                                      {"expected", compositor.deviceId},
                                      {"error", busiest.vendorId},
                                      {"missing", busiest.deviceId}});
  }
}

bool runGpuObservationDuty(ServiceDuties& duties, std::uint32_t number, ServiceDutyTargets& targets,
                           AdapterChangeWatch& watch, std::uint64_t nowTick) {
  return duties.run(number, [&] { reportGpuObservation(duties, targets, watch, nowTick); },
                    nowTick);
}

bool runNativeDisplayNodesDuty(ServiceDuties& duties, std::uint32_t number,
                               ServiceDutyTargets& targets, std::uint64_t nowTick) {
  return duties.run(
      number, [&] { if (targets.hasBridge()) targets.recordNativeDisplayNodes(); }, nowTick);
}

}  // namespace host
