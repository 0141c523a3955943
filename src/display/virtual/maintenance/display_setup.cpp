#include "display/virtual/maintenance/display_setup.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/display_mutex_names.h"
#include "display/virtual/maintenance/display_state_parse.h"
#include "display/virtual/display_status.h"
#include "foundation/platform/process_facts.h"
#include "servicecontrol/connection_lock.h"

namespace host {
namespace {

constexpr std::uint32_t kStatusTimeoutMs = 10000;
constexpr std::uint32_t kInstallTimeoutMs = 90000;
constexpr std::uint32_t kConfigureTimeoutMs = 90000;
constexpr std::uint32_t kRepairPlanTimeoutMs = 15000;
constexpr std::uint32_t kRepairInstallTimeoutMs = 150000;

bool numberEquals(const Json& object, std::string_view key, double expected) {
    const Json& member = jsonMember(&object, key);
    return member.isNumber() && std::get<double>(member) == expected;
}

bool isTrue(const Json& object, std::string_view key) {
    const Json& member = jsonMember(&object, key);
    return member.isBool() && std::get<bool>(member);
}

bool readyWithDisplays(const DisplayState& state) {
    return virtualDisplayReady(state) && (state.monitors.size() == 1 || state.monitors.size() == 2);
}

void requireAdministrator(const DisplaySetupAccess& access) {
    if (!access.isAdministrator()) throw std::runtime_error(kDisplayApprovalRequired);
}

}  // namespace

bool ownedInstallationIntact(const Json& out) {
    const Json& diagnostics = jsonMember(&out, "diagnostics");
    if (!diagnostics.isObject()) return false;
    return isTrue(out, "installed") && isTrue(out, "owned") && numberEquals(out, "deviceCount", 1) &&
           numberEquals(out, "foreignDeviceCount", 0) && numberEquals(out, "enumerationError", 0) &&
           !isTrue(out, "recoveryRequired") && isTrue(diagnostics, "ownerMarkerPresent") &&
           !isTrue(diagnostics, "ownerMarkerMissingDevice") && !isTrue(diagnostics, "vendorPathConflict") &&
           numberEquals(diagnostics, "deviceEnumerationError", 0);
}

DisplayState setupVirtualDisplay(const DisplaySetupAccess& access) {
    requireAdministrator(access);
    const std::u16string helper = access.helperPath();
    if (!access.helperExists(helper)) throw std::runtime_error(kDisplayHelperMissing);
    const DisplayHelperOutput status = access.runHelper(helper, u"status", kStatusTimeoutMs);
    if (status.timedOut || status.exitCode != 0) throw std::runtime_error("virtual_display_status_failed");
    DisplayState state = parseDisplayState(status.output);
    if (state.recoveryRequired) throw std::runtime_error("viewport_recovery_required");
    if (readyWithDisplays(state)) return state;
    const bool intact = ownedInstallationIntact(status.output);
    if (intact && state.rebootRequired) return state;
    if (intact && state.deviceReady && state.remoteSession) return state;
    bool installRebootRequired = false;
    if (!(intact && state.deviceReady)) {
        const DisplayHelperOutput install = access.runHelper(helper, u"install", kInstallTimeoutMs);
        if (install.timedOut) throw std::runtime_error("display_setup_timeout");
        if (install.exitCode != 0) {
            const std::string error = jsonString(&jsonMember(&install.output, "error"));
            if (error == "existing_virtual_display_configuration" ||
                error == "stale_virtual_display_ownership_requires_review" ||
                error == "existing_virtual_display_requires_review")
                throw std::runtime_error(error);
            throw std::runtime_error("display_setup_failed");
        }
        installRebootRequired = isTrue(install.output, "rebootRequired");
    }
    state = access.displayStatus();
    if (readyWithDisplays(state) || state.rebootRequired || installRebootRequired) return state;
    if (state.owned && state.foreignDeviceCount == 0 && state.monitors.empty()) {
        const DisplayHelperOutput configure = access.runHelper(helper, u"configure", kConfigureTimeoutMs);
        if (configure.timedOut || configure.exitCode != 0) throw std::runtime_error(kDisplayConfigureFailed);
        state = access.displayStatus();
    }
    return state;
}

void runSettingsDisplaySetup(const SettingsDisplaySetupAccess& access) {
    const DisplayMaintenanceGuard guard = access.lock();
    if (!guard) throw std::runtime_error("viewport_busy");
    const DisplayHelperOutput run = access.catalogStatus();
    const Json& out = run.output;
    if (run.timedOut || run.exitCode != 0 || !out.isObject() || !isTrue(out, "readOnly") ||
        !numberEquals(out, "modeCatalogRevision", 1) || !numberEquals(out, "requiredModeCount", 18))
        throw std::runtime_error("virtual_display_status_failed");
    if (isTrue(out, "recoveryRequired") || isTrue(jsonMember(&out, "state"), "recoveryRequired"))
        throw std::runtime_error("viewport_recovery_required");
    const std::string reason = jsonString(&jsonMember(&out, "reason"));
    if (reason == "viewport_busy") throw std::runtime_error("viewport_busy");
    if (!jsonString(&jsonMember(&out, "error")).empty()) throw std::runtime_error("virtual_display_status_failed");
    if (!reason.empty() && reason != "mode_catalog_update_required" && reason != "reboot_required" &&
        reason != "interactive_console_required" && reason != "owned_virtual_output_inactive" &&
        reason != "owned_virtual_display_not_ready")
        throw std::runtime_error("virtual_display_status_failed");
    const DisplayState state = access.setup();
    access.reload();
    // A setup that could do nothing must not read as success to the administrator.
    if (readyWithDisplays(state) || state.rebootRequired) return;
    throw std::runtime_error(state.error.empty() ? std::string("owned_virtual_display_not_ready") : state.error);
}

DisplayMaintenanceGuard tryDisplayMaintenanceLock() {
    ConnectionGuardPtr guard = acquireConnectionLock(kDisplayMaintenanceLockName, 0);
    return DisplayMaintenanceGuard(std::move(guard));
}

DisplayHelperOutput planDisplayRepair(const DisplaySetupAccess& access) {
    requireAdministrator(access);
    return access.runHelper(access.helperPath(), u"repair-plan", kRepairPlanTimeoutMs);
}

DisplayHelperOutput installDisplayRepair(const DisplaySetupAccess& access, const std::string& planId) {
    requireAdministrator(access);
    bool valid = planId.size() == 64;
    for (char c : planId) valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!valid) throw std::runtime_error("Invalid display repair plan");
    std::u16string arguments = u"repair-install ";
    for (char c : planId) arguments += static_cast<char16_t>(c);
    return access.runHelper(access.helperPath(), arguments, kRepairInstallTimeoutMs);
}

DisplaySetupAccess platformDisplaySetupAccess() {
    DisplaySetupAccess a;
    a.isAdministrator = [] { return isProcessAdministrator(); };
    a.helperPath = [] {
        return (std::filesystem::path(hostExecutablePath()).parent_path() / displayHelperFileName()).u16string();
    };
    a.helperExists = [](const std::u16string& path) {
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::status(std::filesystem::path(path), error);
        if (error && error != std::errc::no_such_file_or_directory)
            throw std::filesystem::filesystem_error("Display helper path", std::filesystem::path(path), error);
        return std::filesystem::is_regular_file(status);
    };
    a.runHelper = [](const std::u16string& path, const std::u16string& arguments, std::uint32_t timeoutMs) {
        return runDisplayHelperProcess(path, arguments, timeoutMs);
    };
    a.displayStatus = [] { return displayStatus(); };
    return a;
}

}  // namespace host
