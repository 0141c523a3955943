#include "host/service/service_main_loop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "display/virtual/native/native_display_service.h"
#include "foundation/platform/windows_error.h"
#include "host/entry/mode_entries.h"
#include "host/service/tasks.h"
#include "foundation/platform/thread_start.h"

namespace host {

namespace {

constexpr std::uint32_t kDisplayV2Action = 218;
constexpr std::uint32_t kStartupTimingAction = 274;
constexpr std::uint32_t kFirstWaitMs = 0;
constexpr std::uint32_t kLoopWaitMs = 1000;
constexpr std::int64_t kWatchdogLimitMs = 45000;
constexpr std::int64_t kWatchdogIntervalMs = 500;

ServiceEventPtr copyEvent(ServiceEventPtr ServiceProcessState::*which) {
  ServiceProcessState& state = serviceProcessState();
  std::lock_guard<std::mutex> lock(state.eventsMutex);
  return state.*which;
}

void setEvent(ServiceEventPtr ServiceProcessState::*which) {
  if (ServiceEventPtr event = copyEvent(which)) event->set();
}

bool validServiceName(const std::u16string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char16_t c : name) {
    const bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
                    (c >= u'0' && c <= u'9') || c == u'_';
    if (!ok) return false;
  }
  return true;
}

std::uint64_t slotValue(std::int64_t slot) {
  // Unset slots (-1) travel as a value the event writer drops.
  if (slot < 0) return std::numeric_limits<std::uint64_t>::max();
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(slot), 0xFFFFFFFFull);
}

// Runs `step`, swallowing what it throws: the failure stop must reach STOPPED whatever fails.
template <typename Step>
void guarded(Step&& step) {
  try {
    step();
  } catch (...) {
  }
}

// Runs the native display maintenance tick for the main loop, and on its own thread whenever the
// main loop's tick is late: no pass that waits (for a session's stop, say) holds up the driver
// lease's renewal. Ticks never overlap; the keeper skips a round while the main loop ticks.
class MaintenanceKeeper {
 public:
  MaintenanceKeeper(ServiceComponents& components, std::function<std::uint64_t()> tickMs,
                    std::uint32_t intervalMs)
      : components_(components), tickMs_(std::move(tickMs)), intervalMs_(std::max<std::uint32_t>(intervalMs, 1)) {}
  ~MaintenanceKeeper() { stop(); }
  MaintenanceKeeper(const MaintenanceKeeper&) = delete;
  MaintenanceKeeper& operator=(const MaintenanceKeeper&) = delete;

  // The main loop's tick of a pass.
  void tick() {
    std::lock_guard<std::mutex> lock(tickMutex_);
    runLocked();
  }

  void start() {
    {
      std::lock_guard<std::mutex> lock(stopMutex_);
      stopping_ = false;
    }
    thread_ = startThread(ThreadRole::maintenanceKeeper, [this] { keep(); });
  }

  // Idempotent; a tick under way finishes first.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(stopMutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void runLocked() {
    lastTickAt_ = tickMs_();
    components_.nativeMaintenanceTick();
  }

  void keep() {
    std::unique_lock<std::mutex> lock(stopMutex_);
    while (!stopped_.wait_for(lock, std::chrono::milliseconds(intervalMs_), [this] { return stopping_; })) {
      lock.unlock();
      {
        std::unique_lock<std::mutex> ticking(tickMutex_, std::try_to_lock);
        // A tick under way renews the lease itself.
        if (ticking.owns_lock()) {
          const std::uint64_t now = tickMs_();
          if (now < lastTickAt_ || now - lastTickAt_ >= kMaintenanceLateMs) {
            try {
              runLocked();
            } catch (...) {
            }
          }
        }
      }
      lock.lock();
    }
  }

  ServiceComponents& components_;
  const std::function<std::uint64_t()> tickMs_;
  const std::uint32_t intervalMs_;
  std::mutex tickMutex_;
  std::uint64_t lastTickAt_ = 0;  // under tickMutex_
  std::mutex stopMutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::thread thread_;
};

class ServiceRun {
 public:
  explicit ServiceRun(const ServiceMainAccess& access)
      : access_(access), state_(serviceProcessState()) {}

  void run();

 private:
  void event(const char* name, std::vector<OperationalEventValue> values) {
    if (access_.appendEvent) access_.appendEvent(name, std::move(values));
  }
  void startUp();
  void stopKeeper() {
    if (keeper_) keeper_->stop();
  }
  void loop();
  void pass(bool woken);
  void registration();
  void startupReport(std::uint64_t now);
  void stopSequence();
  void failureStop();
  void finish();
  void withdrawMarker();
  void reportStoppedLast(std::uint32_t exitCode);

  const ServiceMainAccess& access_;
  ServiceProcessState& state_;
  std::unique_ptr<ServiceComponents> components_;
  std::unique_ptr<AdapterChangeWatch> watch_;
  std::unique_ptr<ServiceMarker> marker_;
  ServiceEventPtr stop_;
  ServiceEventPtr wake_;
  DeadlineTask watchdog_;
  ServiceDuties duties_;
  std::unique_ptr<MaintenanceKeeper> keeper_;
  bool qa_ = false;
  std::uint32_t stoppedExitCode_ = 0;
  std::uint64_t lastLeftoverSweepTick_ = 0;
};

void ServiceRun::withdrawMarker() {
  std::lock_guard<std::mutex> lock(state_.markerMutex);
  state_.currentMarker = nullptr;
}

void ServiceRun::run() {
  qa_ = state_.qa;
  access_.timeline();  // takes the process start tick now
  components_ = access_.components();
  watch_ = std::make_unique<AdapterChangeWatch>(
      [this] { return components_->sampleGpuEngines(); },
      [this] { return components_->consoleDwmProcessId(); }, kGpuWatchIntervalMs);

  std::uint32_t error = 0;
  ServiceStatusHandle handle = access_.host.registerHandler(state_.name, serviceControlHandler, error);
  if (!handle) return;
  {
    std::lock_guard<std::mutex> lock(state_.statusMutex);
    state_.statusHandle = handle;
    state_.status = ServiceStatusProcess{};
    state_.status.currentState = kServiceStartPending;
    std::uint32_t ignored = 0;
    access_.host.setStatus(handle, state_.status, ignored);
    ++state_.statusReportCount;
  }

  if (access_.enableEventLog) access_.enableEventLog(!qa_);

  if (!qa_) {
    try {
      if (access_.openMarker) marker_ = access_.openMarker();
    } catch (...) {
      marker_.reset();
    }
    if (marker_) {
      std::lock_guard<std::mutex> lock(state_.markerMutex);
      state_.currentMarker = marker_.get();
    }
  }

  const bool displayV2 = !qa_ && components_->displayManagerV2Selected();
  components_->setDisplayV2(displayV2);
  event("hostAction", {{"action", kDisplayV2Action}, {"ok", 1}, {"changed", displayV2 ? 1u : 0u}});

  std::uint32_t stopError = 0;
  std::uint32_t wakeError = 0;
  stop_ = access_.events.create(true, stopError);
  wake_ = stop_ ? access_.events.create(false, wakeError) : nullptr;
  if (!stop_ || !wake_) {
    const std::uint32_t exitCode = stop_ ? wakeError : stopError;
    // The marker keeps state 1, so the next start reports this run as cut off.
    withdrawMarker();
    if (marker_) marker_->closeWithoutWriting();
    marker_.reset();
    stop_.reset();
    wake_.reset();
    reportStoppedLast(exitCode);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(state_.eventsMutex);
    state_.stopEvent = stop_;
    state_.wakeEvent = wake_;
  }
  components_->initBrokerStatus();

  try {
    startUp();
    if (!qa_) {
      keeper_ = std::make_unique<MaintenanceKeeper>(*components_, access_.events.tickMs,
                                                    access_.maintenanceKeeperIntervalMs);
      keeper_->start();
    }
    loop();
    // The stop order keeps a reserved display's lease with its own watchdog.
    stopKeeper();
    stopSequence();
  } catch (...) {
    stopKeeper();
    failureStop();
  }
  finish();
}

void ServiceRun::startUp() {
  if (!access_.events.startSockets()) throw std::runtime_error("Socket initialization failed");
  if (!qa_) {
    components_->keepHostNames();
    components_->startBrokerStatusServer();
    if (!components_->nativeDisplayModeEnabled()) components_->createCatalog();
    components_->startNativeResetServer();
  }
  reportServiceStatus(kServiceRunning, 0);
  event("serviceState", {{"running", 1}});
  if (!qa_) {
    components_->startAutologon(*stop_);
    if (ServiceEventPtr duplicate = access_.events.duplicateForWait(*stop_)) {
      components_->startSpoolerRecovery(std::move(duplicate));
    }
    components_->startUsbDriverCheck();
    components_->startDisplayChangeWatch();
    // A commit the main loop has already loaded needs no reload: that one would only end a
    // channel (and a session) that already runs on the approved registration.
    components_->startPendingConnectionWatcher(requestRegistrationCheck);
  }
  lastLeftoverSweepTick_ = access_.events.tickMs();
  duties_ = ServiceDuties{};
  duties_.reportIntervalMs = 60000;
  duties_.appendEvent = [this](const char* name, std::vector<OperationalEventValue> values) {
    event(name, std::move(values));
  };
}

void ServiceRun::loop() {
  std::uint32_t waitMs = kFirstWaitMs;
  for (;;) {
    const std::uint32_t result = access_.events.waitAny(*stop_, *wake_, waitMs);
    waitMs = kLoopWaitMs;
    if (result == 0) return;
    if (qa_) continue;
    pass(result == 1);
  }
}

void ServiceRun::pass(bool woken) {
  if (marker_) marker_->heartbeat();
  components_->keepHostNames();
  if (components_->autologonPollable()) components_->pollAutologon();
  keeper_->tick();
  if (woken) {
    std::vector<SessionChange> changes;
    {
      std::lock_guard<std::mutex> lock(state_.queueMutex);
      changes.swap(state_.sessionChanges);
    }
    const std::uint64_t now = access_.events.tickMs();
    if (state_.reloadRequested.exchange(false)) {
      runReloadDuty(duties_, kDutyReload, *components_, now);
    } else if (!changes.empty()) {
      runSessionEventsDuty(duties_, kDutySessionEvents, *components_, changes, now);
    }
  }
  if (state_.registrationCheckRequested.exchange(false) && components_->registrationActive() &&
      components_->storedRegistrationChanged()) {
    runReloadDuty(duties_, kDutyReload, *components_, access_.events.tickMs());
  }
  if (!components_->registrationActive()) registration();
  const std::uint64_t now = access_.events.tickMs();
  runCatalogChangeDuty(duties_, kDutyCatalogChange, *components_, now);
  runProfileRecoveryDuty(duties_, kDutyProfileRecovery, *components_, now);
  runDisplayV2RestoreDuty(duties_, kDutyDisplayV2Restore, *components_, now);
  runNativeDisplayNodesDuty(duties_, kDutyNativeDisplayNodes, *components_, now);
  runGpuObservationDuty(duties_, kDutyGpuObservation, *components_, *watch_, now);
  runCapabilityRefreshDuty(duties_, kDutyCapabilityRefresh, *components_, now);
  if (now - lastLeftoverSweepTick_ >= kWriterLeftoverSweepMs) {
    lastLeftoverSweepTick_ = now;
    components_->removeWriterLeftovers();
  }
  startupReport(access_.events.tickMs());
}

void ServiceRun::registration() {
  try {
    if (!components_->loadCredential()) {
      components_->markBrokerUnregistered("unregistered");
      return;
    }
    components_->createBridge(wake_);
    components_->createAndStartAgent();
    components_->markRegistrationActive();
    access_.timeline().mark(StartupTimeline::configMs, access_.events.tickMs());
  } catch (...) {
    components_->releaseServiceObjects();
    components_->markBrokerUnregistered("credentials_unavailable");
  }
}

void ServiceRun::startupReport(std::uint64_t now) {
  StartupTimeline& timeline = access_.timeline();
  const bool ready = timeline.elapsed(StartupTimeline::readyMs) >= 0;
  const bool late = now >= timeline.start && now - timeline.start > kStartupReportAfterMs;
  if (!(ready || late) || timeline.reported.exchange(true)) return;
  event("hostAction",
        {{"action", kStartupTimingAction},
         {"stage", ready ? 1u : 2u},
         {"ok", ready ? 1u : 0u},
         {"uptimeMs", timeline.start},
         {"configMs", slotValue(timeline.elapsed(StartupTimeline::configMs))},
         {"brokerMs", slotValue(timeline.elapsed(StartupTimeline::brokerMs))},
         {"virtualDisplayMs", slotValue(timeline.elapsed(StartupTimeline::virtualDisplayMs))},
         {"logonMs", slotValue(timeline.elapsed(StartupTimeline::logonMs))},
         {"sessionWorkerMs", slotValue(timeline.elapsed(StartupTimeline::sessionWorkerMs))},
         {"readyMs", slotValue(timeline.elapsed(StartupTimeline::readyMs))}});
}

void ServiceRun::stopSequence() {
  components_->stopAutologon();
  // Answered under the native display service's own mutex.
  if (components_->reservationHeld()) {
    watchdog_.start([this] { return components_->virtualDisplayHeartbeat(); }, kWatchdogLimitMs,
                    kWatchdogIntervalMs);
  }
  components_->destroyNativeResetServer();
  components_->stopCatalog();
  components_->markBrokerServiceStopped();
  components_->destroyPendingConnectionWatcher();
  components_->stopAndDestroyAgent();
  components_->destroyBridge();
  watchdog_.stop();
  components_->destroyCatalog();
  components_->destroyBrokerStatusServer();
  components_->stopNativeDisplayService();
  access_.events.cleanupSockets();
  {
    std::lock_guard<std::mutex> lock(state_.markerMutex);
    if (marker_) marker_->markState(kMarkerStopped);
  }
  duties_.reportCallback = nullptr;
  components_->endDisplayChangeWatch();
}

void ServiceRun::failureStop() {
  guarded([&] { components_->stopAutologon(); });
  guarded([&] { components_->destroyNativeResetServer(); });
  guarded([&] {
    if (components_->reservationHeld()) {
      watchdog_.start([this] { return components_->virtualDisplayHeartbeat(); },
                      kWatchdogLimitMs, kWatchdogIntervalMs);
    }
  });
  guarded([&] { components_->stopCatalog(); });
  guarded([&] { components_->markBrokerServiceStopped(); });
  guarded([&] { components_->destroyPendingConnectionWatcher(); });
  guarded([&] { components_->stopAndDestroyAgent(); });
  guarded([&] { components_->destroyBridge(); });
  guarded([&] { watchdog_.stop(); });
  guarded([&] { components_->destroyCatalog(); });
  guarded([&] { components_->destroyBrokerStatusServer(); });
  guarded([&] { components_->stopNativeDisplayService(); });
  guarded([&] {
    std::lock_guard<std::mutex> lock(state_.markerMutex);
    if (marker_) marker_->writeFailure(kServiceMainFailure);
  });
  stoppedExitCode_ = kServiceSpecificError;
}

void ServiceRun::finish() {
  {
    std::lock_guard<std::mutex> lock(state_.eventsMutex);
    state_.stopEvent.reset();
    state_.wakeEvent.reset();
  }
  stop_.reset();
  wake_.reset();
  guarded([&] { components_->joinUsbDriverCheck(); });
  guarded([&] { components_->joinSpoolerRecovery(); });
  guarded([&] { watchdog_.stop(); });
  withdrawMarker();
  marker_.reset();
  guarded([&] { components_->releaseAutologon(); });
  reportStoppedLast(stoppedExitCode_);
}

void ServiceRun::reportStoppedLast(std::uint32_t exitCode) {
  // Windows may end the process as soon as the last service reports STOPPED: everything of
  // this run is gone before it.
  guarded([&] { keeper_.reset(); });
  guarded([&] { watch_.reset(); });
  guarded([&] { components_.reset(); });
  guarded([&] { reportServiceStatus(kServiceStopped, exitCode); });
}

}  // namespace

ServiceProcessState& serviceProcessState() {
  static ServiceProcessState* state = new ServiceProcessState;  // outlives every thread
  return *state;
}

HostChangeCounters hostChangeCounters() {
  const ServiceProcessState& state = serviceProcessState();
  // A changed native display state is a display change like the watch's: a probe that ran before
  // the lease existed must not stay fresh once the leased monitors are published. Both counts only
  // grow, so their sum moves whenever either does.
  return HostChangeCounters{state.sessionChangeCount.load(),
                            state.displayChangeCount.load() + displayChangeCount()};
}

bool reportServiceStatus(std::uint32_t state, std::uint32_t exitCode) {
  ServiceProcessState& s = serviceProcessState();
  bool ok = false;
  bool terminate = false;
  {
    std::lock_guard<std::mutex> lock(s.statusMutex);
    s.status = ServiceStatusProcess{};
    s.status.currentState = state;
    s.status.controlsAccepted = state == kServiceRunning ? kServiceAcceptedWhileRunning : 0;
    s.status.win32ExitCode = exitCode;
    s.status.waitHint = state == kServiceStopPending ? kServiceStopWaitHintMs : 0;
    std::uint32_t error = 0;
    ok = s.host.setStatus && s.host.setStatus(s.statusHandle, s.status, error);
    ++s.statusReportCount;
    if (state == kServiceRunning) terminate = std::exchange(s.terminationPending, false);
  }
  if (terminate) serviceControlHandler(ServiceControlEvent{kServiceControlStop, 0, 0});
  return ok;
}

void requestServiceTermination() {
  ServiceProcessState& s = serviceProcessState();
  {
    std::lock_guard<std::mutex> lock(s.statusMutex);
    if (s.status.currentState != kServiceRunning) {
      s.terminationPending = true;
      return;
    }
  }
  serviceControlHandler(ServiceControlEvent{kServiceControlStop, 0, 0});
}

void requestRegistrationCheck() {
  serviceProcessState().registrationCheckRequested = true;
  setEvent(&ServiceProcessState::wakeEvent);
}

std::uint32_t serviceControlHandler(const ServiceControlEvent& event) {
  ServiceProcessState& state = serviceProcessState();
  switch (event.control) {
    case kServiceControlStop:
    case kServiceControlShutdown: {
      {
        std::lock_guard<std::mutex> lock(state.markerMutex);
        if (state.currentMarker) state.currentMarker->markState(kMarkerStopRequested);
      }
      reportServiceStatus(kServiceStopPending, 0);
      setEvent(&ServiceProcessState::stopEvent);
      break;
    }
    case kServiceControlSessionChange: {
      ++state.sessionChangeCount;
      {
        std::lock_guard<std::mutex> lock(state.queueMutex);
        if (state.sessionChanges.size() >= kSessionChangeQueueLimit) {
          state.sessionChanges.back() = SessionChange{event.eventType, kUnknownSessionId};
        } else {
          state.sessionChanges.push_back(SessionChange{event.eventType, event.sessionId});
        }
      }
      setEvent(&ServiceProcessState::wakeEvent);
      break;
    }
    case kServiceControlReload:
      state.reloadRequested = true;
      setEvent(&ServiceProcessState::wakeEvent);
      break;
    case kServiceControlHostCheck:
      state.hostCheckRequested = true;
      setEvent(&ServiceProcessState::wakeEvent);
      break;
    default:
      break;
  }
  return 0;
}

void serviceMain(const ServiceMainAccess& access) {
  ServiceRun run(access);
  run.run();
}

void runService(const ServiceMainAccess& access, const std::u16string& serviceName, bool qa) {
  if (!validServiceName(serviceName)) throw std::runtime_error("Invalid host service name");
  ServiceProcessState& state = serviceProcessState();
  state.name = serviceName;
  state.qa = qa;
  state.host = access.host;
  state.reloadRequested = false;
  state.registrationCheckRequested = false;
  state.hostCheckRequested = false;
  {
    std::lock_guard<std::mutex> lock(state.queueMutex);
    state.sessionChanges.clear();
  }
  {
    std::lock_guard<std::mutex> lock(state.statusMutex);
    state.status = ServiceStatusProcess{};
    state.terminationPending = false;
  }
  // A termination request is a STOP through the same handler as the manager's controls.
  std::shared_ptr<void> termination;
  if (access.events.watchTermination) termination = access.events.watchTermination(requestServiceTermination);
  std::uint32_t error = 0;
  const bool ok = access.host.runDispatcher(
      serviceName,
      [&access](const std::u16string&) { serviceMain(access); }, error);
  if (!ok) throw WindowsOperationError("Start Windows service dispatcher", error);
}

void runService(const std::u16string& serviceName, bool qa) {
  static const ServiceMainAccess access = platformServiceMainAccess();
  runService(access, serviceName, qa);
}

}  // namespace host
