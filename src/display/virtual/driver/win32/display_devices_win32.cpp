// The Display-class device nodes through SetupAPI and CfgMgr32, and the host's record of native
// nodes under HKLM\SOFTWARE\Zorvane\Host\NativeDisplayNodes (64-bit view).
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include "display/virtual/driver/device_inventory.h"

namespace host {
namespace {

constexpr GUID kDisplayClass = {0x4d36e968, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr const wchar_t* kNodesKey = L"SOFTWARE\\Zorvane\\Host\\NativeDisplayNodes";
constexpr DWORD kNodeLimit = 255;

const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
std::u16string fromWide(const wchar_t* text, std::size_t length) {
    return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

class DeviceList {
public:
    explicit DeviceList(HDEVINFO set) : set_(set) {}
    ~DeviceList() {
        if (set_ != INVALID_HANDLE_VALUE) ::SetupDiDestroyDeviceInfoList(set_);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    HDEVINFO get() const { return set_; }

private:
    HDEVINFO set_;
};

// The property's raw value when it has the expected type, an even size of 2 to 8192 bytes and a
// closing zero, read the same twice.
std::optional<std::vector<wchar_t>> readProperty(HDEVINFO set, SP_DEVINFO_DATA& info, DWORD property, DWORD expected) {
    DWORD type = 0;
    DWORD size = 0;
    if (::SetupDiGetDeviceRegistryPropertyW(set, &info, property, &type, nullptr, 0, &size) ||
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER || type != expected || size < 2 || size > 8192 || size % 2 != 0)
        return std::nullopt;
    std::vector<wchar_t> value(size / 2);
    DWORD again = 0;
    DWORD typeAgain = 0;
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &info, property, &typeAgain, reinterpret_cast<BYTE*>(value.data()), size,
                                             &again) ||
        typeAgain != expected || again != size || value.back() != L'\0')
        return std::nullopt;
    return value;
}

std::optional<NativeConsoleAdapterIdentity> readNode(HDEVINFO set, SP_DEVINFO_DATA& info) {
    wchar_t id[201] = {};
    DWORD length = 0;
    if (!::SetupDiGetDeviceInstanceIdW(set, &info, id, 201, &length) || length < 2 || length > 201) return std::nullopt;
    NativeConsoleAdapterIdentity node;
    node.instanceId = fromWide(id, length - 1);
    node.classGuid = kDisplayClassGuid;
    if (const auto enumerator = readProperty(set, info, SPDRP_ENUMERATOR_NAME, REG_SZ))
        node.enumerator = fromWide(enumerator->data(), wcslen(enumerator->data()));
    if (const auto ids = readProperty(set, info, SPDRP_HARDWAREID, REG_MULTI_SZ)) {
        const wchar_t* at = ids->data();
        const wchar_t* end = ids->data() + ids->size();
        while (at < end && *at != L'\0' && node.hardwareIds.size() < 16) {
            const std::size_t n = wcsnlen(at, static_cast<std::size_t>(end - at));
            node.hardwareIds.push_back(fromWide(at, n));
            at += n + 1;
        }
    }
    DEVINST devinst = 0;
    node.present = ::CM_Locate_DevNodeW(&devinst, id, CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS;
    ULONG status = 0;
    ULONG problem = 0;
    node.started = node.present && ::CM_Get_DevNode_Status(&status, &problem, devinst, 0) == CR_SUCCESS &&
                   (status & DN_STARTED) != 0 && problem == 0;
    return node;
}

std::optional<std::vector<NativeConsoleAdapterIdentity>> displayNodes() {
    const DeviceList list(::SetupDiGetClassDevsW(&kDisplayClass, nullptr, nullptr, 0));
    if (list.get() == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<NativeConsoleAdapterIdentity> nodes;
    for (DWORD index = 0;; ++index) {
        if (index == kNodeLimit) return std::nullopt;  // more nodes than the inventory reads
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof(info);
        if (!::SetupDiEnumDeviceInfo(list.get(), index, &info)) {
            if (::GetLastError() == ERROR_NO_MORE_ITEMS) return nodes;
            return std::nullopt;
        }
        std::optional<NativeConsoleAdapterIdentity> node = readNode(list.get(), info);
        if (!node) return std::nullopt;
        nodes.push_back(std::move(*node));
    }
}

std::vector<std::u16string> recordedNodes() {
    std::vector<std::u16string> ids;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kNodesKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return ids;
    for (DWORD index = 0; index < 64; ++index) {
        wchar_t name[64] = {};
        DWORD nameLength = 64;
        DWORD type = 0;
        DWORD data = 0;
        DWORD size = sizeof(data);
        const LONG result = ::RegEnumValueW(key, index, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
        if (result != ERROR_SUCCESS) break;
        const std::u16string id = fromWide(name, nameLength);
        if (type == REG_DWORD && size == sizeof(data) && data == 1 && isNativeNodeId(id)) ids.push_back(id);
    }
    ::RegCloseKey(key);
    return ids;
}

// The node opened by instance id in a list of its own; the list is invalid when it could not be
// made, and `opened` tells whether the node was found.
struct OpenedNode {
    DeviceList list{::SetupDiCreateDeviceInfoList(&kDisplayClass, nullptr)};
    SP_DEVINFO_DATA info{};
    DWORD error = 0;
    bool opened = false;

    explicit OpenedNode(const std::u16string& id) {
        info.cbSize = sizeof(info);
        if (list.get() == INVALID_HANDLE_VALUE) {
            error = ::GetLastError();
            return;
        }
        opened = ::SetupDiOpenDeviceInfoW(list.get(), wide(id), nullptr, 0, &info) != FALSE;
        if (!opened) error = ::GetLastError();
    }
};

std::optional<NativeConsoleAdapterIdentity> openNode(const std::u16string& id, DisplayAdapterCleanup& why) {
    OpenedNode node(id);
    why = DisplayAdapterCleanup::failed;
    if (node.list.get() == INVALID_HANDLE_VALUE) return std::nullopt;
    if (!node.opened) {
        if (node.error == ERROR_NO_SUCH_DEVINST) why = DisplayAdapterCleanup::removed;
        return std::nullopt;
    }
    std::optional<NativeConsoleAdapterIdentity> read = readNode(node.list.get(), node.info);
    if (!read) why = DisplayAdapterCleanup::refused;
    return read;
}

DisplayAdapterCleanup removeNode(const std::u16string& id) {
    OpenedNode node(id);
    if (node.list.get() == INVALID_HANDLE_VALUE) return DisplayAdapterCleanup::failed;
    if (!node.opened) return node.error == ERROR_NO_SUCH_DEVINST ? DisplayAdapterCleanup::removed : DisplayAdapterCleanup::failed;
    if (!::SetupDiCallClassInstaller(DIF_REMOVE, node.list.get(), &node.info)) return DisplayAdapterCleanup::failed;
    DEVINST devinst = 0;
    std::u16string name = id;
    return ::CM_Locate_DevNodeW(&devinst, const_cast<wchar_t*>(wide(name)), CM_LOCATE_DEVNODE_PHANTOM) == CR_NO_SUCH_DEVNODE
               ? DisplayAdapterCleanup::removed
               : DisplayAdapterCleanup::pendingRestart;
}

std::optional<std::u16string> registryText(const wchar_t* key, const wchar_t* name) {
    wchar_t value[1024] = {};
    DWORD size = sizeof(value);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    return fromWide(value, wcsnlen(value, 1024));
}

void deleteValue(const wchar_t* key, const wchar_t* name) {
    HKEY handle = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &handle) != ERROR_SUCCESS) return;
    ::RegDeleteValueW(handle, name);
    ::RegCloseKey(handle);
}

void clearLegacyPackage() {
    const wchar_t* display = L"SOFTWARE\\Zorvane\\Display";
    const wchar_t* vendor = L"SOFTWARE\\Hollowquill\\VirtualDisplayDriver";
    const std::optional<std::u16string> package = registryText(display, L"PackagePath");
    const std::optional<std::u16string> vendorPath = registryText(vendor, L"VDDPATH");
    if (package && vendorPath && ::CompareStringOrdinal(wide(*package), -1, wide(*vendorPath), -1, TRUE) == CSTR_EQUAL)
        deleteValue(vendor, L"VDDPATH");
    deleteValue(display, L"PackagePath");
    deleteValue(display, L"DeviceInstance");
}

}  // namespace

DisplayDeviceAccess platformDisplayDeviceAccess() {
    DisplayDeviceAccess a;
    a.inventory = displayNodes;
    a.readRecorded = recordedNodes;
    a.record = [](const std::u16string& id) {
        if (!isNativeNodeId(id)) return;
        HKEY key = nullptr;
        if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kNodesKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                              nullptr) != ERROR_SUCCESS)
            return;
        const DWORD one = 1;
        ::RegSetValueExW(key, wide(id), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one));
        ::RegCloseKey(key);
    };
    a.forget = [](const std::u16string& id) {
        if (!isNativeNodeId(id)) return;
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kNodesKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return;
        ::RegDeleteValueW(key, wide(id));
        ::RegCloseKey(key);
    };
    a.helperDeviceInstance = []() -> std::u16string {
        wchar_t value[128] = {};
        DWORD size = sizeof(value);
        if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zorvane\\Display", L"DeviceInstance",
                           RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size) != ERROR_SUCCESS)
            return {};
        return fromWide(value, wcsnlen(value, 128));
    };
    a.openNode = openNode;
    a.removeNode = removeNode;
    a.clearLegacyPackageKeys = clearLegacyPackage;
    return a;
}

}  // namespace host
