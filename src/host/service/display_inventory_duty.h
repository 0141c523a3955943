// The service main loop's display device inventory: at most once a minute it inventories the
// Display-class device nodes, keeps the record of native nodes current, logs each new outcome
// and, when nothing else holds the display, removes the stale legacy and duplicate nodes on a
// thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "display/virtual/driver/device_inventory.h"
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

// The bridge an automatic clean-up runs for; its hooks are called from the clean-up's thread.
struct AdapterCleanupBridge {
    const void* identity = nullptr;  // each bridge gets its own three attempts
    // Sets or clears the maintenance-busy flag (the maintenance state changes with it).
    std::function<void(bool busy)> setMaintenanceBusy;
    // Sets the flag only while the bridge is still idle, in one step under its session lock, so
    // that no session or display operation starts between the idle test and the clean-up; false
    // when something took the machine meanwhile. Empty: setMaintenanceBusy(true).
    std::function<bool()> claimMaintenance;
    // The displays changed: the status cache, the capability caches and a running probe give way.
    std::function<void()> announce;
};

inline constexpr std::uint32_t kAutomaticCleanupAttempts = 3;

class DisplayInventoryDuty {
public:
    using EventLog = std::function<void(const std::vector<OperationalEventValue>& values)>;
    // providerConfig: whether the native provider is selected and native-display.json's device
    // (a read error counts as not selected); v2StatePending: display-v2.state exists.
    DisplayInventoryDuty(DisplayDeviceAccess devices, std::function<std::int64_t()> steadyMs,
                         std::function<bool(std::u16string& configuredId)> providerConfig,
                         std::function<bool()> v2StatePending, EventLog log);

    DisplayInventoryDuty(DisplayInventoryDuty&&) = default;
    ~DisplayInventoryDuty() { joinCleanup(); }

    // One pass of the main loop; idle: no session, display operation, hand-off or maintenance
    // holds the display. Returns the pass when it ran. With a bridge whose hooks are set, a pass
    // that may clean up starts the clean-up.
    std::optional<DisplayInventoryPass> run(bool idle, const AdapterCleanupBridge& bridge = {});
    // Waits for a running clean-up; the bridge it runs for must outlive it.
    void joinCleanup();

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
    // Shared with the clean-up thread.
    struct Cleanup {
        std::mutex mutex;
        DisplayAdapterCleanup last = DisplayAdapterCleanup::none;
        std::atomic<bool> runAgain{false};
    };
    std::shared_ptr<Cleanup> cleanup_ = std::make_shared<Cleanup>();
    std::shared_ptr<std::atomic<std::uint32_t>> attempts_ = std::make_shared<std::atomic<std::uint32_t>>(0);
    const void* attemptsBridge_ = nullptr;
    std::thread cleanupThread_;
};

// "hostAction" 273 of one summary.
std::vector<OperationalEventValue> displayInventoryEvent(const DisplayAdapterInventory& summary);

// The report name of a USB controller state ("none" ... "duplicates"; "unknown" out of range).
std::string usbControllerStateName(int state);

// The service's duty on this machine.
DisplayInventoryDuty serviceDisplayInventoryDuty();

}  // namespace host
