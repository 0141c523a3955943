// The "--drive-mount" helper's Windows calls in the user's session: GetLogicalDrives, the WNet
// connection calls with the WebClient provider, SHChangeNotify, Explorer's MountPoints2 labels
// in HKEY_CURRENT_USER, and Explorer's window on a share through the desktop's shell dispatch.
#include <windows.h>

#include <exdisp.h>
#include <servprov.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>
#include <winnetwk.h>

#include <vector>

#include "drive/drive_helpers.h"
#include "drive/helpers/drive_mount.h"
#include "foundation/text/text.h"

namespace host::drive {
namespace {

const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
std::u16string fromWide(const wchar_t* text) {
    return text == nullptr ? std::u16string() : std::u16string(reinterpret_cast<const char16_t*>(text));
}

std::u16string labelSubkey(const std::u16string& keyName) { return std::u16string(kMountPointsKey) + u"\\" + keyName; }

template <typename T>
struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p != nullptr) p->Release();
    }
    T** put() { return &p; }
    void** putVoid() { return reinterpret_cast<void**>(&p); }
};

struct Handle {
    HANDLE value = nullptr;
    ~Handle() {
        if (value != nullptr) CloseHandle(value);
    }
};

struct ComInitGuard {
    HRESULT result;
    ComInitGuard() : result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComInitGuard() {
        if (SUCCEEDED(result)) CoUninitialize();
    }
};

std::vector<std::uint8_t> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    if (size == 0 || size > 65536) return {};
    std::vector<std::uint8_t> data(size);
    if (!GetTokenInformation(token, kind, data.data(), size, &size)) return {};
    return data;
}

bool sameLogonUser(HANDLE a, HANDLE b) {
    TOKEN_STATISTICS sa{}, sb{};
    DWORD size = 0;
    if (!GetTokenInformation(a, TokenStatistics, &sa, sizeof sa, &size) ||
        !GetTokenInformation(b, TokenStatistics, &sb, sizeof sb, &size)) {
        return false;
    }
    if (sa.AuthenticationId.LowPart != sb.AuthenticationId.LowPart ||
        sa.AuthenticationId.HighPart != sb.AuthenticationId.HighPart) {
        return false;
    }
    DWORD sessionA = 0, sessionB = 0;
    if (!GetTokenInformation(a, TokenSessionId, &sessionA, sizeof sessionA, &size) ||
        !GetTokenInformation(b, TokenSessionId, &sessionB, sizeof sessionB, &size) || sessionA != sessionB ||
        sessionA == 0) {
        return false;
    }
    const std::vector<std::uint8_t> userA = tokenInformation(a, TokenUser);
    const std::vector<std::uint8_t> userB = tokenInformation(b, TokenUser);
    if (userA.empty() || userB.empty()) return false;
    return EqualSid(reinterpret_cast<const TOKEN_USER*>(userA.data())->User.Sid,
                    reinterpret_cast<const TOKEN_USER*>(userB.data())->User.Sid) != FALSE;
}

std::string exploreInShell(const std::u16string& path) {
    const HWND shell = GetShellWindow();
    DWORD shellProcessId = 0;
    if (shell != nullptr) GetWindowThreadProcessId(shell, &shellProcessId);
    if (shell == nullptr || shellProcessId == 0) return "no_interactive_session";
    Handle shellProcess, ownToken, shellToken;
    shellProcess.value = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shellProcessId);
    if (shellProcess.value == nullptr || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &ownToken.value) ||
        !OpenProcessToken(shellProcess.value, TOKEN_QUERY, &shellToken.value)) {
        return "drive_open_unavailable";
    }
    if (!sameLogonUser(ownToken.value, shellToken.value)) return "no_interactive_session";
    ComInitGuard com;
    if (FAILED(com.result)) return "drive_open_unavailable";
    ComPtr<IShellWindows> windows;
    if (FAILED(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows, windows.putVoid()))) {
        return "drive_open_unavailable";
    }
    VARIANT location{};
    location.vt = VT_I4;
    location.lVal = 0;  // the desktop
    VARIANT root{};
    VariantInit(&root);
    long found = 0;
    ComPtr<IDispatch> desktop;
    if (windows.p->FindWindowSW(&location, &root, SWC_DESKTOP, &found, SWFO_NEEDDISPATCH, desktop.put()) != S_OK ||
        desktop.p == nullptr) {
        return "drive_open_unavailable";
    }
    ComPtr<IServiceProvider> provider;
    ComPtr<IShellBrowser> browser;
    ComPtr<IShellView> view;
    ComPtr<IDispatch> background;
    ComPtr<IShellFolderViewDual> folderView;
    ComPtr<IDispatch> application;
    ComPtr<IShellDispatch2> dispatch;
    HWND browserWindow = nullptr;
    DWORD browserProcessId = 0;
    if (FAILED(desktop.p->QueryInterface(IID_IServiceProvider, provider.putVoid())) ||
        FAILED(provider.p->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.putVoid())) ||
        FAILED(browser.p->GetWindow(&browserWindow)) ||
        (GetWindowThreadProcessId(browserWindow, &browserProcessId), browserProcessId != shellProcessId) ||
        FAILED(browser.p->QueryActiveShellView(view.put())) ||
        FAILED(view.p->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.putVoid())) ||
        FAILED(background.p->QueryInterface(IID_IShellFolderViewDual, folderView.putVoid())) ||
        FAILED(folderView.p->get_Application(application.put())) ||
        FAILED(application.p->QueryInterface(IID_IShellDispatch2, dispatch.putVoid())) || GetShellWindow() != shell) {
        return "drive_open_unavailable";
    }
    VARIANT target{};
    target.vt = VT_BSTR;
    target.bstrVal = SysAllocString(wide(path));
    if (target.bstrVal == nullptr) return "drive_open_unavailable";
    const HRESULT explored = dispatch.p->Explore(target);
    VariantClear(&target);
    return FAILED(explored) ? "drive_open_unknown" : "";
}

std::uint32_t enumerate(std::vector<NetConnection>& entries, std::uint32_t& end) {
    HANDLE enumeration = nullptr;
    const DWORD opened = WNetOpenEnumW(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, &enumeration);
    if (opened != NO_ERROR) return opened;
    std::vector<std::uint8_t> buffer(65536);
    end = ERROR_NO_MORE_ITEMS;
    for (int call = 0; call < 64; ++call) {
        DWORD count = static_cast<DWORD>(-1);
        DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD result = WNetEnumResourceW(enumeration, &count, buffer.data(), &size);
        if (result != NO_ERROR) {
            end = result;
            break;
        }
        const auto* resources = reinterpret_cast<const NETRESOURCEW*>(buffer.data());
        for (DWORD i = 0; i < count; ++i) {
            NetConnection entry;
            entry.localName = fromWide(resources[i].lpLocalName);
            if (resources[i].lpRemoteName != nullptr) entry.remoteName = fromWide(resources[i].lpRemoteName);
            if (resources[i].lpProvider != nullptr) entry.provider = fromWide(resources[i].lpProvider);
            entries.push_back(std::move(entry));
        }
    }
    WNetCloseEnum(enumeration);
    return 0;
}

}  // namespace

DriveMountAccess platformDriveMountAccess() {
    DriveMountAccess a;
    a.logicalDrives = [] { return static_cast<std::uint32_t>(GetLogicalDrives()); };
    a.addConnection = [](const std::u16string& local, const std::u16string& remote, const std::u16string& provider) {
        NETRESOURCEW resource{};
        resource.dwType = RESOURCETYPE_DISK;
        resource.lpLocalName = const_cast<LPWSTR>(wide(local));
        resource.lpRemoteName = const_cast<LPWSTR>(wide(remote));
        resource.lpProvider = provider.empty() ? nullptr : const_cast<LPWSTR>(wide(provider));
        return static_cast<std::uint32_t>(WNetAddConnection2W(&resource, nullptr, nullptr, 0));
    };
    a.webClientProviderName = []() -> std::u16string {
        wchar_t name[256] = {};
        DWORD size = sizeof name;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\WebClient\\NetworkProvider", L"Name",
                         RRF_RT_REG_SZ, nullptr, name, &size) != ERROR_SUCCESS) {
            return {};
        }
        return fromWide(name);
    };
    a.enumerateConnections = &enumerate;
    a.cancelConnection = [](const std::u16string& name) {
        return static_cast<std::uint32_t>(WNetCancelConnection2W(wide(name), 0, TRUE));
    };
    a.notifyDrive = [](bool added, const std::u16string& root) {
        SHChangeNotify(added ? SHCNE_DRIVEADD : SHCNE_DRIVEREMOVED, SHCNF_PATHW, wide(root), nullptr);
    };
    a.openShareInShell = &exploreInShell;
    a.writeLabel = [](const std::u16string& key, const std::u16string& label) {
        RegSetKeyValueW(HKEY_CURRENT_USER, wide(labelSubkey(key)), L"_LabelFromReg", REG_SZ, wide(label),
                        static_cast<DWORD>((label.size() + 1) * sizeof(char16_t)));
    };
    a.deleteLabelKey = [](const std::u16string& key) { RegDeleteKeyW(HKEY_CURRENT_USER, wide(labelSubkey(key))); };
    a.labelKeys = []() -> std::optional<std::vector<std::u16string>> {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(kMountPointsKey), 0,
                          KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        std::vector<std::u16string> names;
        for (DWORD index = 0; index < kLabelKeysMax; ++index) {
            wchar_t name[512];
            DWORD length = 512;
            if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            names.push_back(fromWide(name));
        }
        RegCloseKey(key);
        return names;
    };
    return a;
}

int driveMountHelper() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DriveMountStreams streams;
    streams.valid = input != nullptr && input != INVALID_HANDLE_VALUE && output != nullptr && output != INVALID_HANDLE_VALUE;
    streams.readSome = [input](char* buffer, std::size_t size) -> std::int64_t {
        DWORD got = 0;
        if (!ReadFile(input, buffer, static_cast<DWORD>(size), &got, nullptr)) return -1;
        return got;
    };
    streams.writeAll = [output](const std::string& text) {
        DWORD wrote = 0;
        return WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) && wrote == text.size();
    };
    return driveMountHelper(streams, platformDriveMountAccess());
}

}  // namespace host::drive
