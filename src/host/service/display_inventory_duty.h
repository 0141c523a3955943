// The service main loop's display device inventory: at most once a minute it inventories the
// Display-class device nodes, keeps the record of native nodes current and logs each new
// outcome. Cleaning the stale nodes up is not part of this build.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "display/virtual/device_inventory.h"
#include "foundation/events/event_log.h"

namespace host {

inline constexpr std::int64_t kDisplayInventoryIntervalMs = 60000;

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

// The service's duty on this machine.
DisplayInventoryDuty serviceDisplayInventoryDuty();

}  // namespace host
