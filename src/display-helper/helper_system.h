// The operating system as ZorvaneDisplay sees it: registry values under HKLM, the display-class
// device list, the desktop's display devices and modes, the all-paths display configuration and
// the session. Each member mirrors one Windows call closely; the rules built on them are
// portable and tested with fakes. Windows binds the real calls, Linux the simulated machine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/virtual/display_mutex_names.h"
#include "foundation/platform/display_config.h"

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
    host::DisplayConfigPath record;                    // the path as the query returned it
};

struct PathQuery {
    std::int32_t status = 0;  // 0, 122 for a list that grew or is beyond 4096 paths / 8192 modes
    std::vector<DisplayPath> paths;
};

// The DEVMODEW members ChangeDisplaySettingsExW is given; fields holds the DM_* bits that count.
inline constexpr std::uint32_t kFieldPosition = 0x20;
inline constexpr std::uint32_t kFieldBitsPerPixel = 0x40000;
inline constexpr std::uint32_t kFieldWidth = 0x80000;
inline constexpr std::uint32_t kFieldHeight = 0x100000;
inline constexpr std::uint32_t kFieldFrequency = 0x400000;

struct ModeRequest {
    std::uint32_t fields = 0;
    DisplaySettings settings;
};

inline constexpr std::uint32_t kChangeUpdateRegistry = 0x1;
inline constexpr std::uint32_t kChangeTest = 0x2;
inline constexpr std::uint32_t kChangeSetPrimary = 0x10;
inline constexpr std::uint32_t kChangeNoReset = 0x10000000;
inline constexpr std::int32_t kChangeSuccessful = 0;
inline constexpr std::int32_t kChangeFailed = -1;

// A device opened by its instance id, with its configuration manager node.
struct OpenedDevice {
    DeviceNode device;
    std::uint32_t node = 0;
};

// A present monitor-class device.
struct MonitorNode {
    std::optional<std::u16string> instanceId;  // no value: the id cannot be read
    std::uint32_t node = 0;
};

struct MonitorList {
    std::uint32_t createError = 0;  // SetupDiGetClassDevsW failed with this error
    std::vector<MonitorNode> monitors;
    std::uint32_t stopError = 259;
};

// The install's device list (SetupDiCreateDeviceInfoList of the display class) and the one new
// device in it: each member is one Windows call or one short sequence, in the order install uses them.
class NewDisplayDevice {
public:
    virtual ~NewDisplayDevice() = default;
    // SetupDiCreateDeviceInfoW("ZorvaneVirtualDisplay", display class, "Zorvane Virtual Display",
    // DICD_GENERATE_ID).
    virtual bool create() = 0;
    // SPDRP_HARDWAREID "Root\QrvVDD" as REG_MULTI_SZ.
    virtual bool setHardwareId() = 0;
    // SetupDiCallClassInstaller(DIF_REGISTERDEVICE).
    virtual bool registerDevice() = 0;
    virtual std::optional<std::u16string> instanceId() = 0;
    // Only this INF is considered: the install parameters with DI_ENUMSINGLEINF and its path,
    // then the compatible driver list. Throws "device_install_parameters_unavailable",
    // "driver_path_too_long" or "pinned_driver_selection_failed".
    virtual void selectDriver(std::u16string_view infPath) = 0;
    // The first compatible driver bound with DiInstallDevice: its reboot flag, or no value when
    // either call fails (the driver list is destroyed either way).
    virtual std::optional<bool> bindDriver() = 0;
    // DIF_REMOVE, global scope; false when Windows refuses.
    virtual bool remove() = 0;
};

// One GetDisplayConfigBufferSizes and QueryDisplayConfig with these QDC_* flags, the records as
// returned and trimmed to the returned counts.
struct ConfigQuery {
    std::int32_t status = 0;  // 0; 122 when the lists grew in between; -1 beyond 4096 paths or 8192 modes
    std::vector<host::DisplayConfigPath> paths;
    std::vector<host::DisplayConfigMode> modes;
};

// The owned device's installed driver: the driver key's "InfPath" and the Windows INF folder.
struct InstalledInf {
    std::u16string infName;
    std::u16string infFolder;
};

// The machine-wide viewport mutex, taken without waiting; hold keeps it until released.
// untrusted: someone else's object holds the name (takeNamedMutex refused it).
struct ViewportLock {
    enum class Outcome { taken, busy, aclFailed, untrusted };
    Outcome outcome = Outcome::busy;
    std::shared_ptr<void> hold;
};

enum class DeviceRestart { restarted, needsReboot, failed, statusUnavailable };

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
    // The input desktop can be opened and is named "Default" (not the lock screen, the secure
    // desktop or a screen saver).
    std::function<bool()> defaultInputDesktop;

    // The changing calls.
    // EnumDisplaySettingsExW(name, ENUM_CURRENT_SETTINGS, or ENUM_REGISTRY_SETTINGS when
    // registry), with the fields it filled among the five above.
    std::function<std::optional<ModeRequest>(std::u16string_view name, bool registry)> savedMode;
    // ChangeDisplaySettingsExW(name, mode, no window, flags, no parameter): a DISP_CHANGE_* code.
    std::function<std::int32_t(std::u16string_view name, const ModeRequest& mode, std::uint32_t flags)>
        changeDisplaySettings;
    // A REG_SZ under HKLM, the key created when missing; throws "registry_write_denied" (the key
    // cannot be opened or created) or "registry_write_failed".
    std::function<void(std::u16string_view key, std::u16string_view name, std::u16string_view text)>
        writeMachineString;
    // The key opened with KEY_SET_VALUE and one value deleted; false when either fails.
    std::function<bool(std::u16string_view key, std::u16string_view name)> deleteMachineValue;
    // RegDeleteTreeW: the key with its values and keys; false when it fails.
    std::function<bool(std::u16string_view key)> deleteMachineTree;
    // DIF_REMOVE, global scope, on the display-class device with exactly this instance id (as the
    // device list spelled it); false when Windows refuses.
    std::function<bool(std::u16string_view instanceId)> removeDevice;

    // Naming.
    // SetupDiOpenDeviceInfoW on a display-class list; no value when it fails.
    std::function<std::optional<OpenedDevice>(std::u16string_view instanceId)> openDisplayDevice;
    // SetupDiGetClassDevsW(monitor class, DIGCF_PRESENT) walked to its end.
    std::function<MonitorList()> presentMonitors;
    // CM_Get_Parent; no value when it fails.
    std::function<std::optional<std::uint32_t>(std::uint32_t node)> parentNode;
    // SPDRP_FRIENDLYNAME (REG_SZ with its NUL) of the device with this instance id.
    std::function<bool(std::u16string_view instanceId, std::u16string_view name)> setFriendlyName;

    // Install.
    // DiInstallDriverW(no window, inf, 0): its reboot flag, no value on failure.
    std::function<std::optional<bool>(std::u16string_view infPath)> installDriver;
    // A new display-class device list; null when it cannot be created.
    std::function<std::unique_ptr<NewDisplayDevice>()> newDisplayDevice;
    std::function<void(std::uint32_t milliseconds)> sleep;

    // D3D11CreateDevice on the WARP rasterizer (BGRA support): its feature level, or no value
    // when no device can be made.
    std::function<std::optional<std::uint32_t>()> warpFeatureLevel;

    // The viewport change.
    std::function<ConfigQuery(std::uint32_t flags)> queryConfig;
    // DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME; no value when it fails.
    std::function<std::optional<std::u16string>(const host::DisplayConfigLuid& adapter, std::uint32_t id)> sourceName;
    // SetDisplayConfig with the supplied tables and SDC_* flags: 0 or its error.
    std::function<std::int32_t(const std::vector<host::DisplayConfigPath>& paths,
                               const std::vector<host::DisplayConfigMode>& modes, std::uint32_t flags)>
        setDisplayConfig;
    // The present display-class device with this instance id (any case) and the driver's hardware
    // id: its driver key's "InfPath" (2 to 1023 bytes) and %windir%\INF; no value when the device,
    // its driver key, the value or the Windows folder is missing.
    std::function<std::optional<InstalledInf>(std::u16string_view instanceId)> installedInf;
    // SetupGetInfDriverStoreLocationW's folder for an INF of %windir%\INF; no value on failure.
    std::function<std::optional<std::u16string>(std::u16string_view infPath)> driverStoreFolder;
    // "Global\Zorvane.Display.Viewport" with "D:P(A;;GA;;;SY)(A;;GA;;;BA)" (takeNamedMutex: an
    // existing one of someone else's is untrusted); an abandoned one counts as taken.
    std::function<ViewportLock()> takeViewportMutex;
    // DIF_PROPERTYCHANGE (DICS_PROPCHANGE, config-specific) on the present display-class device
    // with the driver's hardware id and this instance id (any case); then its install flags.
    std::function<DeviceRestart(std::u16string_view instanceId)> restartDevice;
    // ChangeDisplaySettingsExW(no device, no mode, no window, 0, no parameter): applies what the
    // CDS_NORESET calls registered; a DISP_CHANGE_* code.
    std::function<std::int32_t()> applyRegisteredSettings;
};

HelperSystem platformHelperSystem();

}  // namespace display_helper
