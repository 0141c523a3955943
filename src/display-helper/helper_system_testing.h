// A machine for ZorvaneDisplay tests: registry values, display-class devices, the desktop and
// the all-paths query kept in plain members that a test sets up and changes between calls.
#pragma once

#include <functional>
#include <map>
#include <optional>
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
    bool desktopDefault = true;

    // The changing calls: every display change is logged; failChange may answer a call in place
    // of the machine (its number counts from 0), afterApply changes the desktop after an applied one.
    struct Change {
        std::u16string name;
        ModeRequest mode;
        std::uint32_t flags = 0;
    };
    std::vector<Change> changes;
    std::function<std::optional<std::int32_t>(const Change& change, std::size_t call)> failChange;
    std::function<void(FakeMachine&)> afterApply;
    std::map<std::u16string, DisplaySettings> registryModes;  // ENUM_REGISTRY_SETTINGS by name
    std::set<std::u16string> writeDenied;                     // keys that cannot be opened
    std::vector<std::u16string> removedDevices;
    bool removeRefused = false;

    // Naming: display-class device i is node 1000 + i; monitors and their parents as set.
    MonitorList monitors;
    std::map<std::uint32_t, std::uint32_t> parents;
    std::map<std::u16string, std::u16string> friendlyNames;  // by instance id, as written
    std::set<std::u16string> namingRefused;
    std::function<void(FakeMachine&)> afterNaming;            // after each name written

    // Install: the new device fails at the steps named in failSteps ("create", "hardwareId",
    // "register", "instanceId", "select", "bind", "remove"); it registers as
    // ROOT\ZORVANEVIRTUALDISPLAY\0000 and, once bound, starts unless bindStarts is false.
    std::optional<bool> driverInstall = false;  // DiInstallDriverW's reboot flag, no value: fails
    std::set<std::string> failSteps;
    std::string selectFailure = "pinned_driver_selection_failed";
    bool bindReboot = false;
    bool bindStarts = true;
    bool deviceListFails = false;
    std::vector<std::string> installSteps;
    int sleeps = 0;
    std::optional<std::uint32_t> warpLevel = 0xb000;

    void addMonitor(std::u16string instanceId, std::uint32_t node, std::uint32_t parent);
    bool hasValue(std::u16string_view key, std::u16string_view name) const;
    bool hasKey(std::u16string_view key) const;
    const DisplayDevice* displayNamed(std::u16string_view name) const;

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
