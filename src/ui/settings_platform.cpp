// The settings RPC and status report bound to this build's subsystems.
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "accounts/account_password.h"
#include "accounts/console_transfer.h"
#include "accounts/autologon/autologon_controller.h"
#include "accounts/autologon/autologon_status.h"
#include "accounts/autologon/native_access.h"
#include "accounts/rdp_credentials.h"
#include "broker/requests/connection_request.h"
#include "broker/status/local_service_status.h"
#include "display/virtual/driver/adapter_cleanup.h"
#include "display/virtual/display_helper_runner.h"
#include "drive/helpers/drive_availability.h"
#include "display/virtual/maintenance/display_setup.h"
#include "display/virtual/display_status.h"
#include "display/virtual/native/native_display_service.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/events/event_log.h"
#include "foundation/events/event_reader.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/process_facts.h"
#include "foundation/text/text.h"
#include "media/capture/audio/loopback_audio.h"
#include "media/encode/encoder_settings_store.h"
#include "print/print_availability.h"
#include "servicecontrol/service_control.h"
#include "settings/machine_settings.h"
#include "transport/broker_http.h"
#include "ui/elevated_start.h"
#include "ui/native_reset_client.h"
#include "ui/settings_rpc.h"
#include "ui/settings_status.h"
#include "usb/usb_controller.h"
#include "winfsp/winfsp_install.h"

namespace host {
namespace {

DisplayHelperRun settingsHelperRun(const DisplayHelperOutput& run) {
    return DisplayHelperRun{serializeJson(&run.output), run.exitCode, run.timedOut};
}

}  // namespace

DeviceReadinessSources platformDeviceReadinessSources() {
    DeviceReadinessSources s;
    s.drives.winFspInstalled = [] { return zorvane::winfsp::isWinFspInstalled(); };
    s.drives.webClientState = [] { return drive::queryWebClientServiceState(); };
    s.drives.installerPath = [] { return zorvane::winfsp::winFspInstallerPath(); };
    s.usb.platformSupported = [] { return usb::isUsbPlatformSupported(usb::sharedUsbSystemAccess()); };
    s.usb.packagePresent = [] { return usb::nativeDriverAccess().packagePresent(); };
    s.usb.controller = [] { return usb::controllerOwnerName(usb::usbControllerState(usb::sharedUsbSystemAccess())); };
    s.audioOutput = []() -> std::string { return ownSessionIsRemote() ? "remote" : defaultRenderEndpointPresence(); };
    return s;
}

SettingsStatusSources platformSettingsStatusSources() {
    SettingsStatusSources s;
    s.isAdministrator = [] { return isProcessAdministrator(); };
    s.machineSettings = [] { return readMachineSettings(); };
    s.hostService = [] { return queryServiceRunning(kDefaultHostServiceName); };
    s.broker = [] { return localServiceBrokerStatus(); };
    s.interactiveSession = [] { return isSessionUnlocked(activeUserSessionId()); };
    s.autologon = [] {
        autologon::NativeAccess access;
        return autologon::autologonStatusJson(autologon::autologonStatus(access, ""));
    };
    s.display = [] { return displayStatus(); };
    s.nativeDisplayProvider = [] { return nativeDisplayModeEnabled(); };
    s.consoleTransfer = [](const DisplayState& display, bool native) {
        return consoleTransferEligibilityJson(observeConsoleTransfer(display, native));
    };
    s.connectionRequest = [] { return connectionStatusText(); };
    s.windowsAccount = [] {
        const RdpCredentialsStatus status = rdpCredentialsStatus();
        return std::string("{\"configured\":") + (status.configured ? "true" : "false") +
               ",\"username\":" + jsonQuote(status.username) + ",\"error\":" + jsonQuote(status.error) + "}";
    };
    s.devices = [] { return collectDeviceReadiness(platformDeviceReadinessSources()); };
    s.displayAdapters = [] { return displayAdaptersStatusJson(); };
    return s;
}

SettingsRpcAccess platformSettingsRpcAccess() {
    SettingsRpcAccess a;
    a.isAdministrator = [] { return isProcessAdministrator(); };
    a.logs = [] { return readOperationalEvents(); };
    a.status = [] { return settingsStatusReport(); };
    a.autologonStatus = [](const std::string& operationId) {
        autologon::NativeAccess access;
        return autologon::windowsAutologonStatus(access, operationId);
    };
    a.autologonAction = [](const std::string& action, const Json& request) {
        autologon::NativeAccess access;
        return autologon::windowsAutologonAction(access, action, request);
    };
    a.encoderSettings = [] { return encoderSettingsView(); };
    a.applyEncoderSettings = [](const Json& request) { return applyEncoderSettings(request); };
    a.testBroker = [](const std::string& origin, const std::string& consent) {
        return probeBrokerVersion(toWide(origin), toWide(consent));
    };
    a.elevate = [] {
        switch (startSettingsProgramElevated(platformElevatedStartAccess())) {
            case ElevatedStart::kStarted: return;
            case ElevatedStart::kUntrusted: throw std::runtime_error(kSettingsProgramUntrusted);
            case ElevatedStart::kFailed: throw std::runtime_error(kSettingsElevationCancelled);
        }
    };
    a.requestConnection = [](const std::string& origin, const std::string& consent) {
        return requestConnection(toWide(origin), toWide(consent));
    };
    a.cancelConnection = [] {
        const ConnectionAccess access = nativeConnectionAccess();
        cancelConnectionRequest(access);
        connectionRequestStep(access);
    };
    a.requestServiceReload = [] { requestRunningServiceReload(); };
    a.requestCapabilitiesRefresh = [] { return requestServiceCheck(); };
    a.saveRdpCredentials = [](const Json& request, const std::string& password, const std::string& confirmation) {
        saveRdpCredentials(jsonString(&jsonMember(&request, "username")), password, confirmation, rdpNetworkLogonCheck,
                           storeRdpCredentials);
    };
    a.clearRdpCredentials = [] { clearRdpCredentials(); };
    a.accountPasswordState = [](const Json& request) {
        return account_password::windowsAccountPasswordState(account_password::nativeAccess(), request);
    };
    a.setAccountPassword = [](const Json& request) {
        return account_password::setWindowsAccountPassword(account_password::nativeAccess(), request);
    };
    a.consoleTransfer = [](std::uint32_t source, std::uint32_t console) {
        const ConsoleTransferResult result = requestOwnConsoleTransfer(source, console);
        return ConsoleTransferOutcome{result.requested, result.completed};
    };
    a.resetNativeRecovery = [](const Json& request) { return nativeRecoveryResetRpc(request); };
    a.installWinfsp = [](bool confirmed) {
        // Only a shipped installer that nobody but the administrators can replace is run.
        std::u16string installer;
        try {
            installer = zorvane::winfsp::winFspInstallerPath();
            if (!isTrustedSystemPath(std::filesystem::path(installer))) installer.clear();
        } catch (const std::exception&) {
            installer.clear();
        }
        zorvane::winfsp::Machine machine;
        return zorvane::winfsp::installWinFspAction(machine, installer, zorvane::winfsp::isWinFspInstalled(), confirmed);
    };
    a.cleanDisplayAdapters = [](const std::vector<std::u16string>& ids) {
        const std::string result = cleanDisplayAdapters(nativeAdapterCleanupAccess(), ids);
        const Json parsed = parseControlJson(result);
        const auto number = [&](const char* key) {
            return static_cast<std::uint64_t>(jsonNumber(&jsonMember(&parsed, key), 0));
        };
        const bool ok = jsonString(&jsonMember(&parsed, "error")).empty() && number("failed") == 0 && number("refused") == 0;
        const OperationalEventValue values[] = {{"action", 273},           {"stage", 5},
                                                {"ok", ok ? 1u : 0u},       {"items", number("removed")},
                                                {"missing", number("pending")}, {"error", number("failed")}};
        appendOperationalEvent("hostAction", std::begin(values), std::end(values), false);
        return result;
    };
    a.replaceUsbController = [](bool confirmed) {
        return usb::usbReplacementAction(usb::nativeReplacementAccess(), confirmed, usb::operationalUsbEvents());
    };
    a.startPrintSpooler = [] {
        PrintSpoolerControl control;
        control.state = [] { return std::string(spoolerServiceState()); };
        control.start = [] { return startSpoolerService(); };
        control.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };
        return startPrintSpooler(control);
    };
    a.runDisplayHelper = [](const std::string& operation, std::uint32_t timeoutMs) {
        return settingsHelperRun(runDisplayHelper(toWide(operation), timeoutMs));
    };
    a.displayRepairPlan = [] { return settingsHelperRun(planDisplayRepair(platformDisplaySetupAccess())); };
    a.repairDisplay = [](const std::string& planId) {
        return settingsHelperRun(installDisplayRepair(platformDisplaySetupAccess(), planId));
    };
    a.startOrStopService = [](bool stop) {
        startOrStopService(kDefaultHostServiceName, stop ? kServiceControlStop : 0);
    };
    a.prepareVirtualDisplay = [] {
        SettingsDisplaySetupAccess setup;
        setup.lock = [] { return tryDisplayMaintenanceLock(); };
        setup.catalogStatus = [] { return runDisplayHelper(u"mode-catalog-status", 10000); };
        setup.setup = [] { return setupVirtualDisplay(platformDisplaySetupAccess()); };
        setup.reload = [] { requestRunningServiceReload(); };
        runSettingsDisplaySetup(setup);
    };
    return a;
}

}  // namespace host
