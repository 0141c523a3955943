#include "display-helper/helper_changes.h"

#include <algorithm>
#include <stdexcept>

#include "display-helper/helper_layout.h"
#include "display-helper/helper_output.h"
#include "foundation/text/text.h"

namespace display_helper {
namespace {

constexpr std::uint32_t kDetachFields = kFieldPosition | kFieldWidth | kFieldHeight;
constexpr std::uint32_t kFullModeFields = kFieldPosition | kFieldBitsPerPixel | kFieldWidth | kFieldHeight | kFieldFrequency;
constexpr std::uint32_t kSizeFields = kFieldWidth | kFieldHeight | kFieldFrequency;

std::string boolText(bool value) { return value ? "true" : "false"; }

bool exclusivelyOwned(const VirtualDisplayStatus& status) {
    return status.owned && status.deviceCount == 1 && status.foreignDeviceCount == 0;
}

VirtualDisplayStatus statusForChange(const HelperSystem& system) {
    VirtualDisplayStatus status = collectVirtualDisplayStatus(system);
    if (viewportRecoveryPending(system, status)) throw std::runtime_error("viewport_recovery_required");
    return status;
}

const AttachedDisplay* findByName(const std::vector<AttachedDisplay>& displays, std::u16string_view name) {
    const auto found = std::find_if(displays.begin(), displays.end(),
                                    [&](const AttachedDisplay& display) { return display.deviceName == name; });
    return found == displays.end() ? nullptr : &*found;
}

bool rectanglesIntersect(const AttachedDisplay& a, std::int64_t left, std::int64_t top, std::int64_t right,
                         std::int64_t bottom) {
    const std::int64_t otherRight = std::int64_t{a.left} + a.width;
    const std::int64_t otherBottom = std::int64_t{a.top} + a.height;
    return std::max<std::int64_t>(a.left, left) < std::min(otherRight, right) &&
           std::max<std::int64_t>(a.top, top) < std::min(otherBottom, bottom);
}

struct SourceChange {
    std::u16string source;
    ModeRequest saved;
    bool wasPrimary = false;
    ModeRequest wanted;
    bool makePrimary = false;
};

void restore(const HelperSystem& system, const std::vector<SourceChange>& changes, std::size_t applied) {
    for (std::size_t k = 0; k < applied; ++k) {
        const SourceChange& change = changes[k];
        system.changeDisplaySettings(change.source, change.saved,
                                     kChangeUpdateRegistry | (change.wasPrimary ? kChangeSetPrimary : 0u));
    }
}

}  // namespace

ConfigureResult configureVirtualDisplays(const HelperSystem& system) {
    requireCondition(system.isAdministrator(), "administrator_required");
    const VirtualDisplayStatus status = statusForChange(system);
    requireCondition(exclusivelyOwned(status), "no_exclusive_owned_virtual_display");
    const auto pending = [](const char* reason) { return ConfigureResult{false, true, reason}; };
    if (status.rebootRequired) return pending("reboot_required");
    if (!isInteractiveConsoleSession(system)) return pending("interactive_console_required");
    if (!status.deviceReady) return pending("virtual_display_device_not_ready");
    std::int32_t sourceStatus = 0;
    const std::vector<std::u16string> sources = ownedAdapterSources(system, status.chosenInstanceId, sourceStatus);
    if (sourceStatus != 0 || sources.size() != 2) return pending("virtual_display_count_not_two");

    const std::vector<AttachedDisplay> attached = listAttachedDisplays(system);
    const std::vector<AttachedDisplay> plan = planVirtualLayout(attached, sources);
    std::vector<SourceChange> changes;
    for (std::size_t j = 0; j < sources.size(); ++j) {
        SourceChange change;
        change.source = sources[j];
        std::optional<ModeRequest> saved = system.savedMode(change.source, false);
        if (!saved) saved = system.savedMode(change.source, true);
        requireCondition(saved.has_value(), "virtual_display_mode_unavailable");
        change.saved = *saved;
        if (const AttachedDisplay* before = findByName(attached, change.source)) {
            change.wasPrimary = before->primary;
        } else {
            change.saved.fields = kDetachFields;
            change.saved.settings.width = 0;
            change.saved.settings.height = 0;
        }
        change.wanted = change.saved;
        change.wanted.fields = kFullModeFields;
        change.wanted.settings.left = plan[j].left;
        change.wanted.settings.top = plan[j].top;
        change.wanted.settings.width = 1920;
        change.wanted.settings.height = 1080;
        change.wanted.settings.bitsPerPixel = 32;
        change.wanted.settings.refreshRate = 60;
        change.makePrimary = plan[j].primary;
        requireCondition(system.changeDisplaySettings(change.source, change.wanted, kChangeTest) == kChangeSuccessful,
                         "virtual_display_mode_not_supported");
        changes.push_back(std::move(change));
    }

    std::size_t applied = 0;
    try {
        for (; applied < changes.size(); ++applied) {
            const SourceChange& change = changes[applied];
            const std::uint32_t flags = kChangeUpdateRegistry | (change.makePrimary ? kChangeSetPrimary : 0u);
            requireCondition(system.changeDisplaySettings(change.source, change.wanted, flags) == kChangeSuccessful,
                             "virtual_display_configure_failed");
        }
        const std::vector<AttachedDisplay> now = listAttachedDisplays(system);
        for (const AttachedDisplay& before : attached) {
            if (std::find(sources.begin(), sources.end(), before.deviceName) != sources.end()) continue;
            const AttachedDisplay* after = findByName(now, before.deviceName);
            requireCondition(after && sameAttachedDisplay(*after, before), "existing_display_changed");
        }
        for (const AttachedDisplay& planned : plan) {
            const AttachedDisplay* after = findByName(now, planned.deviceName);
            requireCondition(after && sameAttachedDisplay(*after, planned), "virtual_display_configuration_not_applied");
        }
    } catch (...) {
        restore(system, changes, applied);
        throw;
    }
    return ConfigureResult{true, false, ""};
}

std::string configureJson(const HelperSystem& system, const ConfigureResult& result, bool reboot) {
    const VirtualDisplayStatus status = collectVirtualDisplayStatus(system);
    return "{\"configured\":" + boolText(result.configured) +
           ",\"configurationPending\":" + boolText(result.configurationPending) +
           ",\"rebootRequired\":" + boolText(reboot || status.rebootRequired) + ",\"reason\":\"" + result.reason +
           "\",\"displayCountRequested\":2,\"state\":" + virtualDisplayStatusJson(system, status) + "}";
}

std::string resizeOwnedDisplay(const HelperSystem& system, std::u16string_view name, const RequestedMode& mode) {
    requireCondition(mode.width % 2 == 0 && mode.height % 2 == 0, "invalid_resize_arguments");
    const VirtualDisplayStatus status = statusForChange(system);
    requireCondition(exclusivelyOwned(status) && status.deviceReady, "no_exclusive_owned_virtual_display");
    requireCondition(isInteractiveConsoleSession(system), "interactive_console_required");
    const auto named = std::find_if(status.displays.begin(), status.displays.end(), [&](const AttachedDisplay& display) {
        return host::equalsIgnoringAsciiCase(display.deviceName, name);
    });
    requireCondition(named != status.displays.end(), "monitor_not_available");
    const AttachedDisplay display = *named;
    const std::vector<SupportedMode> offered = supportedDisplayModes(system, display.deviceName);
    requireCondition(std::find(offered.begin(), offered.end(),
                               SupportedMode{mode.width, mode.height, mode.refreshRate}) != offered.end(),
                     "unsupported_display_mode");

    const std::vector<AttachedDisplay> before = listAttachedDisplays(system);
    const std::int64_t right = std::int64_t{display.left} + mode.width;
    const std::int64_t bottom = std::int64_t{display.top} + mode.height;
    for (const AttachedDisplay& other : before) {
        if (other.deviceName == display.deviceName) continue;
        requireCondition(!rectanglesIntersect(other, display.left, display.top, right, bottom),
                         "resize_would_overlap_existing_display");
    }
    const std::optional<ModeRequest> saved = system.savedMode(display.deviceName, false);
    requireCondition(saved.has_value(), "virtual_display_mode_unavailable");
    ModeRequest wanted = *saved;
    wanted.fields = kSizeFields;
    wanted.settings.width = mode.width;
    wanted.settings.height = mode.height;
    wanted.settings.refreshRate = mode.refreshRate;
    requireCondition(system.changeDisplaySettings(display.deviceName, wanted, kChangeTest) == kChangeSuccessful,
                     "unsupported_display_mode");
    requireCondition(
        system.changeDisplaySettings(display.deviceName, wanted, kChangeUpdateRegistry) == kChangeSuccessful,
        "display_change_failed");
    try {
        const std::vector<AttachedDisplay> after = listAttachedDisplays(system);
        for (const AttachedDisplay& was : before) {
            const AttachedDisplay* now = findByName(after, was.deviceName);
            requireCondition(now != nullptr, "existing_display_changed");
            if (was.deviceName != display.deviceName) {
                requireCondition(sameAttachedDisplay(*now, was), "existing_display_changed");
                continue;
            }
            requireCondition(now->left == was.left && now->top == was.top && now->primary == was.primary &&
                                 now->width == mode.width && now->height == mode.height &&
                                 now->refreshRate == mode.refreshRate,
                             "display_change_not_applied");
        }
    } catch (...) {
        system.changeDisplaySettings(display.deviceName, *saved, kChangeUpdateRegistry);
        throw;
    }
    const VirtualDisplayStatus fresh = collectVirtualDisplayStatus(system);
    return "{\"resized\":true,\"width\":" + std::to_string(mode.width) + ",\"height\":" + std::to_string(mode.height) +
           ",\"refreshRate\":" + std::to_string(mode.refreshRate) +
           ",\"state\":" + virtualDisplayStatusJson(system, fresh) + "}\n";
}

std::string removeVirtualDisplay(const HelperSystem& system) {
    requireCondition(system.isAdministrator(), "administrator_required");
    const std::u16string owned = system.readMachineValue(kOwnerKey, u"DeviceInstance").value;
    requireCondition(!owned.empty(), "no_owned_virtual_display");
    const DeviceList list = system.displayClassDevices();
    requireCondition(list.createError == 0, "device_list_unavailable");
    for (const DeviceNode& device : list.devices) {
        if (!hasDriverHardwareId(device)) continue;
        if (!device.instanceId) throw std::runtime_error("device_identity_unavailable");
        if (!host::equalsIgnoringAsciiCase(*device.instanceId, owned)) continue;
        requireCondition(system.removeDevice(*device.instanceId), "virtual_display_remove_failed");
        const std::u16string package = system.readMachineValue(kOwnerKey, u"PackagePath").value;
        if (!package.empty() && system.readMachineValue(kVendorKey, u"VDDPATH").value == package) {
            system.deleteMachineValue(kVendorKey, u"VDDPATH");
        }
        system.deleteMachineTree(kOwnerKey);
        return std::string(kRemovedObject);
    }
    throw std::runtime_error("owned_virtual_display_not_found");
}

}  // namespace display_helper
