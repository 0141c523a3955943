// Removing the stale virtual display device nodes that the inventory found (the confirmed
// clean-up of the settings program), and the reports of the display adapters and the devices
// that the settings status and the host diagnostics carry.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display/virtual/driver/device_inventory.h"
#include "foundation/events/event_log.h"

namespace host {

const char* displayAdapterCleanupName(DisplayAdapterCleanup result);

// Removes the node when it still has an allowed kind (never a current or foreign node).
DisplayAdapterCleanup removeDisplayDevice(const std::u16string& id, const ExpectedDisplayNodes& expected,
                                          const std::vector<DisplayAdapterKind>& allowedKinds,
                                          const DisplayDeviceAccess& devices);

// What one automatic clean-up came to: the worst result (none < removed < pending_restart <
// refused < failed) and the count of each.
struct AutomaticAdapterCleanup {
    DisplayAdapterCleanup worst = DisplayAdapterCleanup::none;
    std::uint32_t removed = 0;
    std::uint32_t pendingRestart = 0;
    std::uint32_t failedOrRefused = 0;
};

// Removes each node of `work` (legacy or duplicate) that still has the kind it was found with:
// a removed legacy node drops the helper's package record, a removed duplicate its recorded
// value. Logs "hostAction" 217 for each legacy node and 273 stage 1 for the run. Never throws.
AutomaticAdapterCleanup runAutomaticAdapterCleanup(
    const ExpectedDisplayNodes& expected, const std::vector<DisplayAdapterExtra>& work, const DisplayDeviceAccess& devices,
    const std::function<void(const std::vector<OperationalEventValue>& values)>& log);

struct AdapterCleanupAccess {
    std::function<std::optional<DisplayAdapterInventory>()> inventory;
    std::function<DisplayAdapterCleanup(const DisplayAdapterExtra& extra)> remove;
};

// {"error":"",...counts} once the nodes are exactly the confirmed ones, else the error
// "display_adapters_unavailable" or "display_adapters_changed" and nothing removed.
std::string cleanDisplayAdapters(const AdapterCleanupAccess& access, const std::vector<std::u16string>& confirmedIds);

// {"read":false}, or the counts (at most 64 each), "currentStarted", "blocker" and "cleanup".
std::string displayAdaptersJson(const std::optional<DisplayAdapterInventory>& summary, const std::string& outcome,
                                DisplayAdapterCleanup lastCleanup);
// [{"id":..,"kind":..,"present":..,"started":..},...]; throws "Invalid Unicode text" for an id
// that is not valid text.
std::string displayAdapterExtrasJson(const std::vector<DisplayAdapterExtra>& extras);

// The devices report of the service's diagnostics: {"schema":1,"displayAdapters":..,"usbController":..}.
std::string devicesReportJson(const std::string& adaptersReport, const std::string& usbController);
// ,"devices":{...} of the host diagnostics, rebuilt from the report's checked members; empty
// whenever anything in it is not as the report writes it.
std::string devicesDiagnosticsJson(const std::string& reportText);

// The machine's clean-up: the inventory against what the host expects now, and removal of a
// legacy, duplicate or unproven node that still is what it was (a removed legacy node also
// drops the helper's package record, a removed native one its NativeDisplayNodes value).
AdapterCleanupAccess nativeAdapterCleanupAccess();
// The settings status's adapters: the report with an "extras" list; {"read":false} on failure.
std::string displayAdaptersStatusJson();

}  // namespace host
