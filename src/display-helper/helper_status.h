// The virtual display's inventory ("status"): the ownership records, the display-class
// devices, the owned adapter's sources and attached displays, and the one reason that stands in
// the way. Collected without changing anything; the changing operations check against it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "display-helper/helper_system.h"

namespace display_helper {

struct AttachedDisplay {
    std::u16string deviceName;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
    std::uint32_t refreshRate = 0;
    bool operator==(const AttachedDisplay&) const = default;
};

inline bool sameAttachedDisplay(const AttachedDisplay& a, const AttachedDisplay& b) { return a == b; }

struct SupportedMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refreshRate = 0;
    bool operator==(const SupportedMode&) const = default;
};

struct OwnedSource {
    std::u16string deviceName;
    std::uint32_t connectorInstance = 0;
    host::DisplayConfigPath path;  // the path it was found on
};

struct AdapterEntry {
    bool owned = false;
    bool matchingHardware = false;
    bool statusAvailable = false;
    bool started = false;
    bool restartRequired = false;
    std::uint32_t statusFlags = 0;
    std::uint32_t problemCode = 0;
    std::uint32_t statusQueryResult = 0;
    std::u16string friendlyName;
};

struct VirtualDisplayStatus {
    bool installed = false;
    bool deviceReady = false;
    bool owned = false;
    bool rebootRequired = false;
    bool rebootStatusAvailable = false;
    bool ownerMarkerPresent = false;
    bool vendorPathPresent = false;
    bool vendorPathMatchesOwner = false;
    bool vendorPathConflict = false;
    bool ownerMarkerMissingDevice = false;
    bool truncated = false;
    std::uint64_t deviceCount = 0;
    std::uint64_t foreignDeviceCount = 0;
    std::uint64_t availableSourceCount = 0;
    std::uint64_t otherAdapterCount = 0;
    std::int32_t enumerationError = 0;
    std::int32_t deviceEnumerationError = 0;
    std::int32_t ownerRegistryError = 0;
    std::int32_t vendorRegistryError = 0;
    std::string vendorPathState = "unavailable";
    std::u16string chosenInstanceId;
    std::vector<AttachedDisplay> displays;
    std::vector<AdapterEntry> adapters;
};

inline constexpr std::size_t kListedAdapterLimit = 64;

// Two package folders are one when their lexically normalised forms match without regard to
// case. Empty texts never match.
bool samePackagePath(std::u16string_view a, std::u16string_view b);

struct VendorPathState {
    std::string state;
    bool conflict = false;
};
VendorPathState vendorPathState(const MachineValue& deviceInstance, const MachineValue& vddPath,
                                const MachineValue& packagePath);

bool hasDriverHardwareId(const DeviceNode& device);

std::vector<AttachedDisplay> listAttachedDisplays(const HelperSystem& system);
// Sorted GDI names of the available sources on the adapter with this instance id; status 0,
// the failing query's status, or 122 after three attempts that kept growing.
std::vector<std::u16string> ownedAdapterSources(const HelperSystem& system, std::u16string_view instanceId,
                                                std::int32_t& status);
// Exactly two, ordered by connector instance; throws the viewport source codes.
std::vector<OwnedSource> ownedVirtualSources(const HelperSystem& system, std::u16string_view instanceId);
std::vector<SupportedMode> supportedDisplayModes(const HelperSystem& system, std::u16string_view name);

VirtualDisplayStatus collectVirtualDisplayStatus(const HelperSystem& system);
bool isInteractiveConsoleSession(const HelperSystem& system);
bool viewportRecoveryPending(const HelperSystem& system, const VirtualDisplayStatus& status);
std::string statusReason(const HelperSystem& system, const VirtualDisplayStatus& status, bool interactiveConsole);
std::u16string displayIdentifier(const HelperSystem& system, const VirtualDisplayStatus& status,
                                 const AttachedDisplay& display, std::size_t position);
// The status object, without a line end.
std::string virtualDisplayStatusJson(const HelperSystem& system, const VirtualDisplayStatus& status);

}  // namespace display_helper
