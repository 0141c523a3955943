// Stand-ins for the service main's surroundings: a control manager that runs the service main
// on a thread and records its status reports, and components that record every call in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/service/service_duties_testing.h"
#include "host/service/service_main_loop.h"

namespace host::testing {

// A shared, thread-safe call log.
class CallLog {
 public:
  void add(std::string call);
  std::vector<std::string> calls() const;
  bool contains(const std::string& call) const;
  // Calls that begin with one of `prefixes`, in order.
  std::vector<std::string> only(const std::vector<std::string>& prefixes) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class RecordingComponents : public ServiceComponents {
 public:
  explicit RecordingComponents(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  ~RecordingComponents() override { add("destroyed"); }

  // Behaviour knobs, set before the service starts.
  bool credentialStored = false;
  bool credentialThrows = false;
  std::atomic<bool> registrationChanged{false};  // what storedRegistrationChanged answers
  bool reservation = false;
  bool nativeMode = false;
  std::string throwIn;  // a call that throws std::runtime_error
  std::function<void()> onPass;      // runs on every maintenance tick (one per pass)
  std::function<void()> onSessionChanges;  // runs in duty 1, after the changes are logged
  std::function<void()> beforeStop;  // runs when the stop order begins
  std::function<void()> onStopNativeDisplayService;

  // Recorded at its first call only: each pass repeats it.
  void keepHostNames() override {
    if (keptNames++ == 0) add("keepHostNames");
  }
  std::atomic<int> keptNames{0};
  std::vector<GpuEngineSample> sampleGpuEngines() override { return {}; }
  std::uint32_t consoleDwmProcessId() override { return 0; }
  bool displayManagerV2Selected() override { return true; }
  void setDisplayV2(bool enabled) override { add(enabled ? "setDisplayV2(true)" : "setDisplayV2(false)"); }
  void initBrokerStatus() override { add("initBrokerStatus"); }
  void startBrokerStatusServer() override { add("startBrokerStatusServer"); }
  bool nativeDisplayModeEnabled() override { return nativeMode; }
  void createCatalog() override { add("createCatalog"); catalog_ = true; }
  void startNativeResetServer() override { add("startNativeResetServer"); }
  void startAutologon(ServiceEvent&) override { add("startAutologon"); autologon_ = true; }
  void startSpoolerRecovery(ServiceEventPtr) override { add("startSpoolerRecovery"); }
  void startUsbDriverCheck() override { add("startUsbDriverCheck"); }
  void startDisplayChangeWatch() override { add("startDisplayChangeWatch"); }
  void startPendingConnectionWatcher(std::function<void()> callback) override;
  // What the pending-connection watcher does when it saw a committed approval.
  void notifyPendingConnection() { pendingCallback_(); }
  bool autologonPollable() override { return autologon_ && !autologonStopping_; }
  void pollAutologon() override { add("pollAutologon"); }
  void nativeMaintenanceTick() override;
  bool registrationActive() override { return registered_; }
  bool loadCredential() override;
  void removeWriterLeftovers() override { ++leftoverSweeps; }
  std::atomic<int> leftoverSweeps{0};
  bool storedRegistrationChanged() override {
    add("storedRegistrationChanged");
    return registrationChanged;
  }
  void createBridge(ServiceEventPtr) override { add("createBridge"); bridge_ = true; }
  void createAndStartAgent() override { add("createAndStartAgent"); agent_ = true; }
  void markRegistrationActive() override { add("markRegistrationActive"); registered_ = true; }
  void markBrokerUnregistered(const char* reason) override {
    add(std::string("markBrokerUnregistered(") + reason + ")");
  }
  void stopAutologon() override;
  bool reservationHeld() override { return reservation; }
  bool virtualDisplayHeartbeat() override { add("virtualDisplayHeartbeat"); return true; }
  void destroyNativeResetServer() override { add("destroyNativeResetServer"); }
  void stopCatalog() override { add("stopCatalog"); }
  void markBrokerServiceStopped() override { add("markBrokerServiceStopped"); }
  void destroyPendingConnectionWatcher() override { add("destroyPendingConnectionWatcher"); }
  void stopAndDestroyAgent() override { add("stopAndDestroyAgent"); agent_ = false; }
  void destroyBridge() override { add("destroyBridge"); bridge_ = false; }
  void destroyCatalog() override { add("destroyCatalog"); catalog_ = false; }
  void destroyBrokerStatusServer() override { add("destroyBrokerStatusServer"); }
  void stopNativeDisplayService() override {
    add("stopNativeDisplayService");
    if (onStopNativeDisplayService) onStopNativeDisplayService();
  }
  void endDisplayChangeWatch() override { add("endDisplayChangeWatch"); }
  void joinUsbDriverCheck() override { add("joinUsbDriverCheck"); }
  void joinSpoolerRecovery() override { add("joinSpoolerRecovery"); }
  void releaseAutologon() override { add("releaseAutologon"); }

  // Duty targets.
  bool hasCatalog() override { return catalog_; }
  void catalogCancelOperation() override { add("catalogCancelOperation"); }
  bool catalogTakeChanged() override { return false; }
  bool hasBridge() override { return bridge_; }
  bool hasAgent() override { return agent_; }
  void bridgeHandleSessionChanges(const std::vector<SessionChange>& changes) override;
  void bridgeInvalidateDisplayState() override { add("bridgeInvalidateDisplayState"); }
  void bridgeConsiderProfileRecovery() override { add("duty4"); }
  void bridgeScheduleDisplayV2Restore() override { add("duty5"); }
  void recordNativeDisplayNodes() override { add("duty8"); }
  bool bridgeTakeCapabilitiesDirty() override { return false; }
  bool bridgeTakeDisplayMaintenanceChanged() override { return false; }
  void bridgeClearDriveAvailabilityCheckTime() override { add("bridgeClearDriveAvailabilityCheckTime"); }
  void bridgeRaiseDisplayChange() override { add("bridgeRaiseDisplayChange"); }
  void bridgeScheduleDisplayStatusRefresh(std::uint32_t, bool) override {}
  bool bridgeStreamingActive() override { return false; }
  void agentRefreshCapabilities() override { add("agentRefreshCapabilities"); }
  void markRegistrationInactive() override { add("markRegistrationInactive"); registered_ = false; }
  void stopAgentUnderRegistrationMutex() override { add("stopAgentUnderRegistrationMutex"); }
  void releaseServiceObjects() override {
    add("releaseServiceObjects");
    agent_ = false;
    bridge_ = false;
  }
  bool takeHostCheckRequested() override {
    return serviceProcessState().hostCheckRequested.exchange(false);
  }
  void requestPrintReadinessRefresh() override { add("requestPrintReadinessRefresh"); }
  bool startupReady() override { return true; }
  std::uint64_t startupStartTick() override { return 0; }
  std::uint32_t activeUserSessionId() override { return 1; }
  bool isSessionUnlocked(std::uint32_t) override { return true; }

 private:
  void add(std::string call);

  std::shared_ptr<CallLog> log_;
  bool catalog_ = false;
  bool bridge_ = false;
  bool agent_ = false;
  bool registered_ = false;
  bool autologon_ = false;
  bool autologonStopping_ = false;
  std::function<void()> pendingCallback_;
};

// What a recording crash marker saw; shared with the test after the marker is gone.
struct MarkerRecord {
  std::atomic<std::uint32_t> state{kMarkerRunning};
  std::atomic<std::uint32_t> crashFlag{0};
  std::atomic<std::uint32_t> code{0};
  std::atomic<int> heartbeats{0};
  std::atomic<bool> closedWithoutWriting{false};
  std::atomic<bool> open{false};
};

class RecordingMarker : public ServiceMarker {
 public:
  explicit RecordingMarker(std::shared_ptr<MarkerRecord> record) : record_(std::move(record)) {
    record_->open = true;
  }
  ~RecordingMarker() override { record_->open = false; }
  void heartbeat() override { ++record_->heartbeats; }
  void markState(std::uint32_t state) override { record_->state = state; }
  void writeFailure(std::uint32_t code) override {
    record_->crashFlag = 1;
    record_->code = code;
    record_->state = kMarkerFailed;
  }
  void closeWithoutWriting() override { record_->closedWithoutWriting = true; }

 private:
  std::shared_ptr<MarkerRecord> record_;
};

// Runs the service main like a control manager: runDispatcher calls it on its own thread and
// returns when it ends; controls are delivered through `control` once a handler is registered.
class FakeServiceManager {
 public:
  FakeServiceManager();
  ~FakeServiceManager();

  ServiceHostAccess access();

  // Starts runService on a thread; `result` later tells how it ended.
  void start(const ServiceMainAccess& main, const std::u16string& name, bool qa);
  // Waits (bounded) for runService to return.
  bool join(std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
  std::string error() const;

  bool waitForState(std::uint32_t state,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
  std::uint32_t control(std::uint32_t control, std::uint32_t eventType = 0,
                        std::uint32_t sessionId = 0);
  std::vector<ServiceStatusProcess> reports() const;

  bool registerFails = false;
  bool dispatcherFails = false;
  // Sees each status report as it is made, on the reporting thread (set before start).
  std::function<void(const ServiceStatusProcess&)> onReport;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  ServiceControlHandler handler_;
  std::vector<ServiceStatusProcess> reports_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::string error_;
};

}  // namespace host::testing
