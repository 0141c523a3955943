// The inventory of the virtual display device nodes in the Display class: which node is the
// native provider's current one, which the display helper's legacy one, which earlier native
// nodes this host can prove it made (recorded under NativeDisplayNodes), and which it cannot
// tell; the record of native nodes is kept current as the inventory runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display/topology/console_profile/console_identity.h"

namespace host {

enum class DisplayAdapterKind : std::uint8_t { current = 0, legacy = 1, duplicate = 2, unproven = 3, foreign = 4 };

const char* displayAdapterKindName(DisplayAdapterKind kind);

// "ROOT\DISPLAY\" and 4 to 8 hexadecimal digits; "ROOT\ZORVANEVIRTUALDISPLAY\" and 4 decimal
// digits; both compared without regard to case.
bool isNativeNodeId(const std::u16string& id);
bool isLegacyNodeId(const std::u16string& id);

struct ExpectedDisplayNodes {
    std::u16string currentId;             // native-display.json's device, when the provider is selected
    std::u16string helperDeviceInstance;  // the display helper's DeviceInstance
    std::vector<std::u16string> recordedIds;
};

// What removing one node came to (the order of the values is not the order of severity).
enum class DisplayAdapterCleanup : std::uint8_t { none = 0, removed = 1, pendingRestart = 2, failed = 3, refused = 4 };

struct DisplayAdapterExtra {
    std::u16string id;
    DisplayAdapterKind kind = DisplayAdapterKind::unproven;
    bool present = false;
    bool started = false;
    friend bool operator==(const DisplayAdapterExtra&, const DisplayAdapterExtra&) = default;
};

struct DisplayAdapterInventory {
    bool read = true;
    bool currentStarted = false;
    std::uint32_t current = 0, legacy = 0, duplicate = 0, unproven = 0, foreign = 0;
    std::vector<DisplayAdapterExtra> extras;  // legacy, duplicate and unproven, in enumeration order
};

// The machine's device nodes and the host's registry record of them.
struct DisplayDeviceAccess {
    // Every Display-class node, present or not; nothing when the list cannot be read whole.
    std::function<std::optional<std::vector<NativeConsoleAdapterIdentity>>()> inventory;
    // The valid values of NativeDisplayNodes (the first 64).
    std::function<std::vector<std::u16string>()> readRecorded;
    std::function<void(const std::u16string& id)> record;
    std::function<void(const std::u16string& id)> forget;
    std::function<std::u16string()> helperDeviceInstance;
    // The node of that instance id read now; nothing, with `why` removed when no such node
    // exists any more, failed when it could not be opened, refused when it could not be read.
    std::function<std::optional<NativeConsoleAdapterIdentity>(const std::u16string& id, DisplayAdapterCleanup& why)>
        openNode;
    // Removes the node: removed once it is gone, pendingRestart while it is still known, failed
    // when the removal failed.
    std::function<DisplayAdapterCleanup(const std::u16string& id)> removeNode;
    // Forgets the display helper's driver package (its DeviceInstance and PackagePath, and the
    // outside driver's VDDPATH when it names the same package).
    std::function<void()> clearLegacyPackageKeys;
};

// currentId only when the provider is selected and the id has the native shape.
ExpectedDisplayNodes buildExpectedDisplayNodes(bool providerSelected, const std::u16string& configuredId,
                                               const DisplayDeviceAccess& access);
DisplayAdapterKind classifyDisplayDevice(const NativeConsoleAdapterIdentity& node, const ExpectedDisplayNodes& expected);
DisplayAdapterInventory summarizeDisplayDevices(const std::vector<NativeConsoleAdapterIdentity>& nodes,
                                                const ExpectedDisplayNodes& expected);

// The display helper's legacy node of that instance id (same shape and hardware id as the
// classification's legacy kind).
bool isLegacyVirtualDisplay(const std::optional<NativeConsoleAdapterIdentity>& identity, const std::u16string& expected);

// Whether an adapter belongs to the retired legacy virtual display: false when either callable
// is missing, the adapter is unknown, or anything fails. It holds no lock.
std::function<bool(DisplayConfigLuid)> legacyRetiredResolver(NativeConsoleAdapterResolver identityLookup,
                                                             std::function<std::u16string()> deviceInstanceReader);

// What one inventory pass found and decided.
struct DisplayInventoryPass {
    std::optional<DisplayAdapterInventory> summary;  // nothing: the inventory could not be read
    // "" (nothing to clean, or clean-up may start), "inventory_unavailable", "display_state_pending",
    // "busy" or "current_not_ready".
    std::string outcome;
};

// Inventories, registers a single current node, prunes recorded ids whose node is gone, and
// works out the outcome. `idle`: no other work holds the display; `v2StatePending`: a display
// v2 state waits to be restored.
DisplayInventoryPass runDisplayInventory(const ExpectedDisplayNodes& expected, bool providerSelected, bool idle,
                                         bool v2StatePending, const DisplayDeviceAccess& access);

// read:current:legacy:duplicate:unproven:foreign
std::string displayInventoryKey(const DisplayAdapterInventory& summary);

// The machine's bindings: SetupAPI and CfgMgr32 with the registry on Windows, machine/devices.json
// and the simulated registry on Linux.
DisplayDeviceAccess platformDisplayDeviceAccess();

}  // namespace host
