// The Windows service: the process hands itself to the service control manager, builds its
// objects in a fixed order, reports RUNNING and runs a loop that waits on its stop and wake
// events (0 ms the first time, then 1000 ms). Each pass writes the crash marker's heartbeat,
// drives the native display maintenance, drains session changes, loads the registration until
// one exists and runs the numbered duties; STOP runs the stop order. The control handler turns
// service controls into those events and flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/events/event_log.h"
#include "foundation/diagnostics/sampling.h"
#include "host/entry/entry.h"
#include "servicecontrol/service_control.h"
#include "host/service/service_duties.h"
#include "servicecontrol/service_events.h"

namespace host {

inline constexpr std::size_t kSessionChangeQueueLimit = 64;
inline constexpr std::uint32_t kUnknownSessionId = 0xFFFFFFFFu;
inline constexpr std::uint32_t kServiceStopWaitHintMs = 60000;
inline constexpr std::uint32_t kServiceAcceptedWhileRunning =
    kServiceAcceptStop | kServiceAcceptShutdown | kServiceAcceptSessionChange;  // 0x85
inline constexpr std::uint32_t kServiceSpecificError = 1066;
inline constexpr std::uint64_t kGpuWatchIntervalMs = 30000;
inline constexpr std::uint64_t kStartupReportAfterMs = 599999;
inline constexpr std::uint64_t kWriterLeftoverSweepMs = 600000;
// The virtual display driver's lease lasts 15 s and only the native display maintenance tick
// renews it. A pass can be held up far longer than its one-second rhythm (a session change or a
// reload waits up to 15 s for a session's stop report), so a keeper thread runs the tick itself
// whenever the last one began kMaintenanceLateMs ago or more.
inline constexpr std::uint32_t kMaintenanceKeeperIntervalMs = 1000;
inline constexpr std::uint64_t kMaintenanceLateMs = 3000;

class ServiceMarker;

// Process-wide service state: written before the dispatcher starts or by the threads named.
struct ServiceProcessState {
  std::u16string name;
  bool qa = false;
  ServiceHostAccess host;

  std::mutex statusMutex;  // held around each status report
  ServiceStatusHandle statusHandle;
  ServiceStatusProcess status;
  // A termination request that came while the service accepted no STOP yet; delivered as STOP
  // once it reports RUNNING. Under statusMutex.
  bool terminationPending = false;

  std::mutex eventsMutex;  // the handler copies the events under it; the main thread clears them
  ServiceEventPtr stopEvent;
  ServiceEventPtr wakeEvent;

  std::mutex queueMutex;
  std::vector<SessionChange> sessionChanges;  // at most kSessionChangeQueueLimit

  std::atomic<bool> reloadRequested{false};
  // The stored registration may have changed under the running one (requestRegistrationCheck).
  std::atomic<bool> registrationCheckRequested{false};
  std::atomic<bool> hostCheckRequested{false};
  std::atomic<std::uint64_t> sessionChangeCount{0};
  std::atomic<std::uint64_t> statusReportCount{0};
  std::atomic<std::uint64_t> displayChangeCount{0};

  std::mutex markerMutex;  // the handler's state write never meets the marker's close
  ServiceMarker* currentMarker = nullptr;
};

ServiceProcessState& serviceProcessState();

// Asks the main loop to compare the stored registration with the one it runs on and to reload
// only when they differ: after a connection request's commit (which the main loop may already
// have loaded) and after the broker refused the running token. Sets a flag and the wake event;
// never waits.
void requestRegistrationCheck();

// The session change and display change counts, as change generations for other readers.
struct HostChangeCounters {
  std::uint64_t sessionChanges = 0;
  std::uint64_t displayChanges = 0;
};
HostChangeCounters hostChangeCounters();

// The HandlerEx of the service: always NO_ERROR (0). STOP and SHUTDOWN mark the crash marker
// (state 2), report STOP_PENDING and set the stop event; SESSIONCHANGE queues the change (the 65th
// replaces the last entry with session 0xFFFFFFFF) and sets the wake event; user controls 128 and
// 129 set their flags and the wake event; anything else changes nothing.
std::uint32_t serviceControlHandler(const ServiceControlEvent& event);

// Sends {own process, state, 0x85 accepted while RUNNING, exitCode, wait hint 60 000 ms while
// STOP_PENDING} and counts the report. Reporting RUNNING delivers a termination request that
// waited for it.
bool reportServiceStatus(std::uint32_t state, std::uint32_t exitCode);

// The process is asked to end (SIGTERM on Linux): a STOP through the control handler once the
// service accepts STOP, as the manager would deliver it; until then it waits, so that a request
// during start-up, before the stop event exists, is not lost.
void requestServiceTermination();

// The objects the service main builds, drives and stops, beyond its own: the native display
// service, the broker status record and servers, the catalog runner, the helper threads and
// watches, and the registration (bridge and agent). Every call runs on the service main thread;
// the destroy and stop calls are harmless when the object does not exist.
class ServiceComponents : public ServiceDutyTargets {
 public:
  // Start-up, in the service main's order.
  // Makes the host's machine-wide mutex names, kept for the service's life, so that no other
  // account makes one first while the service runs; also each pass until every name is kept
  // (one made by someone else before the service started goes when its maker ends). Never throws.
  virtual void keepHostNames() = 0;
  virtual std::vector<GpuEngineSample> sampleGpuEngines() = 0;
  virtual std::uint32_t consoleDwmProcessId() = 0;
  virtual bool displayManagerV2Selected() = 0;
  virtual void setDisplayV2(bool enabled) = 0;  // under the native display service's mutex
  virtual void initBrokerStatus() = 0;          // waiting_registration, "unregistered"
  virtual void startBrokerStatusServer() = 0;
  virtual bool nativeDisplayModeEnabled() = 0;
  virtual void createCatalog() = 0;
  virtual void startNativeResetServer() = 0;
  virtual void startAutologon(ServiceEvent& stopEvent) = 0;
  virtual void startSpoolerRecovery(ServiceEventPtr stopDuplicate) = 0;
  virtual void startUsbDriverCheck() = 0;
  virtual void startDisplayChangeWatch() = 0;
  virtual void startPendingConnectionWatcher(std::function<void()> callback) = 0;

  // Each pass.
  virtual bool autologonPollable() = 0;  // started and not stopping
  virtual void pollAutologon() = 0;
  // Also from the maintenance keeper's thread while a pass is held up (never two at once).
  virtual void nativeMaintenanceTick() = 0;
  virtual bool registrationActive() = 0;
  // False when no credential is stored; throws when it cannot be used.
  virtual bool loadCredential() = 0;
  // True when the stored credential loads and is another registration than the one last loaded
  // (a missing or unreadable one counts as no change); never throws.
  virtual bool storedRegistrationChanged() = 0;
  // Removes the writers' temporaries old enough to be leftovers (done once as the components are
  // made, then every kWriterLeftoverSweepMs): one too young at the start, a writer's stopped by a
  // crash just before, goes while the service runs. Never throws.
  virtual void removeWriterLeftovers() = 0;
  // Under the registration mutex; a bridge left from before goes after the new one exists.
  virtual void createBridge(ServiceEventPtr wakeEvent) = 0;
  // Creates (replacing an earlier one), equips and starts the agent.
  virtual void createAndStartAgent() = 0;
  virtual void markRegistrationActive() = 0;
  virtual void markBrokerUnregistered(const char* reason) = 0;

  // Stop order.
  virtual void stopAutologon() = 0;  // sets its stop flags
  virtual bool reservationHeld() = 0;
  virtual bool virtualDisplayHeartbeat() = 0;
  virtual void destroyNativeResetServer() = 0;
  virtual void stopCatalog() = 0;
  virtual void markBrokerServiceStopped() = 0;
  virtual void destroyPendingConnectionWatcher() = 0;
  virtual void stopAndDestroyAgent() = 0;
  virtual void destroyBridge() = 0;
  virtual void destroyCatalog() = 0;
  virtual void destroyBrokerStatusServer() = 0;
  virtual void stopNativeDisplayService() = 0;
  virtual void endDisplayChangeWatch() = 0;
  virtual void joinUsbDriverCheck() = 0;
  virtual void joinSpoolerRecovery() = 0;  // and closes its event duplicate
  virtual void releaseAutologon() = 0;
};

// Crash marker states.
inline constexpr std::uint32_t kMarkerStopped = 0;
inline constexpr std::uint32_t kMarkerRunning = 1;
inline constexpr std::uint32_t kMarkerStopRequested = 2;
inline constexpr std::uint32_t kMarkerFailed = 3;
inline constexpr std::uint32_t kServiceMainFailure = 1066;

// The open crash marker (private\service-run.bin) as the service main uses it. Opening it logs
// the previous run's outcome and installs the crash filter; destroying it withdraws the filter
// and closes the file.
class ServiceMarker {
 public:
  virtual ~ServiceMarker() = default;
  // At most every 15 s: the wall-clock time and tick.
  virtual void heartbeat() = 0;
  virtual void markState(std::uint32_t state) = 0;
  // Crash flag, code, then state 3.
  virtual void writeFailure(std::uint32_t code) = 0;
  // Closes the file without writing (the run keeps its state 1).
  virtual void closeWithoutWriting() = 0;
};

// Everything the service main calls outside its own logic.
struct ServiceMainAccess {
  ServiceHostAccess host;
  ServiceEventAccess events;
  // Builds the native display service first; the rest is created by the start-up calls.
  std::function<std::unique_ptr<ServiceComponents>()> components;
  // The crash marker when the private folder is trusted and the file usable; null otherwise.
  // May throw (the service then runs without a marker).
  std::function<std::unique_ptr<ServiceMarker>()> openMarker;
  std::function<void(bool enabled)> enableEventLog;
  std::function<void(const char* event, std::vector<OperationalEventValue> values)> appendEvent;
  std::function<StartupTimeline&()> timeline;
  // How often the maintenance keeper looks whether the main loop's tick is late.
  std::uint32_t maintenanceKeeperIntervalMs = kMaintenanceKeeperIntervalMs;
};

ServiceMainAccess platformServiceMainAccess();

// Checks the name (1 to 64 of A-Z a-z 0-9 _; else "Invalid host service name"), stores it and
// the QA flag, and blocks in the dispatcher until the service has stopped. A failing dispatcher
// throws WindowsOperationError "Start Windows service dispatcher" (1063 from a console).
void runService(const ServiceMainAccess& access, const std::u16string& serviceName, bool qa);

// The ServiceMain body: start-up, main loop and stop order, reporting to the manager.
void serviceMain(const ServiceMainAccess& access);

}  // namespace host
