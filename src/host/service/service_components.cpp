#include "host/service/service_components.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "accounts/autologon/native_access.h"
#include "accounts/autologon_startup.h"
#include "settings/installed_tool_path.h"
#include "broker/channel/agent.h"
#include "broker/channel/agent_broker_links.h"
#include "broker/status/broker_status.h"
#include "transport/broker_http.h"
#include "broker/status/broker_status_pipe.h"
#include "broker/relays/broker_track_relay.h"
#include "transport/credential_store.h"
#include "broker/requests/pending_connection_watcher.h"
#include "broker/requests/power_requests.h"
#include "display/profile/native_reset_server.h"
#include "display/recovery/expired/expired_console_record.h"
#include "display/recovery/retirement/stream_retirement.h"
#include "display/topology/topology_verification.h"
#include "drive/drive_redirection.h"
#include "drive/drive_standins.h"
#include "drive/fs/winfsp_mounter.h"
#include "drive/helpers/webclient_mounter.h"
#include "drive/helpers/webclient_service.h"
#include "display/virtual/maintenance/catalog_maintenance.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/maintenance/display_state_parse.h"
#include "display/virtual/stream_profile/profile_active_check.h"
#include "display/topology/console_profile/console_profile_request.h"
#include "display/virtual/native/native_display_state.h"
#include "display/virtual/display_mutex_names.h"
#include "foundation/events/event_log.h"
#include "foundation/platform/named_mutex.h"
#include "broker/requests/connection_request.h"
#include "host/service/display_inventory_duty.h"
#include "settings/machine_settings.h"
#include "foundation/files/data_dir.h"
#include "foundation/time/clocks.h"
#include "foundation/platform/process_facts.h"
#include "host/service/crash_marker.h"
#include "host/service/service_recovery.h"
#include "host/service/service_leftovers.h"
#include "host/service/display_change_watch.h"
#include "host/service/native_bridge_access.h"
#include "host/service/native_reset_host.h"
#include "host/service/user_helpers.h"
#include "media/capture/gpu/render_adapter.h"
#include "host/entry/entry.h"
#include "host/bridge/bridge_resize.h"
#include "host/bridge/bridge_tracks.h"
#include "host/bridge/bridge_worker_link.h"
#include "host/bridge/service_bridge.h"
#include "host/bridge/service_bridge_link.h"
#include "host/bridge/session/session_identity.h"
#include "host/bridge/session/session_worker.h"
#include "host/bridge/session/track_relay_thread.h"
#include "servicecontrol/service_control.h"
#include "print/print_redirection.h"
#include "print/spooler_recovery.h"
#include "usb/usb_controller.h"
#include "usb/usb_driver_check.h"
#include "usb/usb_system.h"
#include "usb/usb_redirection_session.h"
#include "winfsp/winfsp_install.h"
#include "foundation/platform/thread_start.h"

namespace host {

std::shared_ptr<TrackRelay> makeTrackRelay(const Credentials& credentials) {
  struct Held {
    Credentials credentials;
    ~Held() { wipeCredentials(credentials); }
  };
  auto held = std::make_shared<Held>();
  held->credentials = credentials;
  TrackRelayLinks links;
  links.credentials = [held] {
    return TrackRelayCredentials{held->credentials.origin, held->credentials.httpConsentOrigin,
                                 held->credentials.token};
  };
  links.channel = platformHostChannelAccess();
  links.checkHealth = [](const BrokerEndpoint& endpoint) { fetchBrokerHealth(endpoint); };
  links.startThread = [](TrackRelay& relay, TrackRelayOpen connection) {
    return startTrackRelayThread(relay, std::move(connection));
  };
  return std::make_shared<WebSocketTrackRelay>(std::move(links));
}

namespace {

// The crash marker of this run, published to the crash filter for as long as it is open.
class CrashMarker : public ServiceMarker {
 public:
  explicit CrashMarker(ServiceRunMarker marker) : marker_(std::move(marker)) {
    if (marker_.previousValid) marker_.previous.log();
    scope_.emplace(marker_);
  }
  ~CrashMarker() override { closeWithoutWriting(); }
  CrashMarker(const CrashMarker&) = delete;
  CrashMarker& operator=(const CrashMarker&) = delete;

  void heartbeat() override { marker_.heartbeat(); }
  void markState(std::uint32_t state) override { markServiceRunState(marker_, state); }
  void writeFailure(std::uint32_t code) override { writeServiceRunFailure(marker_, code); }
  void closeWithoutWriting() override {
    scope_.reset();
    marker_.close();
  }

 private:
  ServiceRunMarker marker_;
  std::optional<ServiceRunCrashScope> scope_;
};

std::unique_ptr<ServiceMarker> openCrashMarker() {
  const std::filesystem::path directory = hostDataDirectory() / "private";
  if (!isTrustedSystemPath(directory)) return nullptr;
  ServiceRunMarker marker = openServiceRunMarker((directory / "service-run.bin").u16string(),
                                                 wallClockFileTime, machineTickMilliseconds,
                                                 machineBootIdentity);
  if (!marker.isOpen()) return nullptr;
  return std::make_unique<CrashMarker>(std::move(marker));
}

}  // namespace

NativeDisplayServiceAccess nativeDisplayServiceAccess() {
  NativeDisplayServiceAccess access = platformNativeDisplayServiceAccess();
  // The driver renders where the stream captures and encodes.
  access.renderAdapter = [] { return preferredRenderAdapter(); };
  access.profileHold.retirementPhase = [] {
    const StreamRecoveryAccess recovery = platformStreamRecoveryAccess();
    const auto text = nativeStreamRetirementFileAccess(recovery.privateFolder, recovery.trusted).marker.read();
    return text ? std::optional<std::string>(retirementMarkerPhase(*text)) : std::nullopt;
  };
  access.archiveRetiredProfile = [] {
    const StreamRecoveryAccess recovery = platformStreamRecoveryAccess();
    return archiveCompletedExpiredConsole(recovery.privateFolder, recovery.trusted);
  };
  return access;
}

std::vector<std::u16string> hostMachineWideMutexNames() {
  return {toWide(kOperationalLogMutexName), kConnectionStateLockName, kConnectionNetworkLockName,
          autologon::kAutologonLockName,    kDisplayMaintenanceLockName, kViewportMutexName};
}

namespace {

class NativeServiceComponents : public ServiceComponents {
 public:
  explicit NativeServiceComponents(const ServiceEventAccess& events)
      : events_(events), nativeDisplay_(std::make_unique<NativeDisplayService>(nativeDisplayServiceAccess())) {
    // A service started again in this process must not be answered from the last one's status.
    noteHostServiceStarted();
    removeServiceWriterLeftovers();
  }

  ~NativeServiceComponents() override {
    // Whatever a failed start-up or stop left behind ends here, threads first.
    endDisplayChangeWatch();
    joinUsbDriverCheck();
    joinSpoolerRecovery();
    destroyPendingConnectionWatcher();
    stopAndDestroyAgent();
    destroyBridge();
    destroyCatalog();
    destroyBrokerStatusServer();
  }

  // ---- Start-up ----
  void keepHostNames() override {
    if (namesKept_) return;
    try {
      namesKept_ = names_.keep(hostMachineWideMutexNames()).empty();
    } catch (...) {
    }
  }
  std::vector<GpuEngineSample> sampleGpuEngines() override { return host::sampleGpuEngines(); }
  std::uint32_t consoleDwmProcessId() override { return host::consoleDwmProcessId(); }
  bool displayManagerV2Selected() override {
    Json settings;
    Json config;
    try {
      settings = readMachineSettings();
    } catch (const std::exception&) {
    }
    try {
      config = readNativeDisplayConfig();
    } catch (const std::exception&) {
    }
    return displayManagerChoice(settings, config);
  }
  void setDisplayV2(bool enabled) override {
    std::lock_guard<std::mutex> lock(nativeDisplay_->mutex());
    nativeDisplay_->setDisplayV2Locked(enabled);
  }
  void initBrokerStatus() override { resetBrokerStatus(brokerStatus_, "unregistered"); }
  void startBrokerStatusServer() override {
    statusServer_ = std::make_unique<BrokerStatusServer>(brokerStatus_, u"", u"");
  }
  bool nativeDisplayModeEnabled() override { return host::nativeDisplayModeEnabled(); }
  void createCatalog() override {
    // The catalog's workers are started and spoken to as the bridge's display workers are.
    catalog_ = std::make_unique<CatalogMaintenance>(
        [](const std::shared_ptr<CatalogOperation>& operation, const std::function<bool()>& beginApply) {
          BridgePlatform platform = platformBridgePlatform();
          return runServiceCatalog(
              operation, beginApply,
              serviceCatalogAccess(pipeDisplayWorkerLauncher(std::move(platform.pipeIo), std::move(platform.launchWorker))));
        });
  }
  void startNativeResetServer() override {
    // The handler holds the bridge lock, so a reset never overlaps the bridge's replacement.
    resetServer_ = std::make_unique<NativeResetPipeServer>(
        [this](const NativeResetTransfer& client, const Json& request) {
          std::lock_guard<std::recursive_mutex> lock(registrationMutex_);
          return performNativeRecoveryReset(client, request, bridge_.get(),
                                            platformNativeResetHostAccess(*nativeDisplay_));
        },
        [](const PipeHandle& client) { return isNativeResetClient(client); }, u"", u"");
  }
  void startAutologon(ServiceEvent& stopEvent) override {
    autologon_ = std::make_unique<autologon::WindowsAutologonStartupOwner>(
        [] { return installedHostToolPath(); });
    autologon_->start(stopEvent);
  }
  void startSpoolerRecovery(ServiceEventPtr stopDuplicate) override {
    spoolerStop_ = stopDuplicate;
    spooler_ = startThread(ThreadRole::spoolerRecovery, [event = std::move(stopDuplicate)] { spoolerRecoveryThread(event); });
  }
  void startUsbDriverCheck() override { usb_ = startThread(ThreadRole::usbDriverCheck, usbDriverCheckThread); }
  void startDisplayChangeWatch() override {
    displayWatch_ = std::make_unique<DisplayChangeWatch>(
        serviceDisplayWatchKeys(), true, [] { ++serviceProcessState().displayChangeCount; });
  }
  void startPendingConnectionWatcher(std::function<void()> callback) override {
    PendingConnectionSettings settings;
    settings.path = connectionRequestPath();
    pendingWatcher_ = std::make_unique<PendingConnectionWatcher>(std::move(callback), settings);
  }

  // ---- Each pass ----
  bool autologonPollable() override {
    return autologon_ && autologon_->started() && !autologon_->stopping();
  }
  void pollAutologon() override { autologon_->poll(); }
  void nativeMaintenanceTick() override { nativeDisplay_->maintenanceTick(); }
  bool registrationActive() override { return registrationActive_; }
  bool loadCredential() override {
    Credentials loaded;
    if (!loadHostCredential(loaded)) return false;
    settleRegistrationSettings(loaded);
    wipeCredentials(credentials_);
    credentials_ = loaded;
    wipeCredentials(loaded);
    return true;
  }
  void removeWriterLeftovers() override { removeServiceWriterLeftovers(); }
  bool storedRegistrationChanged() override {
    Credentials stored;
    bool changed = false;
    try {
      changed = loadHostCredential(stored) &&
                (stored.origin != credentials_.origin || stored.httpConsentOrigin != credentials_.httpConsentOrigin ||
                 stored.hostId != credentials_.hostId || stored.token != credentials_.token ||
                 stored.desktopId != credentials_.desktopId);
    } catch (...) {
      changed = false;
    }
    wipeCredentials(stored);
    return changed;
  }
  void createBridge(ServiceEventPtr wakeEvent) override {
    std::lock_guard<std::recursive_mutex> lock(registrationMutex_);
    // An agent still linked to the earlier bridge goes first; a new one follows at once.
    stopAndDestroyAgent();
    BridgePlatform platform = platformBridgePlatform();
    platform.signalServiceWake = [wake = std::move(wakeEvent)] {
      if (wake) wake->set();
    };
    BridgeNeighbours neighbours;
    neighbours.trackRelay = makeTrackRelay(credentials_);
    addTrackStreamAccess(neighbours.stream);
    // The worker changes a tracks session's owned monitors on the native display path.
    neighbours.stream.trackLayoutChanges = true;
    addResizeStreamAccess(neighbours.stream);
    // The session's clipboard relay connects with the credential this bridge was made for; a
    // reload of the credential makes a new bridge.
    ClipboardRelayPlatform clipboard = nativeClipboardRelayPlatform();
    auto credential = std::shared_ptr<Credentials>(new Credentials(credentials_), [](Credentials* c) {
      wipeCredentials(*c);
      delete c;
    });
    clipboard.credentials = [credential] { return *credential; };
    neighbours.clipboard = std::make_shared<ClipboardRelay>(std::move(clipboard));
    neighbours.print = std::make_shared<PrintRedirection>([credential] { return *credential; });
    // The WebClient path maps through the "--drive-mount" helper in the user's session; the
    // WinFsp path, when WinFsp is installed and the session asks for it, through one "--drive-fs"
    // helper per Windows session.
    drive::fs::WinFspMounter::Options fsOptions;
    fsOptions.launcher = drive::driveFsProcessLauncher();
    fsOptions.isInstalled = [] { return zorvane::winfsp::isWinFspInstalled(); };
    neighbours.drive = std::make_shared<drive::Redirection>(
        std::make_unique<drive::ChannelLink>(),
        std::make_unique<drive::WindowsMounter>(std::make_unique<drive::WindowsWebClient>(),
                                                drive::platformMountHelperRun()),
        drive::kRequestTimeoutMs, std::make_unique<drive::fs::WinFspMounter>(std::move(fsOptions)));
    neighbours.driveCredentials = [credential] { return *credential; };
    neighbours.usb = std::make_shared<usb::UsbRedirection>();
    // The diagnostics' console readiness looks the console identity up directly, uncached.
    neighbours.console.consoleReadinessJson = [] {
      return consoleReadinessJson(consoleDisplayStatus([](std::uint32_t id) { return lookupStreamConsoleIdentity(id); }));
    };
    // The native display service is made first and goes last: it outlives every bridge.
    bindNativeDisplayNeighbours(neighbours, *nativeDisplay_);
    neighbours.display.devicesFragment = [report = deviceReport_] {
      return report->diagnosticsFragment(
          [] { return usbControllerStateName(usb::usbControllerState(usb::platformUsbSystemAccess())); },
          steadyMilliseconds());
    };
    neighbours.recovery = platformProfileRecoveryAccess(*nativeDisplay_);
    // The catalog goes after every bridge (service stop and destruction alike).
    if (CatalogMaintenance* catalog = catalog_.get()) {
      BridgeDisplayAccess& display = neighbours.display;
      display.catalogGateEnter = [catalog] { return catalog->tryEnter(false); };
      display.catalogGateEnterExclusive = [catalog] { return catalog->tryEnter(true); };
      display.catalogOperationRunning = [catalog] { return catalog->operationRunning(); };
      display.catalogTakeChanged = [catalog] { return catalog->shared()->catalogChanged.exchange(false); };
      display.catalogStatusText = [catalog] { return catalog->statusText(); };
      display.catalogConsider = [catalog](std::uint32_t sessionId, bool ready) { catalog->consider(sessionId, ready); };
    }
    auto bridge = std::make_unique<ServiceBridge>(std::move(platform), std::move(neighbours));
    auto link = std::make_unique<ServiceBridgeAgentLink>(*bridge);
    bridgeLink_ = std::move(link);
    // A clean-up runs for the earlier bridge until it ends.
    if (displayInventory_) displayInventory_->joinCleanup();
    bridge_ = std::move(bridge);  // the earlier bridge goes once the new one exists
  }
  void createAndStartAgent() override {
    stopAndDestroyAgent();
    if (!bridge_) throw std::runtime_error("Service bridge missing");
    links_ = serviceBrokerLinks(brokerStatus_);
    links_.authorizationRefused = requestRegistrationCheck;
    agent_ = std::make_unique<Agent>([](const std::u16string&) {}, bridgeLink_.get(), nullptr, &links_);
    linkAgentStreamSide(*agent_, *bridge_);
    ServiceBridge* bridge = bridge_.get();
    agent_->updateEnvironmentFactory = [bridge](const std::u16string& origin) {
      // The agent (and its updater) goes before the bridge it was made with.
      return serviceHostUpdateEnvironment(origin, [bridge] {
        return bridge->streamingActive() || bridge->displayOperationActive() || bridge->maintenanceRunning();
      });
    };
    agent_->powerControllerFactory = [](std::function<void(std::string)> send) {
      return std::make_unique<PowerController>(servicePowerAccess(), std::move(send));
    };
    agent_->start(agentCredentials(credentials_));
  }
  void markRegistrationActive() override {
    registrationActive_ = true;
  }
  void markBrokerUnregistered(const char* reason) override { resetBrokerStatus(brokerStatus_, reason); }

  // ---- Stop ----
  void stopAutologon() override {
    if (autologon_) autologon_->setStopFlags();
  }
  bool reservationHeld() override {
    std::lock_guard<std::mutex> lock(nativeDisplay_->mutex());
    return nativeDisplay_->reservationHeldLocked();
  }
  bool virtualDisplayHeartbeat() override { return nativeDisplay_->virtualDisplayHeartbeat(); }
  void destroyNativeResetServer() override { resetServer_.reset(); }
  void stopCatalog() override {
    if (catalog_) catalog_->stop();
  }
  void markBrokerServiceStopped() override { markBrokerStopped(brokerStatus_); }
  void destroyPendingConnectionWatcher() override { pendingWatcher_.reset(); }
  void stopAndDestroyAgent() override {
    if (agent_) agent_->stop();
    agent_.reset();
  }
  void destroyBridge() override {
    std::lock_guard<std::recursive_mutex> lock(registrationMutex_);
    if (displayInventory_) displayInventory_->joinCleanup();
    bridgeLink_.reset();
    bridge_.reset();
  }
  void destroyCatalog() override { catalog_.reset(); }
  void destroyBrokerStatusServer() override { statusServer_.reset(); }
  void stopNativeDisplayService() override { nativeDisplay_->stop(); }
  void endDisplayChangeWatch() override {
    if (displayWatch_) displayWatch_->end();
    displayWatch_.reset();
  }
  void joinUsbDriverCheck() override {
    if (usb_.joinable()) usb_.join();
  }
  void joinSpoolerRecovery() override {
    if (spooler_.joinable()) spooler_.join();
    spoolerStop_.reset();
  }
  void releaseAutologon() override { autologon_.reset(); }

  // ---- Duty targets ----
  bool hasCatalog() override { return catalog_ != nullptr; }
  void catalogCancelOperation() override { catalog_->cancelOperation(); }
  bool catalogTakeChanged() override { return catalog_->shared()->catalogChanged.exchange(false); }
  bool hasBridge() override { return bridge_ != nullptr; }
  bool hasAgent() override { return agent_ != nullptr; }
  void bridgeHandleSessionChanges(const std::vector<SessionChange>& changes) override {
    bridge_->handleSessionChanges(changes);
  }
  void bridgeInvalidateDisplayState() override { bridge_->invalidateDisplayState(); }
  void bridgeConsiderProfileRecovery() override { bridge_->considerProfileRecovery(); }
  void bridgeScheduleDisplayV2Restore() override { bridge_->scheduleDisplayV2Restore(); }
  void recordNativeDisplayNodes() override {
    if (!displayInventory_) {
      displayInventory_.emplace(serviceDisplayInventoryDuty());
      displayInventory_->onReport = [report = deviceReport_](const std::string& text) { report->storeAdapters(text); };
    }
    ServiceBridge* b = bridge_.get();
    AdapterCleanupBridge cleanup;
    cleanup.identity = b;
    cleanup.setMaintenanceBusy = [b](bool busy) { b->setMaintenanceRunning(busy); };
    cleanup.claimMaintenance = [b] { return b->maintenanceIdle(true); };
    cleanup.announce = [b] { b->invalidateDisplayState(); };
    displayInventory_->run(b->maintenanceIdle(false), cleanup);
  }
  bool bridgeTakeCapabilitiesDirty() override { return bridge_->takeCapabilitiesDirty(); }
  bool bridgeTakeDisplayMaintenanceChanged() override {
    return bridge_->takeDisplayMaintenanceChanged();
  }
  void bridgeClearDriveAvailabilityCheckTime() override { bridge_->clearDriveAvailabilityCheckTime(); }
  void bridgeRaiseDisplayChange() override { bridge_->raiseDisplayChange(); }
  void bridgeScheduleDisplayStatusRefresh(std::uint32_t sessionId, bool wanted) override {
    bridge_->scheduleDisplayStatusRefresh(sessionId, wanted);
  }
  bool bridgeStreamingActive() override { return bridge_->streamingActive(); }
  void agentRefreshCapabilities() override { agent_->refreshCapabilities(); }
  void markRegistrationInactive() override { registrationActive_ = false; }
  void stopAgentUnderRegistrationMutex() override {
    std::lock_guard<std::recursive_mutex> lock(registrationMutex_);
    if (agent_) agent_->stop();
  }
  void releaseServiceObjects() override {
    std::lock_guard<std::recursive_mutex> lock(registrationMutex_);
    agent_.reset();
    if (displayInventory_) displayInventory_->joinCleanup();
    bridgeLink_.reset();
    bridge_.reset();
  }
  bool takeHostCheckRequested() override {
    return serviceProcessState().hostCheckRequested.exchange(false);
  }
  void requestPrintReadinessRefresh() override { printReadinessRefresh = true; }
  bool startupReady() override {
    return startupTimeline().elapsed(StartupTimeline::readyMs) >= 0;
  }
  std::uint64_t startupStartTick() override { return startupTimeline().start; }
  std::uint32_t activeUserSessionId() override { return host::activeUserSessionId(); }
  bool isSessionUnlocked(std::uint32_t sessionId) override {
    return host::isSessionUnlocked(sessionId);
  }

 private:

  ServiceEventAccess events_;
  NamedMutexKeeper names_{platformNamedMutexAccess()};
  bool namesKept_ = false;
  std::unique_ptr<NativeDisplayService> nativeDisplay_;
  BrokerStatusTracker brokerStatus_;
  AgentBrokerLinks links_;
  Credentials credentials_;
  std::unique_ptr<BrokerStatusServer> statusServer_;
  std::unique_ptr<CatalogMaintenance> catalog_;
  std::unique_ptr<NativeResetPipeServer> resetServer_;
  std::unique_ptr<autologon::WindowsAutologonStartupOwner> autologon_;
  ServiceEventPtr spoolerStop_;
  std::thread spooler_;
  std::thread usb_;
  std::unique_ptr<DisplayChangeWatch> displayWatch_;
  std::unique_ptr<PendingConnectionWatcher> pendingWatcher_;
  std::optional<DisplayInventoryDuty> displayInventory_;  // made on the main loop's first pass
  std::shared_ptr<DeviceReportCache> deviceReport_ = std::make_shared<DeviceReportCache>();
  // Held while the bridge is created and while the agent and the bridge are released.
  std::recursive_mutex registrationMutex_;
  std::unique_ptr<ServiceBridge> bridge_;
  std::unique_ptr<ServiceBridgeAgentLink> bridgeLink_;  // the agent's view of bridge_
  std::unique_ptr<Agent> agent_;
  bool registrationActive_ = false;
};

}  // namespace

HostPowerEnvironment servicePowerAccess() {
  HostPowerEnvironment environment;
  environment.shutdown = initiateRemoteShutdown;
  environment.wakeAdapters = listWakeAdapters;
  return environment;
}

std::unique_ptr<ServiceComponents> makeServiceComponents(const ServiceEventAccess& events) {
  installUserHelperLauncher();
  return std::make_unique<NativeServiceComponents>(events);
}

ServiceMainAccess platformServiceMainAccess() {
  ServiceMainAccess access;
  access.host = platformServiceHostAccess();
  access.events = platformServiceEventAccess();
  access.components = [events = access.events]() { return makeServiceComponents(events); };
  access.openMarker = openCrashMarker;
  access.enableEventLog = [](bool enabled) { operationalLogEnabled = enabled; };
  access.appendEvent = [](const char* event, std::vector<OperationalEventValue> values) {
    appendOperationalEvent(event, values.data(), values.data() + values.size(), false);
  };
  access.timeline = []() -> StartupTimeline& { return startupTimeline(); };
  return access;
}

}  // namespace host
