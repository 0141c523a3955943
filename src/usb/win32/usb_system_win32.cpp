// The USB driver, controller and protection calls on Windows: SetupAPI, CfgMgr32 and newdev for
// the device nodes and the installation, WinTrust and CryptCATAdmin for the package, the
// registry's 64-bit view, the controller's interface with DeviceIoControl, and a restricted
// token for the protection proof.
#include <windows.h>
#include <wincrypt.h>
#include <objbase.h>
#include <cfgmgr32.h>
#include <sddl.h>
#include <setupapi.h>
#include <wintrust.h>
#include <softpub.h>
#include <mscat.h>

#include <cstring>
#include <memory>
#include <vector>

#include "foundation/text/text.h"
#include "usb/usb_driver.h"
#include "usb/usb_system.h"

extern "C" WINBOOL WINAPI SetupGetInfDriverStoreLocationW(PCWSTR fileName, PSP_ALTPLATFORM_INFO alternatePlatformInfo,
                                                          PCWSTR localeName, PWSTR returnBuffer, DWORD returnBufferSize,
                                                          PDWORD requiredSize);

namespace host::usb {
namespace {

const wchar_t* w(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
std::u16string u(const wchar_t* text) { return std::u16string(reinterpret_cast<const char16_t*>(text)); }

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct InfoSet {
    HDEVINFO set = INVALID_HANDLE_VALUE;
    ~InfoSet() {
        if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
    }
};

std::optional<std::vector<std::u16string>> multiString(const std::vector<wchar_t>& buffer) {
    std::vector<std::u16string> out;
    std::size_t at = 0;
    while (at < buffer.size() && buffer[at] != L'\0') {
        const std::size_t start = at;
        while (at < buffer.size() && buffer[at] != L'\0') ++at;
        out.push_back(std::u16string(reinterpret_cast<const char16_t*>(buffer.data() + start), at - start));
        ++at;
    }
    return out;
}

std::optional<std::vector<std::u16string>> hardwareIds(HDEVINFO set, SP_DEVINFO_DATA& data) {
    std::vector<wchar_t> buffer(510, L'\0');
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, &type, reinterpret_cast<BYTE*>(buffer.data()),
                                           1020, nullptr) ||
        type != REG_MULTI_SZ)
        return std::nullopt;
    return multiString(buffer);
}

bool isController(HDEVINFO set, SP_DEVINFO_DATA& data) {
    const auto ids = hardwareIds(set, data);
    return ids && !ids->empty() && equalsIgnoringAsciiCase(ids->front(), kUdeHardwareId);
}

// Opens one node by instance id in a new set.
bool openNode(const std::u16string& id, InfoSet& info, SP_DEVINFO_DATA& data) {
    info.set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (info.set == INVALID_HANDLE_VALUE) return false;
    data = SP_DEVINFO_DATA{};
    data.cbSize = sizeof data;
    return SetupDiOpenDeviceInfoW(info.set, w(id), nullptr, 0, &data) != FALSE;
}

NodeStatus statusOf(const std::u16string& id) {
    DEVINST node = 0;
    if (CM_Locate_DevNodeW(&node, const_cast<wchar_t*>(w(id)), CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) return {};
    ULONG status = 0, problem = 0;
    if (CM_Get_DevNode_Status(&status, &problem, node, 0) != CR_SUCCESS) return {};
    const bool hasProblem = (status & DN_HAS_PROBLEM) != 0;
    return NodeStatus{true, (status & DN_STARTED) != 0, hasProblem ? problem : 0};
}

std::optional<std::vector<std::u16string>> cmList(ULONG size, const std::function<CONFIGRET(wchar_t*, ULONG)>& read) {
    std::vector<wchar_t> buffer(size, L'\0');
    if (read(buffer.data(), size) != CR_SUCCESS) return std::nullopt;
    return multiString(buffer);
}

// Functions mingw-w64's import libraries lack, loaded from their system DLLs by their
// documented shapes.
struct LateBound {
    using InstallDriver = BOOL(WINAPI*)(HWND, LPCWSTR, DWORD, PBOOL);
    using InstallDevice = BOOL(WINAPI*)(HWND, HDEVINFO, PSP_DEVINFO_DATA, PSP_DRVINFO_DATA_W, DWORD, PBOOL);
    using AcquireContext2 = BOOL(WINAPI*)(HCATADMIN*, const GUID*, PCWSTR, PCCERT_STRONG_SIGN_PARA, DWORD);
    using CalcHash2 = BOOL(WINAPI*)(HCATADMIN, HANDLE, DWORD*, BYTE*, DWORD);
    InstallDriver installDriver = nullptr;
    InstallDevice installDevice = nullptr;
    AcquireContext2 acquireContext2 = nullptr;
    CalcHash2 calcHash2 = nullptr;

    static const LateBound& get() {
        static const LateBound bound = [] {
            LateBound b;
            const auto load = [](const wchar_t* dll, const char* name) -> void* {
                HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
                return module ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
            };
            b.installDriver = reinterpret_cast<InstallDriver>(load(L"newdev.dll", "DiInstallDriverW"));
            b.installDevice = reinterpret_cast<InstallDevice>(load(L"newdev.dll", "DiInstallDevice"));
            b.acquireContext2 = reinterpret_cast<AcquireContext2>(load(L"wintrust.dll", "CryptCATAdminAcquireContext2"));
            b.calcHash2 = reinterpret_cast<CalcHash2>(load(L"wintrust.dll", "CryptCATAdminCalcHashFromFileHandle2"));
            return b;
        }();
        return bound;
    }
};

// WinVerifyTrust's generic verify action without UI, revocation checks or network retrieval,
// for a file or a catalog member set in `data` (its union choice and subject).
WINTRUST_DATA trustData(DWORD unionChoice) {
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = unionChoice;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
    return data;
}

LONG verifyTrust(WINTRUST_DATA& data) {
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    return WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
}

void closeTrust(WINTRUST_DATA& data) {
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
}

bool removeController(const std::u16string& id) {
    InfoSet info;
    SP_DEVINFO_DATA data;
    if (!openNode(id, info, data) || !isController(info.set, data)) return false;
    return SetupDiCallClassInstaller(DIF_REMOVE, info.set, &data) != FALSE;
}

HKEY openKey(const std::u16string& key, REGSAM access) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, w(key), 0, access | KEY_WOW64_64KEY, &handle) != ERROR_SUCCESS) return nullptr;
    return handle;
}

}  // namespace

UsbSystemAccess windowsUsbSystemAccess() {
    UsbSystemAccess a;
    a.executableDirectory = [] {
        std::vector<wchar_t> buffer(32768, L'\0');
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        std::u16string path(reinterpret_cast<const char16_t*>(buffer.data()), n);
        const auto slash = path.find_last_of(u'\\');
        return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
    };
    a.fileExists = [](const std::u16string& path) { return GetFileAttributesW(w(path)) != INVALID_FILE_ATTRIBUTES; };
    a.readVerifiableFile = [](const std::u16string& path) -> std::optional<std::vector<std::uint8_t>> {
        Handle file(CreateFileW(w(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (file.get() == INVALID_HANDLE_VALUE) return std::nullopt;
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
        if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
            info.nFileSizeHigh != 0 || info.nFileSizeLow > 8388608)
            return std::nullopt;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> piece(65536);
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(file.get(), piece.data(), static_cast<DWORD>(piece.size()), &got, nullptr)) return std::nullopt;
            if (got == 0) break;
            bytes.insert(bytes.end(), piece.begin(), piece.begin() + got);
            if (bytes.size() > 8388608) return std::nullopt;
        }
        return bytes;
    };
    a.authenticodeSigner = [](const std::u16string& path) -> std::optional<std::u16string> {
        WINTRUST_FILE_INFO file{};
        file.cbStruct = sizeof file;
        file.pcwszFilePath = w(path);
        WINTRUST_DATA data = trustData(WTD_CHOICE_FILE);
        data.pFile = &file;
        const LONG result = verifyTrust(data);
        std::optional<std::u16string> signer;
        if (result == 0) {
            CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
            CRYPT_PROVIDER_SGNR* first = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
            if (first != nullptr && first->csCertChain > 0 && first->pasCertChain[0].pCert != nullptr) {
                wchar_t name[257] = {};
                if (CertGetNameStringW(first->pasCertChain[0].pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 257) > 1)
                    signer = u(name);
            }
        }
        closeTrust(data);
        return signer;
    };
    a.catalogHasMember = [](const std::u16string& catalog, const std::u16string& member) {
        const LateBound& late = LateBound::get();
        HCATADMIN admin = nullptr;
        if (!late.acquireContext2 || !late.calcHash2 || !late.acquireContext2(&admin, nullptr, L"SHA256", nullptr, 0))
            return false;
        bool ok = false;
        Handle file(CreateFileW(w(member), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (file.get() != INVALID_HANDLE_VALUE) {
            BYTE hash[64];
            DWORD size = sizeof hash;
            if (late.calcHash2(admin, file.get(), &size, hash, 0) && size >= 1 && size <= 64) {
                std::u16string tag;
                static constexpr char16_t kHex[] = u"0123456789ABCDEF";
                for (DWORD i = 0; i < size; ++i) {
                    tag.push_back(kHex[hash[i] >> 4]);
                    tag.push_back(kHex[hash[i] & 15]);
                }
                WINTRUST_CATALOG_INFO info{};
                info.cbStruct = sizeof info;
                info.pcwszCatalogFilePath = w(catalog);
                info.pcwszMemberTag = w(tag);
                info.pcwszMemberFilePath = w(member);
                info.hMemberFile = file.get();
                info.pbCalculatedFileHash = hash;
                info.cbCalculatedFileHash = size;
                info.hCatAdmin = admin;
                WINTRUST_DATA data = trustData(WTD_CHOICE_CATALOG);
                data.pCatalog = &info;
                ok = verifyTrust(data) == 0;
                closeTrust(data);
            }
        }
        CryptCATAdminReleaseContext(admin, 0);
        return ok;
    };
    a.osVersion = [] {
        OsVersion v;
        using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        auto get = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                         : nullptr;
        if (get == nullptr) return v;
        OSVERSIONINFOEXW info{};
        info.dwOSVersionInfoSize = sizeof info;  // 284
        if (get(&info) != 0) return v;
        return OsVersion{true, info.dwMajorVersion, info.dwBuildNumber, info.wProductType};
    };
    a.readString = [](const std::u16string& key, const std::u16string& name) -> std::optional<std::u16string> {
        HKEY handle = openKey(key, KEY_QUERY_VALUE);
        if (handle == nullptr) return std::nullopt;
        wchar_t buffer[512] = {};
        DWORD type = 0, size = sizeof buffer - sizeof(wchar_t);
        const LONG result = RegQueryValueExW(handle, w(name), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
        RegCloseKey(handle);
        if (result != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
        buffer[size / sizeof(wchar_t)] = L'\0';
        return u(buffer);
    };
    a.writeString = [](const std::u16string& key, const std::u16string& name, const std::u16string& data) {
        HKEY handle = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, w(key), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &handle, nullptr) != ERROR_SUCCESS)
            return false;
        const LONG result = RegSetValueExW(handle, w(name), 0, REG_SZ, reinterpret_cast<const BYTE*>(w(data)),
                                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(handle);
        return result == ERROR_SUCCESS;
    };
    a.setDwordIfKeyExists = [](const std::u16string& key, const std::u16string& name, std::uint32_t data) {
        HKEY handle = openKey(key, KEY_SET_VALUE);
        if (handle == nullptr) return;
        const DWORD value = data;
        RegSetValueExW(handle, w(name), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(handle);
    };
    a.rootNodes = []() -> std::optional<std::vector<DeviceNode>> {
        InfoSet info;
        info.set = SetupDiGetClassDevsW(nullptr, L"ROOT", nullptr, DIGCF_ALLCLASSES);
        if (info.set == INVALID_HANDLE_VALUE) return std::nullopt;
        std::vector<DeviceNode> out;
        for (DWORD index = 0;; ++index) {
            if (index > 65536) return std::nullopt;
            SP_DEVINFO_DATA data{};
            data.cbSize = sizeof data;
            if (!SetupDiEnumDeviceInfo(info.set, index, &data)) {
                if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
                return std::nullopt;
            }
            wchar_t id[513] = {};
            if (!SetupDiGetDeviceInstanceIdW(info.set, &data, id, 513, nullptr)) return std::nullopt;
            out.push_back(DeviceNode{u(id), hardwareIds(info.set, data)});
        }
        return out;
    };
    a.nodeStatus = statusOf;
    a.deviceStatus = statusOf;
    a.nodeExists = [](const std::u16string& id) {
        DEVINST node = 0;
        return CM_Locate_DevNodeW(&node, const_cast<wchar_t*>(w(id)), CM_LOCATE_DEVNODE_PHANTOM) == CR_SUCCESS;
    };
    a.nodeInfPath = [](const std::u16string& id) -> std::optional<std::u16string> {
        InfoSet info;
        SP_DEVINFO_DATA data;
        if (!openNode(id, info, data)) return std::nullopt;
        HKEY key = SetupDiOpenDevRegKey(info.set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_QUERY_VALUE);
        if (key == INVALID_HANDLE_VALUE) return std::nullopt;
        wchar_t buffer[260] = {};
        DWORD type = 0, size = 518;
        const LONG result = RegQueryValueExW(key, L"InfPath", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
        RegCloseKey(key);
        if (result != ERROR_SUCCESS || type != REG_SZ || buffer[0] == L'\0') return std::nullopt;
        return u(buffer);
    };
    a.driverStoreLocation = [](const std::u16string& inf) -> std::optional<std::u16string> {
        wchar_t buffer[MAX_PATH] = {};
        if (!SetupGetInfDriverStoreLocationW(w(inf), nullptr, nullptr, buffer, MAX_PATH, nullptr)) return std::nullopt;
        return u(buffer);
    };
    a.removeNode = removeController;
    a.setNodeSecurity = [](const std::u16string& id, const std::u16string& sddl) {
        InfoSet info;
        SP_DEVINFO_DATA data;
        if (!openNode(id, info, data) || !isController(info.set, data)) return false;
        return SetupDiSetDeviceRegistryPropertyW(info.set, &data, SPDRP_SECURITY_SDS,
                                                 reinterpret_cast<const BYTE*>(w(sddl)),
                                                 static_cast<DWORD>((sddl.size() + 1) * sizeof(wchar_t))) != FALSE;
    };
    a.presentInterfaces = [](const std::u16string& classGuid) -> std::optional<std::vector<std::u16string>> {
        GUID guid{};
        if (CLSIDFromString(w(classGuid), &guid) != S_OK) return std::nullopt;
        ULONG size = 0;
        if (CM_Get_Device_Interface_List_SizeW(&size, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS ||
            size < 2 || size > 4096)
            return std::nullopt;
        return cmList(size, [&](wchar_t* buffer, ULONG length) {
            return CM_Get_Device_Interface_ListW(&guid, nullptr, buffer, length, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
        });
    };
    a.presentUsbDeviceIds = []() -> std::optional<std::vector<std::u16string>> {
        ULONG size = 0;
        const ULONG flags = CM_GETIDLIST_FILTER_ENUMERATOR | CM_GETIDLIST_FILTER_PRESENT;
        if (CM_Get_Device_ID_List_SizeW(&size, L"USB", flags) != CR_SUCCESS || size < 2 || size > 1048576)
            return std::nullopt;
        return cmList(size, [&](wchar_t* buffer, ULONG length) {
            return CM_Get_Device_ID_ListW(L"USB", buffer, length, flags);
        });
    };
    a.installDriverPackage = [](const std::u16string& inf, bool& reboot) -> std::uint32_t {
        BOOL needReboot = FALSE;
        const auto install = LateBound::get().installDriver;
        if (install == nullptr) return ERROR_PROC_NOT_FOUND;
        if (!install(nullptr, w(inf), 0, &needReboot)) return GetLastError();
        reboot = needReboot != FALSE;
        return 0;
    };
    a.installControllerNode = [](const std::u16string& inf, const std::u16string& existing,
                                 const std::function<bool(const std::u16string&)>& record, bool& reboot) -> std::uint32_t {
        GUID classGuid{};
        wchar_t className[32] = {};
        if (!SetupDiGetINFClassW(w(inf), &classGuid, className, 32, nullptr)) return GetLastError();
        InfoSet info;
        info.set = SetupDiCreateDeviceInfoList(&classGuid, nullptr);
        if (info.set == INVALID_HANDLE_VALUE) return GetLastError();
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        const bool created = existing.empty();
        if (created) {
            if (!SetupDiCreateDeviceInfoW(info.set, className, &classGuid, L"USBip 3.X Emulated Host Controller", nullptr,
                                          DICD_GENERATE_ID, &data))
                return GetLastError();
            static const wchar_t kIds[] = L"ROOT\\USBIP_WIN2\\UDE\0";  // 42 bytes with both NULs
            if (!SetupDiSetDeviceRegistryPropertyW(info.set, &data, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(kIds),
                                                   sizeof kIds)) {
                const DWORD error = GetLastError();
                SetupDiRemoveDevice(info.set, &data);
                return error;
            }
        } else if (!SetupDiOpenDeviceInfoW(info.set, w(existing), nullptr, 0, &data)) {
            return GetLastError();
        }
        const auto fail = [&](DWORD error) {
            if (created) SetupDiCallClassInstaller(DIF_REMOVE, info.set, &data);
            return static_cast<std::uint32_t>(error);
        };
        SP_DEVINSTALL_PARAMS_W params{};
        params.cbSize = sizeof params;
        if (!SetupDiGetDeviceInstallParamsW(info.set, &data, &params)) return fail(GetLastError());
        if (inf.size() >= MAX_PATH) return fail(ERROR_INVALID_PARAMETER);
        params.Flags |= DI_ENUMSINGLEINF;
        std::memcpy(params.DriverPath, w(inf), (inf.size() + 1) * sizeof(wchar_t));
        if (!SetupDiSetDeviceInstallParamsW(info.set, &data, &params)) return fail(ERROR_INVALID_PARAMETER);
        if (!SetupDiBuildDriverInfoList(info.set, &data, SPDIT_COMPATDRIVER)) return fail(GetLastError());
        SP_DRVINFO_DATA_W driver{};
        driver.cbSize = sizeof driver;
        if (!SetupDiEnumDriverInfoW(info.set, &data, SPDIT_COMPATDRIVER, 0, &driver)) return fail(GetLastError());
        if (created && !SetupDiCallClassInstaller(DIF_REGISTERDEVICE, info.set, &data)) return fail(GetLastError());
        wchar_t id[513] = {};
        if (!SetupDiGetDeviceInstanceIdW(info.set, &data, id, 513, nullptr)) return fail(GetLastError());
        if (!record(u(id))) return fail(ERROR_ACCESS_DENIED);
        BOOL needReboot = FALSE;
        const auto install = LateBound::get().installDevice;
        if (install == nullptr) return ERROR_PROC_NOT_FOUND;
        if (!install(nullptr, info.set, &data, &driver, 0, &needReboot)) return GetLastError();
        reboot = needReboot != FALSE;
        return 0;
    };
    a.deviceIoControl = [](const std::u16string& path, std::uint32_t code, const std::vector<std::uint8_t>& input,
                           std::size_t outputSize, std::vector<std::uint8_t>& output) -> std::uint32_t {
        Handle device(CreateFileW(w(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (device.get() == INVALID_HANDLE_VALUE) return GetLastError();
        output.assign(outputSize, 0);
        DWORD returned = 0;
        if (!DeviceIoControl(device.get(), code, const_cast<std::uint8_t*>(input.data()), static_cast<DWORD>(input.size()),
                             output.empty() ? nullptr : output.data(), static_cast<DWORD>(output.size()), &returned, nullptr)) {
            const DWORD error = GetLastError();
            output.clear();
            return error;
        }
        output.resize(returned);
        return 0;
    };
    a.openReadWrite = [](const std::u16string& path) -> std::uint32_t {
        Handle device(CreateFileW(w(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        return device.get() == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    };
    a.protectInterface = [](const std::u16string& path, const std::u16string& sddl) {
        Handle device(CreateFileW(w(path), GENERIC_READ | WRITE_DAC | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (device.get() == INVALID_HANDLE_VALUE) return false;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(w(sddl), SDDL_REVISION_1, &descriptor, nullptr))
            return false;
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        bool ok = GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present;
        if (ok) {
            SECURITY_DESCRIPTOR applied;
            ok = InitializeSecurityDescriptor(&applied, SECURITY_DESCRIPTOR_REVISION) &&
                 SetSecurityDescriptorDacl(&applied, TRUE, dacl, FALSE) &&
                 SetSecurityDescriptorControl(&applied, SE_DACL_PROTECTED, SE_DACL_PROTECTED) &&
                 SetKernelObjectSecurity(device.get(), DACL_SECURITY_INFORMATION, &applied);
        }
        LocalFree(descriptor);
        return ok;
    };
    a.restrictedOpenError = [](const std::u16string& classGuid) -> std::optional<std::uint32_t> {
        HANDLE rawToken = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, &rawToken))
            return std::nullopt;
        Handle token(rawToken);
        DWORD size = 0;
        GetTokenInformation(token.get(), TokenGroups, nullptr, 0, &size);
        if (size < 1 || size > 65536) return std::nullopt;
        std::vector<std::uint8_t> groupsBuffer(size);
        if (!GetTokenInformation(token.get(), TokenGroups, groupsBuffer.data(), size, &size)) return std::nullopt;
        DWORD userSize = 0;
        GetTokenInformation(token.get(), TokenUser, nullptr, 0, &userSize);
        if (userSize < 1 || userSize > 65536) return std::nullopt;
        std::vector<std::uint8_t> userBuffer(userSize);
        if (!GetTokenInformation(token.get(), TokenUser, userBuffer.data(), userSize, &userSize)) return std::nullopt;
        const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(groupsBuffer.data());
        BYTE everyone[SECURITY_MAX_SID_SIZE], authenticated[SECURITY_MAX_SID_SIZE], users[SECURITY_MAX_SID_SIZE];
        DWORD s1 = sizeof everyone, s2 = sizeof authenticated, s3 = sizeof users;
        if (!CreateWellKnownSid(WinWorldSid, nullptr, everyone, &s1) ||
            !CreateWellKnownSid(WinAuthenticatedUserSid, nullptr, authenticated, &s2) ||
            !CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &s3))
            return std::nullopt;
        std::vector<SID_AND_ATTRIBUTES> disable;
        for (DWORD i = 0; i < groups->GroupCount; ++i) {
            const SID_AND_ATTRIBUTES& g = groups->Groups[i];
            if ((g.Attributes & SE_GROUP_INTEGRITY) != 0 || EqualSid(g.Sid, everyone) || EqualSid(g.Sid, authenticated) ||
                EqualSid(g.Sid, users))
                continue;
            disable.push_back(SID_AND_ATTRIBUTES{g.Sid, 0});
        }
        disable.push_back(SID_AND_ATTRIBUTES{reinterpret_cast<const TOKEN_USER*>(userBuffer.data())->User.Sid, 0});
        HANDLE restrictedRaw = nullptr;
        if (!CreateRestrictedToken(token.get(), DISABLE_MAX_PRIVILEGE, static_cast<DWORD>(disable.size()), disable.data(),
                                   0, nullptr, 0, nullptr, &restrictedRaw))
            return std::nullopt;
        Handle restricted(restrictedRaw);
        HANDLE impersonationRaw = nullptr;
        if (!DuplicateTokenEx(restricted.get(), TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr, SecurityImpersonation,
                              TokenImpersonation, &impersonationRaw))
            return std::nullopt;
        Handle impersonation(impersonationRaw);
        if (!SetThreadToken(nullptr, impersonation.get())) return std::nullopt;
        std::uint32_t error = 0;
        {
            GUID guid{};
            ULONG length = 0;
            std::u16string path;
            if (CLSIDFromString(w(classGuid), &guid) == S_OK &&
                CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) ==
                    CR_SUCCESS &&
                length >= 2 && length <= 4096) {
                if (auto list = cmList(length, [&](wchar_t* buffer, ULONG size) {
                        return CM_Get_Device_Interface_ListW(&guid, nullptr, buffer, size,
                                                             CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
                    });
                    list && list->size() == 1)
                    path = list->front();
            }
            if (path.empty()) {
                error = GetLastError();
                if (error == 0) error = ERROR_FILE_NOT_FOUND;
            } else {
                Handle device(CreateFileW(w(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
                error = device.get() == INVALID_HANDLE_VALUE ? GetLastError() : 0;
            }
        }
        RevertToSelf();
        return error;
    };
    return a;
}

UsbSystemAccess platformUsbSystemAccess() { return windowsUsbSystemAccess(); }

const UsbSystemAccess& sharedUsbSystemAccess() {
    static const UsbSystemAccess access = platformUsbSystemAccess();
    return access;
}

}  // namespace host::usb
