// ZorvaneDisplay's Windows calls: HKLM in the native view, SetupAPI and the configuration
// manager for the display-class devices, GDI for the desktop and QueryDisplayConfig with
// DisplayConfigGetDeviceInfo for the adapter's sources.
#include <windows.h>

#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>
#include <wtsapi32.h>

#include <memory>
#include <vector>

#include "display-helper/helper_system.h"

namespace display_helper {
namespace {

const wchar_t* wide(std::u16string_view text, std::u16string& holder) {
    holder.assign(text);
    return reinterpret_cast<const wchar_t*>(holder.c_str());
}
std::u16string fromWide(const wchar_t* text) { return std::u16string(reinterpret_cast<const char16_t*>(text)); }

struct DeviceSet {
    HDEVINFO handle = INVALID_HANDLE_VALUE;
    ~DeviceSet() {
        if (handle != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(handle);
    }
};

MachineValue readValue(std::u16string_view key, std::u16string_view name) {
    std::u16string keyText, nameText;
    std::vector<wchar_t> buffer(4096, L'\0');
    DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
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
    while (at < count) {
        std::size_t end = at;
        while (end < count && units[end] != u'\0') ++end;
        if (end == at) break;
        ids.emplace_back(units + at, end - at);
        at = end + 1;
    }
    return ids;
}

std::optional<std::u16string> instanceIdOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
    std::vector<wchar_t> buffer(4096, L'\0');
    if (!SetupDiGetDeviceInstanceIdW(set, &device, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr)) {
        return std::nullopt;
    }
    buffer.back() = L'\0';
    return fromWide(buffer.data());
}

std::optional<std::u16string> textProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    std::vector<BYTE> buffer(1024, 0);
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, buffer.data(),
                                           static_cast<DWORD>(buffer.size()), nullptr) ||
        type != REG_SZ) {
        return std::nullopt;
    }
    buffer[buffer.size() - 1] = 0;
    buffer[buffer.size() - 2] = 0;
    return fromWide(reinterpret_cast<const wchar_t*>(buffer.data()));
}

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
            list.stopError = GetLastError();
            break;
        }
        DeviceNode node;
        node.hardwareIds = hardwareIds(set.handle, device);
        node.instanceId = instanceIdOf(set.handle, device);
        ULONG status = 0, problem = 0;
        node.statusQueryResult = CM_Get_DevNode_Status(&status, &problem, device.DevInst, 0);
        node.statusFlags = status;
        node.problemNumber = problem;
        node.friendlyName = textProperty(set.handle, device, SPDRP_FRIENDLYNAME)
                                .value_or(textProperty(set.handle, device, SPDRP_DEVICEDESC).value_or(u""));
        list.devices.push_back(std::move(node));
        // An instance id that cannot be read ends the collection anyway.
        if (!list.devices.back().instanceId) break;
    }
    return list;
}

std::optional<DisplaySettings> settingsOf(const wchar_t* name, DWORD index) {
    DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    if (!EnumDisplaySettingsExW(name, index, &mode, 0)) return std::nullopt;
    return DisplaySettings{mode.dmPosition.x,  mode.dmPosition.y,   mode.dmPelsWidth,
                           mode.dmPelsHeight, mode.dmBitsPerPel, mode.dmDisplayFrequency};
}

std::u16string interfaceInstanceId(const wchar_t* path) {
    DeviceSet set;
    set.handle = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set.handle == INVALID_HANDLE_VALUE) return {};
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    if (!SetupDiOpenDeviceInterfaceW(set.handle, path, 0, &data)) return {};
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (SetupDiGetDeviceInterfaceDetailW(set.handle, &data, nullptr, 0, nullptr, &device) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return {};
    }
    return instanceIdOf(set.handle, device).value_or(u"");
}

PathQuery queryAllPaths(bool virtualModeAware) {
    const UINT32 flags = QDC_ALL_PATHS | (virtualModeAware ? QDC_VIRTUAL_MODE_AWARE : 0);
    PathQuery result;
    UINT32 pathCount = 0, modeCount = 0;
    LONG status = GetDisplayConfigBufferSizes(flags, &pathCount, &modeCount);
    if (status != ERROR_SUCCESS) {
        result.status = status;
        return result;
    }
    if (pathCount > 4096 || modeCount > 8192) {
        result.status = ERROR_INSUFFICIENT_BUFFER;
        return result;
    }
    std::vector<DISPLAYCONFIG_PATH_INFO> paths(pathCount);
    std::vector<DISPLAYCONFIG_MODE_INFO> modes(modeCount);
    status = QueryDisplayConfig(flags, &pathCount, paths.data(), &modeCount, modes.data(), nullptr);
    result.status = status;
    if (status != ERROR_SUCCESS) return result;
    paths.resize(pathCount);
    for (const DISPLAYCONFIG_PATH_INFO& path : paths) {
        DisplayPath entry;
        entry.targetAvailable = path.targetInfo.targetAvailable != FALSE;
        DISPLAYCONFIG_ADAPTER_NAME adapter{};
        adapter.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_ADAPTER_NAME;
        adapter.header.size = sizeof(adapter);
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

}  // namespace

HelperSystem platformHelperSystem() {
    HelperSystem system;
    system.makePerMonitorDpiAware = [] { SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2); };
    system.readMachineValue = readValue;
    system.displayClassDevices = displayClassDevices;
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
    system.activeConsoleSessionId = [] { return static_cast<std::uint32_t>(WTSGetActiveConsoleSessionId()); };
    system.remoteSession = [] { return GetSystemMetrics(SM_REMOTESESSION) != 0; };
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
        const bool checked = CheckTokenMembership(nullptr, administrators, &member) != FALSE;
        FreeSid(administrators);
        return checked && member != FALSE;
    };
    return system;
}

}  // namespace display_helper
