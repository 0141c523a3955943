// A machine for ZorvaneDisplay tests: registry values, display-class devices, the desktop and
// the all-paths query kept in plain members that a test sets up and changes between calls.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "display-helper/helper_system.h"

namespace display_helper {

struct FakeMachine {
    std::map<std::u16string, MachineValue> values;  // key + u"|" + name
    DeviceList devices;
    std::vector<DisplayDevice> desktop;
    std::map<std::u16string, std::vector<DisplaySettings>> modes;
    std::vector<PathQuery> pathAnswers;  // one per query in turn; the last one repeats
    int pathQueries = 0;
    std::set<std::u16string> files;
    std::optional<std::uint32_t> session = 1u;
    std::uint32_t consoleSession = 1;
    bool remote = false;
    bool administrator = true;

    void setValue(std::u16string_view key, std::u16string_view name, std::u16string value, std::int32_t status = 0);
    // A display-class device; started unless problem is set.
    DeviceNode& addDevice(std::u16string instanceId, bool driverHardware, std::uint32_t problem = 0);
    // An available path of the adapter with that instance id.
    void addPath(std::u16string adapter, std::u16string source, std::uint32_t connector);
    void attach(std::u16string name, std::int32_t left, std::int32_t top, std::uint32_t width, std::uint32_t height,
                bool primary = false, std::uint32_t refresh = 60);

    HelperSystem system();
};

}  // namespace display_helper
