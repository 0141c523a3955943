// The operating system as ZorvaneDisplay sees it: registry values under HKLM, the display-class
// device list, the desktop's display devices and modes, the all-paths display configuration and
// the session. Each member mirrors one Windows call closely; the rules built on them are
// portable and tested with fakes. Windows binds the real calls, Linux the simulated machine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace display_helper {

inline constexpr char16_t kOwnerKey[] = u"SOFTWARE\\Zorvane\\Display";
inline constexpr char16_t kVendorKey[] = u"SOFTWARE\\Hollowquill\\VirtualDisplayDriver";
inline constexpr char16_t kViewportJournalName[] = u"zorvane-viewport-pending.txt";

// A REG_SZ read: the text up to its first NUL, empty unless status is 0 (2 or 3: missing key or
// value, 234: longer than 4095 units, 1630: not REG_SZ, anything else: the read failed).
struct MachineValue {
    std::u16string value;
    std::int32_t status = 0;
};

// One display-class device (SetupAPI with the configuration manager's node status).
struct DeviceNode {
    std::optional<std::vector<std::u16string>> hardwareIds;  // no value: unreadable
    std::optional<std::u16string> instanceId;                // no value: the id cannot be read
    std::uint32_t statusQueryResult = 0;                     // CONFIGRET of CM_Get_DevNode_Status
    std::uint32_t statusFlags = 0;
    std::uint32_t problemNumber = 0;
    std::u16string friendlyName;  // SPDRP_FRIENDLYNAME, else SPDRP_DEVICEDESC, else empty
};

struct DeviceList {
    std::uint32_t createError = 0;  // SetupDiGetClassDevsW failed with this error
    std::vector<DeviceNode> devices;
    std::uint32_t stopError = 259;  // the error that ended SetupDiEnumDeviceInfo
};

struct DisplaySettings {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bitsPerPixel = 0;
    std::uint32_t refreshRate = 0;
};

inline constexpr std::uint32_t kAttachedToDesktop = 0x1;
inline constexpr std::uint32_t kPrimaryDevice = 0x4;
inline constexpr std::uint32_t kMirroringDriver = 0x8;

// EnumDisplayDevicesW of one index with its ENUM_CURRENT_SETTINGS.
struct DisplayDevice {
    std::u16string name;
    std::uint32_t stateFlags = 0;
    std::optional<DisplaySettings> current;
};

// One path of a QDC_ALL_PATHS query, with what DisplayConfigGetDeviceInfo said of it.
struct DisplayPath {
    bool targetAvailable = false;
    std::optional<std::u16string> adapterInstanceId;  // the source adapter's device instance id
    std::optional<std::u16string> sourceName;         // GDI name of the source
    std::optional<std::uint32_t> connectorInstance;   // from the target device name
};

struct PathQuery {
    std::int32_t status = 0;  // 0, 122 for a list that grew or is beyond 4096 paths / 8192 modes
    std::vector<DisplayPath> paths;
};

struct HelperSystem {
    // SetProcessDpiAwarenessContext(per monitor, version 2); its result is ignored.
    std::function<void()> makePerMonitorDpiAware;
    std::function<MachineValue(std::u16string_view key, std::u16string_view name)> readMachineValue;
    std::function<DeviceList()> displayClassDevices;
    // EnumDisplayDevicesW(no name, index); no value ends the list.
    std::function<std::optional<DisplayDevice>(std::uint32_t index)> displayDevice;
    // EnumDisplaySettingsExW(name, index, 0); no value ends the list.
    std::function<std::optional<DisplaySettings>(std::u16string_view name, std::uint32_t index)> displayMode;
    // One attempt of GetDisplayConfigBufferSizes and QueryDisplayConfig.
    std::function<PathQuery(bool virtualModeAware)> queryAllPaths;
    std::function<std::optional<std::uint32_t>()> processSessionId;
    std::function<std::uint32_t()> activeConsoleSessionId;
    std::function<bool()> remoteSession;
    // The path's attributes can be read.
    std::function<bool(std::u16string_view path)> fileExists;
    std::function<bool()> isAdministrator;
};

HelperSystem platformHelperSystem();

}  // namespace display_helper
