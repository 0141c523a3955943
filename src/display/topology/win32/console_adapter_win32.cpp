// An adapter's device identity on Windows: the adapter name request gives its interface path,
// SetupAPI opens that interface among the present display adapters and reads the device's
// instance id, enumerator and hardware ids, and the configuration manager its state. Every size
// a call reports is bounded before a buffer is made.
#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include <cstring>
#include <vector>

#include "display/topology/console_profile/console_identity.h"

namespace host {
namespace {

// {5B45201D-F2F2-4F3B-85BB-30FF1F953599}, GUID_DEVINTERFACE_DISPLAY_ADAPTER.
constexpr GUID kAdapterInterface{0x5b45201du, 0xf2f2u, 0x4f3bu, {0x85, 0xbb, 0x30, 0xff, 0x1f, 0x95, 0x35, 0x99}};

struct DeviceSet {
    HDEVINFO set;
    ~DeviceSet() {
        if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
    }
};

NativeGuid guidOf(const GUID& g) {
    NativeGuid out;
    out.data1 = g.Data1;
    out.data2 = g.Data2;
    out.data3 = g.Data3;
    std::memcpy(out.data4.data(), g.Data4, 8);
    return out;
}

// A registry property of the expected type, asked for its size first; nothing unless it ends
// with a zero unit.
std::optional<std::vector<char16_t>> deviceProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property,
                                                   DWORD expectedType) {
    DWORD type = 0;
    DWORD size = 0;
    if (SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &size) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || type != expectedType || size < 2 || size > 8192 || size % 2 != 0)
        return std::nullopt;
    std::vector<char16_t> units(size / 2, 0);
    DWORD again = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(units.data()), size,
                                           &again) ||
        type != expectedType || again != size || units.back() != 0)
        return std::nullopt;
    return units;
}

}  // namespace

std::optional<NativeConsoleAdapterIdentity> queryNativeConsoleAdapterIdentity(DisplayConfigLuid luid) {
    try {
        DISPLAYCONFIG_ADAPTER_NAME name{};
        static_assert(sizeof(name) == 276);
        name.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_ADAPTER_NAME;
        name.header.size = sizeof(name);
        name.header.adapterId.LowPart = luid.LowPart;
        name.header.adapterId.HighPart = luid.HighPart;
        name.header.id = 0;
        if (DisplayConfigGetDeviceInfo(&name.header) != ERROR_SUCCESS) return std::nullopt;
        const std::size_t pathLength = wcsnlen(name.adapterDevicePath, 128);
        if (pathLength == 128) return std::nullopt;
        const std::u16string raw(reinterpret_cast<const char16_t*>(name.adapterDevicePath), pathLength);
        const auto adapterPath = normalizeDevicePath(raw, 127);
        if (!adapterPath) return std::nullopt;

        DeviceSet devices{SetupDiGetClassDevsW(&kAdapterInterface, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT)};
        if (devices.set == INVALID_HANDLE_VALUE) return std::nullopt;
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof(iface);
        if (!SetupDiOpenDeviceInterfaceW(devices.set, name.adapterDevicePath, DIOD_INHERIT_CLASSDRVS, &iface) ||
            (iface.Flags & SPINT_ACTIVE) == 0 || iface.InterfaceClassGuid != kAdapterInterface)
            return std::nullopt;
        DWORD detailSize = 0;
        if (SetupDiGetDeviceInterfaceDetailW(devices.set, &iface, nullptr, 0, &detailSize, nullptr) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER || detailSize < 8 || detailSize > 4096)
            return std::nullopt;
        std::vector<std::uint8_t> buffer(detailSize, 0);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (!SetupDiGetDeviceInterfaceDetailW(devices.set, &iface, detail, detailSize, nullptr, &device) ||
            device.ClassGuid != GUID{0x4d36e968u, 0xe325u, 0x11ceu, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}})
            return std::nullopt;
        const std::size_t detailUnits = (detailSize - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / 2;
        const std::size_t detailLength = wcsnlen(detail->DevicePath, detailUnits);
        if (detailLength == detailUnits) return std::nullopt;
        const auto detailPath =
            normalizeDevicePath(std::u16string(reinterpret_cast<const char16_t*>(detail->DevicePath), detailLength), 127);
        if (!detailPath || *detailPath != *adapterPath) return std::nullopt;

        wchar_t instance[201] = {};
        DWORD required = 0;
        if (!SetupDiGetDeviceInstanceIdW(devices.set, &device, instance, 201, &required) || required < 2 ||
            required > 201 || instance[required - 1] != 0)
            return std::nullopt;

        const auto enumerator = deviceProperty(devices.set, device, SPDRP_ENUMERATOR_NAME, REG_SZ);
        if (!enumerator) return std::nullopt;
        const std::u16string enumeratorText(enumerator->data());
        if (enumeratorText.size() + 1 != enumerator->size()) return std::nullopt;

        const auto ids = deviceProperty(devices.set, device, SPDRP_HARDWAREID, REG_MULTI_SZ);
        if (!ids || ids->size() < 2) return std::nullopt;
        std::vector<std::u16string> hardwareIds;
        std::size_t at = 0;
        for (;;) {
            std::size_t end = at;
            while (end < ids->size() && (*ids)[end] != 0) ++end;
            if (end == ids->size()) return std::nullopt;
            if (end == at) break;
            if (hardwareIds.size() == 16) return std::nullopt;
            hardwareIds.emplace_back(ids->data() + at, end - at);
            at = end + 1;
        }
        if (at + 1 != ids->size()) return std::nullopt;

        ULONG status = 0;
        ULONG problem = 0;
        if (CM_Get_DevNode_Status(&status, &problem, device.DevInst, 0) != CR_SUCCESS) return std::nullopt;

        NativeConsoleAdapterIdentity identity;
        identity.adapterLuid = luid;
        identity.interfacePath = *adapterPath;
        identity.instanceId.assign(reinterpret_cast<const char16_t*>(instance), required - 1);
        identity.enumerator = enumeratorText;
        identity.hardwareIds = std::move(hardwareIds);
        identity.classGuid = guidOf(device.ClassGuid);
        identity.present = true;
        identity.started = (status & DN_STARTED) != 0 && problem == 0;
        return canonicalAdapterIdentity(identity);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace host
