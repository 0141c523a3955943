// The service main loop's display device inventory: at most once a minute it inventories the
// Display-class device nodes, keeps the record of native nodes current and logs each new
// outcome. Cleaning the stale nodes up is not part of this build.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display/virtual/device_inventory.h"
#include "foundation/events/event_log.h"

namespace host {

inline constexpr std::int64_t kDisplayInventoryIntervalMs = 60000;

// The devices report of the diagnostics: the inventory's last adapters report and the USB
// controller's state, read again when it is older than a minute. Shared between the main loop
// and the diagnostics.
class DeviceReportCache {
public:
    void storeAdapters(std::string report);
    // ,"devices":{...} of the host diagnostics; empty when the report does not check out.
    std::string diagnosticsFragment(const std::function<std::string()>& usbController, std::int64_t nowMs);

private:
    std::mutex mutex_;
    std::string adapters_;
    std::string usb_;
    std::optional<std::int64_t> usbReadMs_;
};

class DisplayInventoryDuty {
public:
    using EventLog = std::function<void(const std::vector<OperationalEventValue>& values)>;
    // providerConfig: whether the native provider is selected and native-display.json's device
    // (a read error counts as not selected); v2StatePending: display-v2.state exists.
    DisplayInventoryDuty(DisplayDeviceAccess devices, std::function<std::int64_t()> steadyMs,
                         std::function<bool(std::u16string& configuredId)> providerConfig,
                         std::function<bool()> v2StatePending, EventLog log);

    // One pass of the main loop; idle: no session, display operation, hand-off or maintenance
    // holds the display. Returns the pass when it ran.
    std::optional<DisplayInventoryPass> run(bool idle);

    // Told each pass's adapters report; may be empty.
    std::function<void(const std::string& adaptersReport)> onReport;

private:
    DisplayDeviceAccess devices_;
    std::function<std::int64_t()> steadyMs_;
    std::function<bool(std::u16string&)> providerConfig_;
    std::function<bool()> v2StatePending_;
    EventLog log_;
    std::int64_t nextRunMs_ = 0;
    bool ran_ = false;
    std::string lastKey_;
};

// "hostAction" 273 of one summary.
std::vector<OperationalEventValue> displayInventoryEvent(const DisplayAdapterInventory& summary);

// The report name of a USB controller state ("none" ... "duplicates"; "unknown" out of range).
std::string usbControllerStateName(int state);

// The service's duty on this machine.
DisplayInventoryDuty serviceDisplayInventoryDuty();

}  // namespace host
