// The native display device with SetupAPI and CfgMgr32: nodes listed across all classes so
// that nodes which are not present are seen too, ownership from the class and the one
// hardware id, installation by DiInstallDevice (newdev.dll, loaded when needed) on a node made
// with the driver's INF as its only driver source.
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <vector>

#include "foundation/text/text.h"
#include "setup/engine/native_display_package.h"
#include "setup/engine/payload_files.h"

namespace host::setup::pnp {
namespace {

namespace fs = std::filesystem;

// {4D36E968-E325-11CE-BFC1-08002BE10318}
constexpr GUID kDisplayClass = {0x4d36e968, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

using InstallDeviceCall = BOOL(WINAPI*)(HWND, HDEVINFO, PSP_DEVINFO_DATA, PSP_DRVINFO_DATA_W, DWORD, PBOOL);

class DeviceList {
public:
    explicit DeviceList(HDEVINFO set) : set_(set) {}
    ~DeviceList() {
        if (set_ != INVALID_HANDLE_VALUE) ::SetupDiDestroyDeviceInfoList(set_);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    HDEVINFO get() const { return set_; }
    explicit operator bool() const { return set_ != INVALID_HANDLE_VALUE; }

private:
    HDEVINFO set_;
};

const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

std::optional<std::u16string> readDeviceTextProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property,
                                                     DWORD expectedType) {
    std::vector<BYTE> buffer(4096, 0);
    DWORD type = 0;
    DWORD size = 0;
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, buffer.data(),
                                             static_cast<DWORD>(buffer.size()), &size))
        return std::nullopt;
    if (type != expectedType || size < 2 || size > 4096 || (size % 2) != 0 || buffer[size - 1] != 0 || buffer[size - 2] != 0)
        return std::nullopt;
    return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), size / 2);
}

bool isOwnedDisplayNode(HDEVINFO set, const std::u16string& instanceId, SP_DEVINFO_DATA& device) {
    device = SP_DEVINFO_DATA{};
    device.cbSize = sizeof(device);
    if (!::SetupDiOpenDeviceInfoW(set, wide(instanceId), nullptr, 0, &device)) return false;
    if (!::IsEqualGUID(device.ClassGuid, kDisplayClass)) return false;
    const std::optional<std::u16string> ids = readDeviceTextProperty(set, device, SPDRP_HARDWAREID, REG_MULTI_SZ);
    return ids && isOwnedHardwareIdList(*ids);
}

DeviceStatus presentStatus(const std::u16string& instanceId) {
    DeviceStatus status;
    DEVINST node = 0;
    ULONG bits = 0;
    ULONG problem = 0;
    if (::CM_Locate_DevNodeW(&node, const_cast<wchar_t*>(wide(instanceId)), CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS ||
        ::CM_Get_DevNode_Status(&bits, &problem, node, 0) != CR_SUCCESS)
        return status;
    status.status = bits;
    status.problem = problem;
    return status;
}

std::optional<std::u16string> instanceIdOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
    std::vector<wchar_t> buffer(512);
    if (!::SetupDiGetDeviceInstanceIdW(set, &device, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr))
        return std::nullopt;
    return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()));
}

bool sameId(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() && ordinalUpperCase(a) == ordinalUpperCase(b);
}

class SetupApi final : public Backend {
public:
    DeviceStatus status(const std::u16string& instanceId) override {
        if (!isDeviceInstanceId(instanceId)) return {};
        return presentStatus(instanceId);
    }

    DeviceInspection inspect(const std::u16string& instanceId) override {
        DeviceInspection inspection;
        if (!isDeviceInstanceId(instanceId)) return inspection;
        DeviceList all(::SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES));
        if (!all) return inspection;
        for (DWORD index = 0; index < 8192; ++index) {
            SP_DEVINFO_DATA device{};
            device.cbSize = sizeof(device);
            if (!::SetupDiEnumDeviceInfo(all.get(), index, &device)) {
                if (::GetLastError() == ERROR_NO_MORE_ITEMS) inspection.state = "absent";
                return inspection;
            }
            const std::optional<std::u16string> id = instanceIdOf(all.get(), device);
            if (!id) return inspection;
            if (!sameId(*id, instanceId)) continue;
            SP_DEVINFO_DATA owned{};
            if (::IsEqualGUID(device.ClassGuid, kDisplayClass) && isOwnedDisplayNode(all.get(), instanceId, owned)) {
                inspection.state = "present";
                const DeviceStatus status = presentStatus(instanceId);
                inspection.status = status.status;
                inspection.problem = status.problem;
            } else {
                inspection.state = "foreign";
            }
            return inspection;
        }
        return inspection;
    }

    std::string install(const fs::path& inf, std::u16string& instanceId, bool& rebootRequired) override {
        instanceId.clear();
        rebootRequired = false;
        const std::wstring& infPath = inf.native();
        if (infPath.empty() || infPath.size() >= MAX_PATH) return "pnp_inf_invalid";
        GUID infClass{};
        wchar_t className[128] = {};
        if (!::SetupDiGetINFClassW(infPath.c_str(), &infClass, className, 128, nullptr) ||
            !::IsEqualGUID(infClass, kDisplayClass))
            return "pnp_inf_invalid";
        DeviceList set(::SetupDiCreateDeviceInfoList(&kDisplayClass, nullptr));
        if (!set) return "pnp_unavailable";
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        std::u16string hardwareIds(kDriverHardwareId);
        hardwareIds.append(2, u'\0');
        const std::u16string name(kNativeDisplayName);
        SP_DEVINSTALL_PARAMS_W params{};
        params.cbSize = sizeof(params);
        if (!::SetupDiCreateDeviceInfoW(set.get(), L"Display", &kDisplayClass, wide(name), nullptr, DICD_GENERATE_ID,
                                        &device) ||
            !::SetupDiSetDeviceRegistryPropertyW(set.get(), &device, SPDRP_HARDWAREID,
                                                 reinterpret_cast<const BYTE*>(hardwareIds.data()),
                                                 static_cast<DWORD>(hardwareIds.size() * 2)) ||
            !::SetupDiSetDeviceRegistryPropertyW(set.get(), &device, SPDRP_FRIENDLYNAME,
                                                 reinterpret_cast<const BYTE*>(name.c_str()),
                                                 static_cast<DWORD>((name.size() + 1) * 2)) ||
            !::SetupDiGetDeviceInstallParamsW(set.get(), &device, &params))
            return "pnp_create_failed";
        params.Flags |= DI_ENUMSINGLEINF;
        ::wcsncpy(params.DriverPath, infPath.c_str(), MAX_PATH - 1);
        if (!::SetupDiSetDeviceInstallParamsW(set.get(), &device, &params)) return "pnp_create_failed";
        SP_DRVINFO_DATA_W driver{};
        driver.cbSize = sizeof(driver);
        if (!::SetupDiBuildDriverInfoList(set.get(), &device, SPDIT_COMPATDRIVER) ||
            !::SetupDiEnumDriverInfoW(set.get(), &device, SPDIT_COMPATDRIVER, 0, &driver))
            return "pnp_driver_unavailable";
        if (!::SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set.get(), &device)) return "pnp_register_failed";
        if (const std::optional<std::u16string> registered = instanceIdOf(set.get(), device);
            registered && isDeviceInstanceId(*registered)) {
            const DWORD one = 1;
            const std::wstring key = toWideString(kNativeDisplayNodesKey);
            ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), wide(*registered), REG_DWORD, &one, sizeof(one));
        }
        BOOL reboot = FALSE;
        bool installed = false;
        if (HMODULE newdev = ::LoadLibraryExW(L"newdev.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
            const auto call = reinterpret_cast<InstallDeviceCall>(
                reinterpret_cast<void*>(::GetProcAddress(newdev, "DiInstallDevice")));
            installed = call != nullptr && call(nullptr, set.get(), &device, &driver, 0, &reboot);
            ::FreeLibrary(newdev);
        }
        const std::optional<std::u16string> id = installed ? instanceIdOf(set.get(), device) : std::nullopt;
        if (!id) {
            ::SetupDiCallClassInstaller(DIF_REMOVE, set.get(), &device);
            return "pnp_install_failed";
        }
        instanceId = *id;
        rebootRequired = reboot != FALSE;
        return {};
    }

    std::string label(const std::u16string& instanceId) override {
        if (!isDeviceInstanceId(instanceId)) return "pnp_instance_invalid";
        DeviceList set(::SetupDiCreateDeviceInfoList(&kDisplayClass, nullptr));
        if (!set) return "pnp_unavailable";
        SP_DEVINFO_DATA device{};
        if (!isOwnedDisplayNode(set.get(), instanceId, device)) return "pnp_device_unowned";
        const std::u16string name(kNativeDisplayName);
        if (!::SetupDiSetDeviceRegistryPropertyW(set.get(), &device, SPDRP_FRIENDLYNAME,
                                                 reinterpret_cast<const BYTE*>(name.c_str()),
                                                 static_cast<DWORD>((name.size() + 1) * 2)))
            return "pnp_label_failed";
        const std::optional<std::u16string> readBack = readDeviceTextProperty(set.get(), device, SPDRP_FRIENDLYNAME, REG_SZ);
        if (!readBack || *readBack != name + u'\0') return "pnp_label_unverified";
        return {};
    }

    bool remove(const std::u16string& instanceId) override {
        if (!isDeviceInstanceId(instanceId)) return false;
        DeviceList set(::SetupDiCreateDeviceInfoList(&kDisplayClass, nullptr));
        if (!set) return false;
        SP_DEVINFO_DATA device{};
        if (!isOwnedDisplayNode(set.get(), instanceId, device)) return false;
        return ::SetupDiCallClassInstaller(DIF_REMOVE, set.get(), &device) != 0;
    }

private:
    static std::wstring toWideString(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }
};

}  // namespace

Backend& machineBackend() {
    static SetupApi backend;
    return backend;
}

}  // namespace host::setup::pnp
