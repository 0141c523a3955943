/*
 * Installs the virtual display driver with its one device, and gives that adapter and its two
 * monitors their friendly names. Ownership rests on the DeviceInstance value under kOwnerKey: the
 * install writes it once the device is registered, and the naming acts only on the device it names
 * and the monitors below it. An install makes its refusals first, then changes the machine inside
 * a block that undoes its steps on failure, and at last waits for the device, configures it and
 * names it.
 */
#include "display-helper/helper_install.h"

#include <algorithm>
#include <stdexcept>

#include "display-helper/helper_changes.h"
#include "display-helper/helper_layout.h"
#include "display-helper/helper_output.h"
#include "foundation/text/text.h"

namespace display_helper {
namespace {

// Keeps the node beside the id, so that ownership can be checked again after the list has been
// sorted.
struct OwnedMonitor {
    std::u16string instanceId;
    std::uint32_t node = 0;
};

// Reads the machine value anew on each call, which lets the naming loop notice a change; an empty
// result counts as no owned device.
std::u16string markerOf(const HelperSystem& system) { return system.readMachineValue(kOwnerKey, u"DeviceInstance").value; }

}  // namespace

// Fails in two ways. Missing rights, an ownership mismatch or a refused rename throw; an
// enumeration problem or an unexpected monitor count returns a result with a reason, and by then
// the adapter already has its name.
NamingResult nameOwnedDisplays(const HelperSystem& system) {
    requireCondition(system.isAdministrator(), "administrator_required");
    const std::u16string marker = markerOf(system);
    requireCondition(!marker.empty(), "no_owned_virtual_display");
    const std::optional<OpenedDevice> adapter = system.openDisplayDevice(marker);
    requireCondition(adapter && hasDriverHardwareId(adapter->device) && adapter->device.instanceId &&
                         host::equalsIgnoringAsciiCase(*adapter->device.instanceId, marker),
                     "owned_virtual_display_identity_mismatch");
    requireCondition(system.setFriendlyName(*adapter->device.instanceId, u"Zorvane Virtual Display Adapter"),
                     "owned_device_naming_failed");
    NamingResult result;
    result.adapterNamed = true;

    const MonitorList list = system.presentMonitors();
    if (list.createError != 0) {
        result.namingError = list.createError;
        result.reason = "monitor_enumeration_failed";
        return result;
    }
    // Walks up through parentNode, so a monitor counts as owned only if the adapter is among its
    // ancestors.
    const auto below = [&](std::uint32_t node) { return isDescendantDevNode(node, adapter->node, system.parentNode); };
    std::vector<OwnedMonitor> owned;
    for (const MonitorNode& monitor : list.monitors) {
        if (!below(monitor.node)) continue;
        // Monitors of other adapters were skipped above, so a missing id matters only for an owned
        // one.
        if (!monitor.instanceId) throw std::runtime_error("device_identity_unavailable");
        owned.push_back({*monitor.instanceId, monitor.node});
    }
    result.ownedMonitorCount = owned.size();
    // The count is stored before this test, so a result with this reason can still report the
    // monitors found until then.
    if (list.stopError != 259) {
        result.namingError = list.stopError;
        result.reason = "monitor_enumeration_failed";
        return result;
    }
    if (owned.size() != 2) {
        result.reason = "owned_monitor_count_not_two";
        return result;
    }
    // Sorting by instance id makes the numbers independent of the enumeration order.
    std::sort(owned.begin(), owned.end(),
              [](const OwnedMonitor& a, const OwnedMonitor& b) { return a.instanceId < b.instanceId; });
    for (std::size_t n = 1; n <= owned.size(); ++n) {
        const OwnedMonitor& monitor = owned[n - 1];
        // Marker and ancestry are checked again right before each rename, because devices can
        // change after the list was taken. If the second monitor fails, the first keeps its new
        // name.
        requireCondition(host::equalsIgnoringAsciiCase(markerOf(system), marker) && below(monitor.node),
                         "monitor_ownership_changed");
        requireCondition(system.setFriendlyName(monitor.instanceId, u"Zorvane Display" + decimalText(n)),
                         "owned_device_naming_failed");
        result.monitorNamesApplied = n;
    }
    return result;
}

// Collects the status anew, so "state" shows the machine after the naming. The reason is inserted
// without escaping and must therefore stay free of quotes and backslashes.
std::string namingJson(const HelperSystem& system, const NamingResult& result) {
    const VirtualDisplayStatus status = collectVirtualDisplayStatus(system);
    return "{\"adapterNamed\":" + std::string(result.adapterNamed ? "true" : "false") +
           ",\"monitorNamesApplied\":" + std::to_string(result.monitorNamesApplied) +
           ",\"ownedMonitorCount\":" + std::to_string(result.ownedMonitorCount) +
           ",\"namingError\":" + std::to_string(result.namingError) + ",\"reason\":\"" + result.reason +
           "\",\"state\":" + virtualDisplayStatusJson(system, status) + "}";
}

std::string installVirtualDisplay(const HelperSystem& system, const PackageSystem& package, const PackagePins& pins) {
    requireCondition(system.isAdministrator(), "administrator_required");
    const std::u16string folder = driverPackageDirectory(package);
    // Taken before the verification and held until the function returns, so the handles stay open
    // from the check through the driver install.
    const std::vector<OpenHandle> packageLock = lockDriverPackage(package, folder);
    verifyDriverPackage(package, folder, pins);
    VirtualDisplayStatus status = collectVirtualDisplayStatus(system);
    requireCondition(!viewportRecoveryPending(system, status), "viewport_recovery_required");
    // Running the install again is not an error: with exactly one device, owned and none foreign,
    // it only renews the names and reports the status.
    if (status.installed) {
        requireCondition(status.owned && status.deviceCount == 1 && status.foreignDeviceCount == 0,
                         "existing_virtual_display_requires_review");
        nameOwnedDisplays(system);
        return virtualDisplayStatusJson(system, collectVirtualDisplayStatus(system)) + "\n";
    }
    // An existing value is refused here, so the rollback below never has to restore an earlier
    // path.
    requireCondition(system.readMachineValue(kVendorKey, u"VDDPATH").value.empty(),
                     "existing_virtual_display_configuration");
    requireCondition(markerOf(system).empty(), "stale_virtual_display_ownership_requires_review");
    const std::unique_ptr<NewDisplayDevice> device = system.newDisplayDevice();
    requireCondition(device != nullptr, "device_list_create_failed");
    // The driver loads its settings from this folder at every start, so only administrators
    // may be able to change it or any file in it.
    requireAdministratorControlledPackage(package, folder);

    const std::u16string inf = joinPath(folder, u"QrvVDD.inf");
    // Set only after registration succeeds; it tells the rollback whether there is a device to
    // remove.
    bool created = false;
    bool reboot = false;
    try {
        system.writeMachineString(kVendorKey, u"VDDPATH", folder);
        // An empty optional means failure, while a value says whether a reboot is wanted; the same
        // holds for bindDriver.
        const std::optional<bool> driverReboot = system.installDriver(inf);
        requireCondition(driverReboot.has_value(), "signed_driver_install_failed");
        requireCondition(device->create(), "virtual_device_create_failed");
        requireCondition(device->setHardwareId(), "virtual_device_hardware_id_failed");
        requireCondition(device->registerDevice(), "virtual_device_register_failed");
        created = true;
        const std::optional<std::u16string> instanceId = device->instanceId();
        requireCondition(instanceId.has_value(), "device_identity_unavailable");
        system.writeMachineString(kOwnerKey, u"DeviceInstance", *instanceId);
        system.writeMachineString(kOwnerKey, u"PackagePath", folder);
        device->selectDriver(inf);
        const std::optional<bool> bindReboot = device->bindDriver();
        requireCondition(bindReboot.has_value(), "virtual_device_driver_bind_failed");
        reboot = *driverReboot || *bindReboot;
    } catch (...) {
        // A device that stays keeps its ownership record, so that it can still be found.
        if (created && !device->remove()) throw;
        // Reached only when no device was registered or its removal succeeded.
        system.deleteMachineTree(kOwnerKey);
        const MachineValue vddPath = system.readMachineValue(kVendorKey, u"VDDPATH");
        // The path is deleted only if it still equals the folder written above, so a value set by
        // someone else in the meantime stays.
        if (vddPath.status == 0 && vddPath.value == folder) system.deleteMachineValue(kVendorKey, u"VDDPATH");
        throw;
    }

    // From here on a throw leaves the device and its records in place, since the rollback covers
    // only the block above.
    bool rebootNeeded = reboot;
    // Reads the status at most ten times and pauses after each read that shows neither a ready
    // device nor a pending reboot. If the device never gets ready, the configuration is tried
    // anyway.
    for (int collection = 0; collection < 10 && !rebootNeeded; ++collection) {
        status = collectVirtualDisplayStatus(system);
        if (status.deviceReady) break;
        if (status.rebootRequired) {
            rebootNeeded = true;
            break;
        }
        system.sleep(500);
    }
    const ConfigureResult result =
        rebootNeeded ? ConfigureResult{false, true, "reboot_required"} : configureVirtualDisplays(system);
    nameOwnedDisplays(system);
    return configureJson(system, result, reboot) + "\n";
}

}  // namespace display_helper
