// ZorvaneDisplay's Windows calls: HKLM in the native view, SetupAPI, newdev and the
// configuration manager for the display-class and monitor devices, GDI for the desktop and its
// mode changes, QueryDisplayConfig with DisplayConfigGetDeviceInfo for the adapter's sources,
// the input desktop's name and a WARP Direct3D 11 device.
#include <windows.h>

#include <cfgmgr32.h>
#include <d3d11.h>
#include <devguid.h>
#include <sddl.h>
#include <setupapi.h>
#include <wtsapi32.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <vector>

#include "display-helper/helper_system.h"
#include "foundation/platform/named_mutex.h"
#include "foundation/text/text.h"

namespace display_helper {
namespace {

// Copies the text into the caller's holder and returns a pointer into it, because a string_view
// need not end in a NUL and the Windows calls need one. The pointer is good only while the holder
// lives unchanged, so a call with two texts needs two holders. The cast relies on wchar_t being 16
// bits wide on Windows.
const wchar_t* wide(std::u16string_view text, std::u16string& holder) {
    holder.assign(text);
    return reinterpret_cast<const wchar_t*>(holder.c_str());
}
// Reads up to the first NUL, so the text must be terminated and not null. Callers that fill a
// fixed buffer close its last unit first.
std::u16string fromWide(const wchar_t* text) { return std::u16string(reinterpret_cast<const char16_t*>(text)); }

// Owns a SetupAPI device list and destroys it on whichever return or throw leaves the scope. A
// copy would destroy the same handle twice, so it stays a local or a member and is not passed by
// value.
struct DeviceSet {
    HDEVINFO handle = INVALID_HANDLE_VALUE;
    ~DeviceSet() {
        if (handle != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(handle);
    }
};

// Hands back the Windows status with the text, so the caller can tell a missing value from one
// that is refused or of the wrong type. The value is filled only on success. The buffer holds 4096
// units, or 8192 bytes: a longer string comes back as ERROR_MORE_DATA with no text.
MachineValue readValue(std::u16string_view key, std::u16string_view name) {
    std::u16string keyText, nameText;
    std::vector<wchar_t> buffer(4096, L'\0');
    DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    // The filter accepts REG_SZ alone, so a number or binary value under this name is reported as
    // an error and not read as text.
    const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, wide(key, keyText), wide(name, nameText), RRF_RT_REG_SZ,
                                        nullptr, buffer.data(), &bytes);
    MachineValue value;
    value.status = static_cast<std::int32_t>(status);
    if (status == ERROR_SUCCESS) {
        buffer.back() = L'\0';
        value.value = fromWide(buffer.data());
    }
    return value;
}

// Splits the device's hardware id property, a run of NUL-terminated strings closed by an empty
// one. No value means the property could not be read, which includes a list over 8192 bytes; an
// empty vector means it was read and held no ids.
std::optional<std::vector<std::u16string>> hardwareIds(HDEVINFO set, SP_DEVINFO_DATA& device) {
    std::vector<BYTE> buffer(8192, 0);
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, nullptr, buffer.data(),
                                           static_cast<DWORD>(buffer.size()), nullptr)) {
        return std::nullopt;
    }
    std::vector<std::u16string> ids;
    const auto* units = reinterpret_cast<const char16_t*>(buffer.data());
    const std::size_t count = buffer.size() / sizeof(char16_t);
    std::size_t at = 0;
    // For "Root\QrvVDD" followed by two NULs, the first pass finds end at 11, stores 11 units and
    // moves to 12. Unit 12 is a NUL, so end equals at and the loop stops. The check against count
    // keeps the scan inside the buffer when the closing NULs are missing.
    while (at < count) {
        std::size_t end = at;
        while (end < count && units[end] != u'\0') ++end;
        if (end == at) break;
        ids.emplace_back(units + at, end - at);
        at = end + 1;
    }
    return ids;
}

// The instance id is the key by which the other functions here find a device again. No value means
// that Windows refused it or that it did not fit in the 4096 units.
std::optional<std::u16string> instanceIdOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
    std::vector<wchar_t> buffer(4096, L'\0');
    if (!SetupDiGetDeviceInstanceIdW(set, &device, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr)) {
        return std::nullopt;
    }
    buffer.back() = L'\0';
    return fromWide(buffer.data());
}

// Reads one text property of at most 1024 bytes. A missing property, a longer one and one that is
// not REG_SZ all give no value, so callers can fall back with value_or.
std::optional<std::u16string> textProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    std::vector<BYTE> buffer(1024, 0);
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, buffer.data(),
                                           static_cast<DWORD>(buffer.size()), nullptr) ||
        type != REG_SZ) {
        return std::nullopt;
    }
    // The buffer is in bytes, so two of them must be cleared to make one closing wide NUL.
    buffer[buffer.size() - 1] = 0;
    buffer[buffer.size() - 2] = 0;
    return fromWide(reinterpret_cast<const wchar_t*>(buffer.data()));
}

// Lists the display-class devices, including those that are not present now, because the list is
// opened without DIGCF_PRESENT. Failing to open the list is kept in createError, apart from
// stopError, which tells how the enumeration ended.
DeviceList displayClassDevices() {
    DeviceList list;
    DeviceSet set;
    set.handle = SetupDiGetClassDevsW(&GUID_DEVCLASS_DISPLAY, nullptr, nullptr, 0);
    if (set.handle == INVALID_HANDLE_VALUE) {
        list.createError = GetLastError();
        return list;
    }
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (!SetupDiEnumDeviceInfo(set.handle, index, &device)) {
            // The normal end is ERROR_NO_MORE_ITEMS; another code here means the list was cut
            // short. The code has to be taken before another Windows call replaces it.
            list.stopError = GetLastError();
            break;
        }
        DeviceNode node;
        node.hardwareIds = hardwareIds(set.handle, device);
        node.instanceId = instanceIdOf(set.handle, device);
        ULONG status = 0, problem = 0;
        // The result is stored beside the flags because the query fails for a device that is not
        // present. Flags and problem number then stay 0, which must not be read as a healthy
        // device.
        node.statusQueryResult = CM_Get_DevNode_Status(&status, &problem, device.DevInst, 0);
        node.statusFlags = status;
        node.problemNumber = problem;
        // Falls back from the friendly name to the device description, then to an empty text.
        // value_or evaluates its argument first, so the description is read even when a friendly
        // name exists.
        node.friendlyName = textProperty(set.handle, device, SPDRP_FRIENDLYNAME)
                                .value_or(textProperty(set.handle, device, SPDRP_DEVICEDESC).value_or(u""));
        list.devices.push_back(std::move(node));
        // An instance id that cannot be read ends the collection anyway.
        if (!list.devices.back().instanceId) break;
    }
    return list;
}

// The index is either a mode number counted from 0 or a special value such as
// ENUM_CURRENT_SETTINGS. No value ends a walk through the modes, and is also what a display
// without current settings gives.
std::optional<DisplaySettings> settingsOf(const wchar_t* name, DWORD index) {
    DEVMODEW mode{};
    // Windows goes by dmSize to know which DEVMODEW layout it is filling, so it has to be set
    // before the call.
    mode.dmSize = sizeof(mode);
    if (!EnumDisplaySettingsExW(name, index, &mode, 0)) return std::nullopt;
    return DisplaySettings{mode.dmPosition.x,  mode.dmPosition.y,   mode.dmPelsWidth,
                           mode.dmPelsHeight, mode.dmBitsPerPel, mode.dmDisplayFrequency};
}

// Turns a device interface path, as DisplayConfig reports for an adapter, into the instance id
// that SetupAPI uses, so that a display path can be matched to a device node. Each failure gives
// an empty string.
std::u16string interfaceInstanceId(const wchar_t* path) {
    DeviceSet set;
    set.handle = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set.handle == INVALID_HANDLE_VALUE) return {};
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    if (!SetupDiOpenDeviceInterfaceW(set.handle, path, 0, &data)) return {};
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    // The detail call is made with no buffer because only the device record is wanted. Windows
    // fills that record and still fails with ERROR_INSUFFICIENT_BUFFER, so this error is the
    // expected outcome, and success or another error counts as failure.
    if (SetupDiGetDeviceInterfaceDetailW(set.handle, &data, nullptr, 0, nullptr, &device) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return {};
    }
    return instanceIdOf(set.handle, device).value_or(u"");
}

// The records are copied with memcpy or cast between the host types and the Windows ones in
// queryAllPaths, queryConfig and setConfig. These checks catch a difference in size but not in
// field order, which has to be kept equal by hand.
static_assert(sizeof(host::DisplayConfigPath) == sizeof(DISPLAYCONFIG_PATH_INFO));
static_assert(sizeof(host::DisplayConfigMode) == sizeof(DISPLAYCONFIG_MODE_INFO));

// Collects the possible paths, inactive ones included, and looks up three names for each. A failed
// lookup leaves that one field at its default and the path still goes into the result, so a caller
// must expect empty names. The mode records are needed for the query but are not returned.
PathQuery queryAllPaths(bool virtualModeAware) {
    const UINT32 flags = QDC_ALL_PATHS | (virtualModeAware ? QDC_VIRTUAL_MODE_AWARE : 0);
    PathQuery result;
    UINT32 pathCount = 0, modeCount = 0;
    LONG status = GetDisplayConfigBufferSizes(flags, &pathCount, &modeCount);
    if (status != ERROR_SUCCESS) {
        result.status = status;
        return result;
    }
    // Bounds the allocation. A count over the limit is reported through the same status as a
    // buffer that is too small, with no paths.
    if (pathCount > 4096 || modeCount > 8192) {
        result.status = ERROR_INSUFFICIENT_BUFFER;
        return result;
    }
    std::vector<DISPLAYCONFIG_PATH_INFO> paths(pathCount);
    std::vector<DISPLAYCONFIG_MODE_INFO> modes(modeCount);
    // The layout can change between the size call and this one. The query then fails, for example
    // with ERROR_INSUFFICIENT_BUFFER, and the status goes to the caller without a retry.
    status = QueryDisplayConfig(flags, &pathCount, paths.data(), &modeCount, modes.data(), nullptr);
    result.status = status;
    if (status != ERROR_SUCCESS) return result;
    // The query writes back how many records it really filled, which can be fewer than were
    // allocated. Without the resize the loop would treat zeroed records as paths.
    paths.resize(pathCount);
    for (const DISPLAYCONFIG_PATH_INFO& path : paths) {
        DisplayPath entry;
        entry.targetAvailable = path.targetInfo.targetAvailable != FALSE;
        // Keeps the whole Windows record byte for byte in the host type, next to the fields worked
        // out from it.
        std::memcpy(static_cast<void*>(&entry.record), &path, sizeof(path));
        DISPLAYCONFIG_ADAPTER_NAME adapter{};
        adapter.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_ADAPTER_NAME;
        adapter.header.size = sizeof(adapter);
        // Adapter and source are looked up with the source's adapter id, the target further down
        // with its own. Source and target ids are only meaningful together with their adapter id.
        adapter.header.adapterId = path.sourceInfo.adapterId;
        if (DisplayConfigGetDeviceInfo(&adapter.header) == ERROR_SUCCESS) {
            entry.adapterInstanceId = interfaceInstanceId(adapter.adapterDevicePath);
        }
        DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
        source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
        source.header.size = sizeof(source);
        source.header.adapterId = path.sourceInfo.adapterId;
        source.header.id = path.sourceInfo.id;
        if (DisplayConfigGetDeviceInfo(&source.header) == ERROR_SUCCESS) {
            source.viewGdiDeviceName[CCHDEVICENAME - 1] = L'\0';
            entry.sourceName = fromWide(source.viewGdiDeviceName);
        }
        DISPLAYCONFIG_TARGET_DEVICE_NAME target{};
        target.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
        target.header.size = sizeof(target);
        target.header.adapterId = path.targetInfo.adapterId;
        target.header.id = path.targetInfo.id;
        if (DisplayConfigGetDeviceInfo(&target.header) == ERROR_SUCCESS) entry.connectorInstance = target.connectorInstance;
        result.paths.push_back(std::move(entry));
    }
    return result;
}

// The fields that DisplaySettings has room for. savedMode masks with it so that a request never
// claims a field, such as orientation, whose value was not carried along.
constexpr DWORD kCarriedFields = DM_POSITION | DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;

// Takes a snapshot that can be handed back to changeDisplaySettings: the registry choice gives the
// stored mode, the other one the mode in use now. The mask of valid fields travels with the
// values, so a field the driver did not report is not later applied as 0.
std::optional<ModeRequest> savedMode(std::u16string_view name, bool registry) {
    std::u16string holder;
    DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    if (!EnumDisplaySettingsExW(wide(name, holder), registry ? ENUM_REGISTRY_SETTINGS : ENUM_CURRENT_SETTINGS, &mode,
                                0)) {
        return std::nullopt;
    }
    return ModeRequest{mode.dmFields & kCarriedFields,
                       DisplaySettings{mode.dmPosition.x, mode.dmPosition.y, mode.dmPelsWidth, mode.dmPelsHeight,
                                       mode.dmBitsPerPel, mode.dmDisplayFrequency}};
}

// Builds the mode from the request and returns the DISP_CHANGE code as it is. Windows reads only
// the values named in request.fields, so the others may hold anything. The flags decide whether
// the mode is tested, stored or applied.
std::int32_t changeDisplaySettings(std::u16string_view name, const ModeRequest& request, std::uint32_t flags) {
    std::u16string holder;
    DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    mode.dmFields = request.fields;
    mode.dmPosition.x = request.settings.left;
    mode.dmPosition.y = request.settings.top;
    mode.dmPelsWidth = request.settings.width;
    mode.dmPelsHeight = request.settings.height;
    mode.dmBitsPerPel = request.settings.bitsPerPixel;
    mode.dmDisplayFrequency = request.settings.refreshRate;
    return ChangeDisplaySettingsExW(wide(name, holder), &mode, nullptr, flags, nullptr);
}

// Creates the key when it does not exist and writes a REG_SZ. It reports through two exceptions:
// registry_write_denied when the key cannot be opened or created, and registry_write_failed when
// the value itself is refused.
void writeMachineString(std::u16string_view key, std::u16string_view name, std::u16string_view text) {
    std::u16string keyText, nameText, valueText;
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide(key, keyText), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle,
                        nullptr) != ERROR_SUCCESS) {
        throw std::runtime_error("registry_write_denied");
    }
    const wchar_t* data = wide(text, valueText);
    // The size is in bytes and counts the closing NUL: a text of 3 characters is written as (3 +
    // 1) * 2 = 8 bytes.
    const LSTATUS status = RegSetValueExW(handle, wide(name, nameText), 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    // Closed before the status is checked, so the throw below does not leak the key.
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS) throw std::runtime_error("registry_write_failed");
}

// Opens the key without creating it, so deleting from a missing key leaves no empty key behind.
// False covers a missing key, a missing value and refused access alike.
bool deleteMachineValue(std::u16string_view key, std::u16string_view name) {
    std::u16string keyText, nameText;
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(key, keyText), 0, KEY_SET_VALUE, &handle) != ERROR_SUCCESS) return false;
    const bool deleted = RegDeleteValueW(handle, wide(name, nameText)) == ERROR_SUCCESS;
    RegCloseKey(handle);
    return deleted;
}

// Searches the display class, absent devices included, so a leftover node can be removed too. The
// id is compared exactly, case included, and a device whose id cannot be read never matches. False
// means not found or that the removal was refused.
bool removeDevice(std::u16string_view instanceId) {
    DeviceSet set;
    set.handle = SetupDiGetClassDevsW(&GUID_DEVCLASS_DISPLAY, nullptr, nullptr, 0);
    if (set.handle == INVALID_HANDLE_VALUE) return false;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (!SetupDiEnumDeviceInfo(set.handle, index, &device)) return false;
        if (instanceIdOf(set.handle, device) != std::u16string(instanceId)) continue;
        SP_REMOVEDEVICE_PARAMS remove{};
        // cbSize is the size of the header alone, while the set call below gets the size of the
        // whole structure. The parameters must be attached to the device before the class
        // installer runs, since DIF_REMOVE reads them from there.
        remove.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
        remove.ClassInstallHeader.InstallFunction = DIF_REMOVE;
        // Removes the device from every hardware profile, which is why the profile number stays 0.
        remove.Scope = DI_REMOVEDEVICE_GLOBAL;
        remove.HwProfile = 0;
        return SetupDiSetClassInstallParamsW(set.handle, &device, &remove.ClassInstallHeader, sizeof(remove)) &&
               SetupDiCallClassInstaller(DIF_REMOVE, set.handle, &device);
    }
}

// The driver calls mingw-w64's import libraries lack, from newdev.dll by their documented shapes.
struct DriverCalls {
    using InstallDriver = BOOL(WINAPI*)(HWND, LPCWSTR, DWORD, PBOOL);
    using InstallDevice = BOOL(WINAPI*)(HWND, HDEVINFO, PSP_DEVINFO_DATA, PSP_DRVINFO_DATA_W, DWORD, PBOOL);
    // Both stay null when the library or the export is missing, so a caller has to test the
    // pointer before calling through it.
    InstallDriver installDriver = nullptr;
    InstallDevice installDevice = nullptr;

    // Loads the library once, on first use; the language makes the static's initialization run
    // once even when threads race for it. The module is not freed, because the pointers are used
    // for the rest of the process.
    static const DriverCalls& get() {
        static const DriverCalls calls = [] {
            DriverCalls c;
            // The search is limited to the system folder, so a newdev.dll beside the program or in
            // the current folder is not picked up.
            HMODULE module = LoadLibraryExW(L"newdev.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
            if (module) {
                c.installDriver = reinterpret_cast<InstallDriver>(
                    reinterpret_cast<void*>(GetProcAddress(module, "DiInstallDriverW")));
                c.installDevice = reinterpret_cast<InstallDevice>(
                    reinterpret_cast<void*>(GetProcAddress(module, "DiInstallDevice")));
            }
            return c;
        }();
        return calls;
    }
};

// Opens one device straight from its id, without a walk through the class. A list that cannot be
// created throws, while an id that cannot be opened gives no value, so the caller can tell a
// failed call from a missing device.
std::optional<OpenedDevice> openDisplayDevice(std::u16string_view instanceId) {
    DeviceSet set;
    set.handle = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_DISPLAY, nullptr);
    if (set.handle == INVALID_HANDLE_VALUE) throw std::runtime_error("device_list_create_failed");
    std::u16string holder;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!SetupDiOpenDeviceInfoW(set.handle, wide(instanceId, holder), nullptr, 0, &device)) return std::nullopt;
    OpenedDevice opened;
    opened.device.hardwareIds = hardwareIds(set.handle, device);
    opened.device.instanceId = instanceIdOf(set.handle, device);
    // The node number belongs to the configuration manager and not to the list, so it can still be
    // passed to parentNode after the list is destroyed on return.
    opened.node = device.DevInst;
    return opened;
}

// Lists only the monitors connected now. Unlike displayClassDevices, it carries on past a monitor
// whose instance id cannot be read: that entry keeps its node number and has no id.
MonitorList presentMonitors() {
    MonitorList list;
    DeviceSet set;
    set.handle = SetupDiGetClassDevsW(&GUID_DEVCLASS_MONITOR, nullptr, nullptr, DIGCF_PRESENT);
    if (set.handle == INVALID_HANDLE_VALUE) {
        list.createError = GetLastError();
        return list;
    }
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (!SetupDiEnumDeviceInfo(set.handle, index, &device)) {
            list.stopError = GetLastError();
            break;
        }
        list.monitors.push_back(MonitorNode{instanceIdOf(set.handle, device), device.DevInst});
    }
    return list;
}

// Sets the name shown for the device in place of its description. displayClassDevices reads the
// same property first, so a name set here is the one it reports next.
bool setFriendlyName(std::u16string_view instanceId, std::u16string_view name) {
    DeviceSet set;
    set.handle = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set.handle == INVALID_HANDLE_VALUE) return false;
    std::u16string idHolder, nameHolder;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!SetupDiOpenDeviceInfoW(set.handle, wide(instanceId, idHolder), nullptr, 0, &device)) return false;
    const wchar_t* text = wide(name, nameHolder);
    // The length is in bytes with the closing NUL, as for a registry string.
    return SetupDiSetDeviceRegistryPropertyW(set.handle, &device, SPDRP_FRIENDLYNAME, reinterpret_cast<const BYTE*>(text),
                                             static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t))) != FALSE;
}

// One new root device, built in steps that share the list and the device record: create, then
// setHardwareId, then registerDevice, then selectDriver and bindDriver. The record is filled by
// create, so the other steps fail before it has succeeded. The class does not undo a failed step
// by itself; the caller calls remove.
class Win32NewDisplayDevice : public NewDisplayDevice {
public:
    // Takes over the handle: the list is destroyed with this object, so the caller must not
    // destroy it too.
    explicit Win32NewDisplayDevice(HDEVINFO handle) { set_.handle = handle; }
    bool create() override {
        device_.cbSize = sizeof(device_);
        // DICD_GENERATE_ID treats the name as a stem and lets Windows add a free number, so a
        // device that already exists under it is not a conflict. instanceId gives the id that was
        // chosen.
        return SetupDiCreateDeviceInfoW(set_.handle, L"ZorvaneVirtualDisplay", &GUID_DEVCLASS_DISPLAY,
                                        L"Zorvane Virtual Display", nullptr, DICD_GENERATE_ID, &device_) != FALSE;
    }
    bool setHardwareId() override {
        // "Root\QrvVDD", its NUL, the list's closing NUL and a spare one: 28 bytes.
        static const wchar_t ids[] = L"Root\\QrvVDD\0\0";
        return SetupDiSetDeviceRegistryPropertyW(set_.handle, &device_, SPDRP_HARDWAREID,
                                                 reinterpret_cast<const BYTE*>(ids), sizeof(ids)) != FALSE;
    }
    // Makes the created device known to the Plug and Play manager, so that it outlives this list.
    // From here on, giving up means calling remove.
    bool registerDevice() override { return SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set_.handle, &device_) != FALSE; }
    std::optional<std::u16string> instanceId() override { return instanceIdOf(set_.handle, device_); }
    // Narrows the driver search to the one given INF and builds the list that bindDriver takes its
    // driver from. The hardware id must be set by then, because compatible drivers are found by
    // comparing it with the ids in the INF. Each failure throws.
    void selectDriver(std::u16string_view infPath) override {
        SP_DEVINSTALL_PARAMS_W params{};
        params.cbSize = sizeof(params);
        if (!SetupDiGetDeviceInstallParamsW(set_.handle, &device_, &params)) {
            throw std::runtime_error("device_install_parameters_unavailable");
        }
        // DriverPath holds MAX_PATH, or 260, units. A path of 259 fits with its NUL; one of 260
        // would leave no room for it.
        if (infPath.size() >= MAX_PATH) throw std::runtime_error("driver_path_too_long");
        // With this flag DriverPath names a single INF file; without it, a folder to search. The
        // parameters were read first so that the flags already set are kept.
        params.Flags |= DI_ENUMSINGLEINF;
        // The cleared array supplies the NUL that the copy below does not write.
        std::fill(std::begin(params.DriverPath), std::end(params.DriverPath), L'\0');
        std::copy(infPath.begin(), infPath.end(), params.DriverPath);
        if (!SetupDiSetDeviceInstallParamsW(set_.handle, &device_, &params) ||
            !SetupDiBuildDriverInfoList(set_.handle, &device_, SPDIT_COMPATDRIVER)) {
            throw std::runtime_error("pinned_driver_selection_failed");
        }
    }
    // Installs the first driver of the list built by selectDriver. No value means nothing was
    // bound; otherwise the flag tells whether Windows wants a reboot to finish. The same three
    // answers come from installDriver.
    std::optional<bool> bindDriver() override {
        SP_DRVINFO_DATA_W driver{};
        driver.cbSize = sizeof(driver);
        BOOL reboot = FALSE;
        const DriverCalls& calls = DriverCalls::get();
        const bool bound = SetupDiEnumDriverInfoW(set_.handle, &device_, SPDIT_COMPATDRIVER, 0, &driver) &&
                           calls.installDevice &&
                           calls.installDevice(nullptr, set_.handle, &device_, &driver, 0, &reboot);
        // Runs whether or not the binding worked, so the driver list does not linger. Another
        // attempt therefore needs selectDriver again.
        SetupDiDestroyDriverInfoList(set_.handle, &device_, SPDIT_COMPATDRIVER);
        if (!bound) return std::nullopt;
        return reboot != FALSE;
    }
    // Removes the device globally, as removeDevice does, but through the record already held, so
    // no search by id is needed.
    bool remove() override {
        SP_REMOVEDEVICE_PARAMS params{};
        params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
        params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
        params.Scope = DI_REMOVEDEVICE_GLOBAL;
        params.HwProfile = 0;
        return SetupDiSetClassInstallParamsW(set_.handle, &device_, &params.ClassInstallHeader, sizeof(params)) &&
               SetupDiCallClassInstaller(DIF_REMOVE, set_.handle, &device_);
    }

private:
    DeviceSet set_;
    SP_DEVINFO_DATA device_{};
};

// Returns the raw path and mode records for the caller's flags, in the form that setConfig takes
// back. The two vectors belong together, since paths refer to modes by index.
ConfigQuery queryConfig(std::uint32_t flags) {
    ConfigQuery result;
    UINT32 pathCount = 0, modeCount = 0;
    LONG status = GetDisplayConfigBufferSizes(flags, &pathCount, &modeCount);
    if (status != ERROR_SUCCESS) {
        result.status = status;
        return result;
    }
    if (pathCount > 4096 || modeCount > 8192) {
        // Too many records are marked with -1 here, where queryAllPaths uses
        // ERROR_INSUFFICIENT_BUFFER, so the two statuses cannot be compared one for one.
        result.status = -1;
        return result;
    }
    result.paths.resize(pathCount);
    result.modes.resize(modeCount);
    // Windows writes straight into the host records, which works only while the two layouts are
    // the same.
    status = QueryDisplayConfig(flags, &pathCount, reinterpret_cast<DISPLAYCONFIG_PATH_INFO*>(result.paths.data()),
                                &modeCount, reinterpret_cast<DISPLAYCONFIG_MODE_INFO*>(result.modes.data()), nullptr);
    result.status = status;
    // Cuts the vectors to what was really filled. On failure both become empty, so half-filled
    // records never reach the caller.
    result.paths.resize(status == ERROR_SUCCESS ? pathCount : 0);
    result.modes.resize(status == ERROR_SUCCESS ? modeCount : 0);
    return result;
}

// Gives the GDI name of a source, such as \\.\DISPLAY1, which is the kind of name that savedMode
// and changeDisplaySettings take. The source id is looked up within its adapter, so both parts are
// needed.
std::optional<std::u16string> configSourceName(const host::DisplayConfigLuid& adapter, std::uint32_t id) {
    DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
    source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    source.header.size = sizeof(source);
    source.header.adapterId.LowPart = adapter.LowPart;
    source.header.adapterId.HighPart = adapter.HighPart;
    source.header.id = id;
    if (DisplayConfigGetDeviceInfo(&source.header) != ERROR_SUCCESS) return std::nullopt;
    source.viewGdiDeviceName[CCHDEVICENAME - 1] = L'\0';
    return fromWide(source.viewGdiDeviceName);
}

// Copies the records into real Windows arrays and returns the status of SetDisplayConfig
// unchanged. The flags decide whether the layout is only validated or also applied.
std::int32_t setConfig(const std::vector<host::DisplayConfigPath>& paths, const std::vector<host::DisplayConfigMode>& modes,
                       std::uint32_t flags) {
    std::vector<DISPLAYCONFIG_PATH_INFO> pathRecords(paths.size());
    std::vector<DISPLAYCONFIG_MODE_INFO> modeRecords(modes.size());
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!paths.empty()) std::memcpy(pathRecords.data(), paths.data(), paths.size() * sizeof(DISPLAYCONFIG_PATH_INFO));
    if (!modes.empty()) std::memcpy(modeRecords.data(), modes.data(), modes.size() * sizeof(DISPLAYCONFIG_MODE_INFO));
    // With a count of 0 the array pointer must be null, as for a call that picks a topology by its
    // flags alone.
    return SetDisplayConfig(static_cast<UINT32>(pathRecords.size()), pathRecords.empty() ? nullptr : pathRecords.data(),
                            static_cast<UINT32>(modeRecords.size()), modeRecords.empty() ? nullptr : modeRecords.data(),
                            flags);
}

// True when one of the ids equals either spelling, compared whole and without regard to ASCII
// case. Ids that could not be read count as no match, so installedInf and restartDevice pass over
// such a device.
bool hasDriverHardware(const std::optional<std::vector<std::u16string>>& ids) {
    if (!ids) return false;
    for (const std::u16string& id : *ids) {
        if (host::equalsIgnoringAsciiCase(id, u"Root\\QrvVDD") || host::equalsIgnoringAsciiCase(id, u"QrvVDD")) return true;
    }
    return false;
}

// Finds the INF file name that the present device was installed from, together with the Windows
// INF folder. The device must match by instance id and also carry the driver's hardware id, so the
// id of some other display adapter gives no value.
std::optional<InstalledInf> installedInf(std::u16string_view instanceId) {
    DeviceSet set;
    set.handle = SetupDiGetClassDevsW(&GUID_DEVCLASS_DISPLAY, nullptr, nullptr, DIGCF_PRESENT);
    if (set.handle == INVALID_HANDLE_VALUE) return std::nullopt;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (!SetupDiEnumDeviceInfo(set.handle, index, &device)) return std::nullopt;
        const std::optional<std::u16string> id = instanceIdOf(set.handle, device);
        if (!id || !host::equalsIgnoringAsciiCase(*id, instanceId) || !hasDriverHardware(hardwareIds(set.handle, device))) {
            continue;
        }
        // Opens the device's driver key, where Windows records InfPath. A failed open is reported
        // as INVALID_HANDLE_VALUE, not as null.
        const HKEY key = SetupDiOpenDevRegKey(set.handle, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE || key == nullptr) return std::nullopt;
        std::vector<wchar_t> buffer(513, L'\0');
        DWORD type = 0;
        // Only 512 of the 513 units are offered, so the last one stays a NUL even if the stored
        // text has none.
        DWORD bytes = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
        const LSTATUS read =
            RegQueryValueExW(key, L"InfPath", nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
        RegCloseKey(key);
        // Sizes are in bytes: "oem12.inf" with its NUL is 20 and passes. Below 2 there is not one
        // whole character; 1024, a completely filled buffer, is refused as well.
        if (read != ERROR_SUCCESS || type != REG_SZ || bytes < 2 || bytes > 1023) return std::nullopt;
        wchar_t windows[MAX_PATH + 1] = {};
        const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
        // GetWindowsDirectoryW returns the length on success and the size it needs when the buffer
        // is too small, so a result of MAX_PATH or more is no path.
        if (length == 0 || length >= MAX_PATH) return std::nullopt;
        return InstalledInf{fromWide(buffer.data()), fromWide(windows) + u"\\INF"};
    }
}

// SetupGetInfDriverStoreLocationW is missing from mingw-w64's setupapi.h: setupapi.dll has it.
using StoreLocation = BOOL(WINAPI*)(PCWSTR, void*, PCWSTR, PWSTR, DWORD, PDWORD);

// Asks Windows where the driver store keeps its copy of this INF and returns the folder around it.
// No value covers a missing export, an INF that is not in the store and a path that does not fit.
std::optional<std::u16string> driverStoreFolder(std::u16string_view infPath) {
    // The library is already loaded, because this code links to it, so the handle is borrowed and
    // not freed.
    const HMODULE module = GetModuleHandleW(L"setupapi.dll");
    const auto locate = module == nullptr ? nullptr
                                          : reinterpret_cast<StoreLocation>(reinterpret_cast<void*>(
                                                GetProcAddress(module, "SetupGetInfDriverStoreLocationW")));
    if (!locate) return std::nullopt;
    std::u16string holder;
    wchar_t location[MAX_PATH + 1] = {};
    if (!locate(wide(infPath, holder), nullptr, nullptr, location, MAX_PATH, nullptr)) return std::nullopt;
    std::u16string folder = fromWide(location);
    const std::size_t cut = folder.find_last_of(u"\\/");
    if (cut == std::u16string::npos) return std::nullopt;
    // Cuts the separator off as well: a location ending in "\pkg\a.inf" becomes a folder ending in
    // "\pkg".
    folder.resize(cut);
    return folder;
}

// Translates the outcome of the named mutex into the viewport's own terms. Only the held case
// passes on a hold, which moves to the caller with the lock; the default case leaves the lock's
// initial outcome.
ViewportLock takeViewportMutex() {
    ViewportLock lock;
    host::NamedMutexTake take = host::takeNamedMutex(host::kViewportMutexName, 0);
    switch (take.outcome) {
        case host::NamedMutexOutcome::held:
            lock.outcome = ViewportLock::Outcome::taken;
            lock.hold = std::move(take.hold);
            break;
        case host::NamedMutexOutcome::aclFailed:
            lock.outcome = ViewportLock::Outcome::aclFailed;
            break;
        case host::NamedMutexOutcome::refused:
            lock.outcome = ViewportLock::Outcome::untrusted;
            break;
        default:
            break;  // busy, and a mutex that could not be made or waited for
    }
    return lock;
}

// Has Windows stop and start the device so that its driver reads its settings again. It picks the
// device by the same double check as installedInf and looks at present devices only. One that is
// not found gives failed, like a refused restart.
DeviceRestart restartDevice(std::u16string_view instanceId) {
    DeviceSet set;
    set.handle = SetupDiGetClassDevsW(&GUID_DEVCLASS_DISPLAY, nullptr, nullptr, DIGCF_PRESENT);
    if (set.handle == INVALID_HANDLE_VALUE) return DeviceRestart::failed;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (!SetupDiEnumDeviceInfo(set.handle, index, &device)) return DeviceRestart::failed;
        const std::optional<std::u16string> id = instanceIdOf(set.handle, device);
        if (!id || !host::equalsIgnoringAsciiCase(*id, instanceId) || !hasDriverHardware(hardwareIds(set.handle, device))) {
            continue;
        }
        SP_PROPCHANGE_PARAMS change{};
        change.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
        change.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
        change.StateChange = DICS_PROPCHANGE;
        // The change applies to one hardware profile, and profile 0 stands for the current one.
        change.Scope = DICS_FLAG_CONFIGSPECIFIC;
        change.HwProfile = 0;
        if (!SetupDiSetClassInstallParamsW(set.handle, &device, &change.ClassInstallHeader, sizeof(change)) ||
            !SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set.handle, &device)) {
            return DeviceRestart::failed;
        }
        SP_DEVINSTALL_PARAMS_W params{};
        params.cbSize = sizeof(params);
        // By now the property change has been accepted, so a failure here means only that the
        // reboot flags are unknown. It gets a result of its own for that reason, and not failed.
        if (!SetupDiGetDeviceInstallParamsW(set.handle, &device, &params)) return DeviceRestart::statusUnavailable;
        // Windows sets one of these flags when the device could not be restarted in place and the
        // change waits for a restart of the computer.
        return (params.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)) != 0 ? DeviceRestart::needsReboot
                                                                      : DeviceRestart::restarted;
    }
}

}  // namespace

// Fills the table of functions through which the helper reaches Windows. The entries hold no state
// of their own, apart from the driver calls that are loaded once and shared by installDriver and
// bindDriver.
HelperSystem platformHelperSystem() {
    HelperSystem system;
    // The result is ignored: the call fails when the process already has a DPI awareness, and the
    // helper then goes on with that one.
    system.makePerMonitorDpiAware = [] { SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2); };
    system.readMachineValue = readValue;
    system.displayClassDevices = displayClassDevices;
    // Called with 0, 1, 2 and so on until it gives no value. An adapter that is not part of the
    // desktop is still returned, with its state flags but possibly without settings.
    system.displayDevice = [](std::uint32_t index) -> std::optional<DisplayDevice> {
        DISPLAY_DEVICEW device{};
        device.cb = sizeof(device);
        if (!EnumDisplayDevicesW(nullptr, index, &device, 0)) return std::nullopt;
        device.DeviceName[31] = L'\0';
        return DisplayDevice{fromWide(device.DeviceName), device.StateFlags,
                             settingsOf(device.DeviceName, ENUM_CURRENT_SETTINGS)};
    };
    system.displayMode = [](std::u16string_view name, std::uint32_t index) {
        std::u16string holder;
        return settingsOf(wide(name, holder), index);
    };
    system.queryAllPaths = queryAllPaths;
    system.processSessionId = []() -> std::optional<std::uint32_t> {
        DWORD session = 0;
        if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return std::nullopt;
        return session;
    };
    // Windows returns 0xFFFFFFFF while no session is attached to the console, and that number is
    // passed on as it is.
    system.activeConsoleSessionId = [] { return static_cast<std::uint32_t>(WTSGetActiveConsoleSessionId()); };
    system.remoteSession = [] { return GetSystemMetrics(SM_REMOTESESSION) != 0; };
    // True for a folder as well as a file. A path whose attributes cannot be read counts as
    // missing.
    system.fileExists = [](std::u16string_view path) {
        std::u16string holder;
        return GetFileAttributesW(wide(path, holder)) != INVALID_FILE_ATTRIBUTES;
    };
    system.isAdministrator = [] {
        SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
        PSID administrators = nullptr;
        if (!AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                      0, 0, &administrators)) {
            return false;
        }
        BOOL member = FALSE;
        // A null token means the caller's own. The group must be enabled in it, so an
        // administrator running without elevation gets false. The result of the call is kept apart
        // from the membership, and both must be true.
        const bool checked = CheckTokenMembership(nullptr, administrators, &member) != FALSE;
        FreeSid(administrators);
        return checked && member != FALSE;
    };
    system.defaultInputDesktop = [] {
        // Opening fails when the desktop now receiving input is closed to this process, as the
        // secure desktop is for ordinary programs. That counts as not being the default desktop.
        HDESK desktop = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
        if (!desktop) return false;
        wchar_t name[64] = {};
        const bool read = GetUserObjectInformationW(desktop, UOI_NAME, name, sizeof(name), nullptr) != FALSE;
        CloseDesktop(desktop);
        name[63] = L'\0';
        return read && _wcsicmp(name, L"Default") == 0;
    };
    system.savedMode = savedMode;
    system.changeDisplaySettings = changeDisplaySettings;
    system.writeMachineString = writeMachineString;
    system.deleteMachineValue = deleteMachineValue;
    // Deletes the key with its values and subkeys, where deleteMachineValue takes away a single
    // value. A missing key gives false.
    system.deleteMachineTree = [](std::u16string_view key) {
        std::u16string holder;
        return RegDeleteTreeW(HKEY_LOCAL_MACHINE, wide(key, holder)) == ERROR_SUCCESS;
    };
    system.removeDevice = removeDevice;
    system.openDisplayDevice = openDisplayDevice;
    system.presentMonitors = presentMonitors;
    // Goes one step up the device tree, for example from a monitor of presentMonitors to the
    // adapter it hangs on. The root, which has no parent, gives no value.
    system.parentNode = [](std::uint32_t node) -> std::optional<std::uint32_t> {
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) return std::nullopt;
        return parent;
    };
    system.setFriendlyName = setFriendlyName;
    // Installs the driver package for matching devices, whereas bindDriver installs for one device
    // it holds. No value also covers a newdev.dll without the call.
    system.installDriver = [](std::u16string_view infPath) -> std::optional<bool> {
        const DriverCalls& calls = DriverCalls::get();
        std::u16string holder;
        BOOL reboot = FALSE;
        if (!calls.installDriver || !calls.installDriver(nullptr, wide(infPath, holder), 0, &reboot)) return std::nullopt;
        return reboot != FALSE;
    };
    system.newDisplayDevice = []() -> std::unique_ptr<NewDisplayDevice> {
        // The list is made for the display class, the same class that create gives to its device.
        // On success the new object owns the handle; on failure the caller gets null.
        HDEVINFO handle = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_DISPLAY, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return nullptr;
        return std::make_unique<Win32NewDisplayDevice>(handle);
    };
    system.sleep = [](std::uint32_t milliseconds) { Sleep(milliseconds); };
    system.warpFeatureLevel = []() -> std::optional<std::uint32_t> {
        ID3D11Device* device = nullptr;
        D3D_FEATURE_LEVEL level{};
        // Checks that the software renderer works by creating a device on it. The device is
        // released at once and only the level is returned as its number: feature level 11_0 is
        // 0xb000, or 45056.
        if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                                     D3D11_SDK_VERSION, &device, &level, nullptr))) {
            return std::nullopt;
        }
        if (device) device->Release();
        return static_cast<std::uint32_t>(level);
    };
    system.queryConfig = queryConfig;
    system.sourceName = configSourceName;
    system.setDisplayConfig = setConfig;
    system.installedInf = installedInf;
    system.driverStoreFolder = driverStoreFolder;
    system.takeViewportMutex = takeViewportMutex;
    system.restartDevice = restartDevice;
    // With no display name and no mode, Windows applies what the registry holds for the displays.
    // Modes stored earlier without being applied take effect together here.
    system.applyRegisteredSettings = [] {
        return static_cast<std::int32_t>(ChangeDisplaySettingsExW(nullptr, nullptr, nullptr, 0, nullptr));
    };
    return system;
}

}  // namespace display_helper
