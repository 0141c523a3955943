// An adapter's device node through SetupAPI (interface path to instance id) and CfgMgr32 (status,
// hardware ids, enumerator, setup class).
#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include <cwctype>

#include "display/topology/console_profile/adapter_identity.h"

namespace host {
namespace {

std::optional<std::u16string> instanceIdOf(const std::u16string& interfacePath) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<std::u16string> out;
    SP_DEVICE_INTERFACE_DATA face{};
    face.cbSize = sizeof(face);
    std::wstring path(interfacePath.begin(), interfacePath.end());
    if (SetupDiOpenDeviceInterfaceW(set, path.c_str(), 0, &face)) {
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof(info);
        DWORD required = 0;
        // Asked without a detail buffer, the call still fills the device's data.
        SetupDiGetDeviceInterfaceDetailW(set, &face, nullptr, 0, &required, &info);
        wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
        if (info.DevInst != 0 && SetupDiGetDeviceInstanceIdW(set, &info, id, MAX_DEVICE_ID_LEN + 1, &required))
            out = std::u16string(reinterpret_cast<const char16_t*>(id));
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

std::optional<std::vector<wchar_t>> property(DEVINST node, ULONG which) {
    ULONG type = 0, bytes = 0;
    if (CM_Get_DevNode_Registry_PropertyW(node, which, &type, nullptr, &bytes, 0) != CR_BUFFER_SMALL || bytes == 0 ||
        bytes > 4096)
        return std::nullopt;
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 2, 0);
    if (CM_Get_DevNode_Registry_PropertyW(node, which, &type, buffer.data(), &bytes, 0) != CR_SUCCESS)
        return std::nullopt;
    return buffer;
}

std::u16string textOf(const wchar_t* text) { return std::u16string(reinterpret_cast<const char16_t*>(text)); }

}  // namespace

bool platformRemoteSession() { return GetSystemMetrics(SM_REMOTESESSION) != 0; }

AdapterIdentityAccess platformAdapterIdentityAccess() {
    AdapterIdentityAccess access;
    access.interfacePath = platformAdapterInterfacePath();
    access.deviceNode = [](const std::u16string& interfacePath) -> std::optional<AdapterDeviceNode> {
        const std::optional<std::u16string> id = instanceIdOf(interfacePath);
        if (!id) return std::nullopt;
        AdapterDeviceNode out;
        out.instanceId = *id;
        std::wstring wide(id->begin(), id->end());
        DEVINST node = 0;
        if (CM_Locate_DevNodeW(&node, wide.data(), CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) return out;
        out.present = true;
        ULONG status = 0, problem = 0;
        out.started = CM_Get_DevNode_Status(&status, &problem, node, 0) == CR_SUCCESS && (status & DN_STARTED) != 0;
        if (const auto ids = property(node, CM_DRP_HARDWAREID))
            for (const wchar_t* p = ids->data(); *p != 0; p += wcslen(p) + 1) out.hardwareIds.push_back(textOf(p));
        if (const auto enumerator = property(node, CM_DRP_ENUMERATOR_NAME)) out.enumerator = textOf(enumerator->data());
        if (const auto guid = property(node, CM_DRP_CLASSGUID)) {
            std::wstring text(guid->data());
            for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
            if (text == L"{4d36e968-e325-11ce-bfc1-08002be10318}") out.classGuid = kDisplayClassGuid;
        }
        return out;
    };
    return access;
}

}  // namespace host
