// The setup channel's COM, SetupAPI and token calls against this system's own implementations:
// the tray shortcut rewritten through IShellLinkW, device nodes registered with SetupAPI and
// judged by the device backend, and the shutdown privilege enabled and put back (ExitWindowsEx
// is never called).
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "foundation/crypto/crypto.h"
#include "setup/engine/native_display_package.h"
#include "setup/engine/payload_files.h"
#include "setup/engine/restart_actions.h"
#include "setup/engine/script_runner.h"
#include "setup/engine/shortcuts.h"

namespace host::setup {
namespace {

namespace fs = std::filesystem;

fs::path longTempFolder(const wchar_t* name) {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    wchar_t full[MAX_PATH + 1] = {};
    ::GetLongPathNameW(std::wstring(temp, length).c_str(), full, MAX_PATH + 1);
    std::wstring text = (fs::path(std::wstring(full)) / (name + std::to_wstring(::GetCurrentProcessId()))).native();
    while (!text.empty() && text.back() == L'\\') text.pop_back();
    return fs::path(text);
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Com {
    Com() { ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~Com() { ::CoUninitialize(); }
};

struct LinkFacts {
    std::wstring target, arguments;
    WORD hotkey = 0;
    DWORD flags = 0;
};

// Written and read with the system's own shell link object, not the product's wrapper.
void saveLink(const fs::path& path, const fs::path& target, WORD hotkey, DWORD flags) {
    IShellLinkW* link = nullptr;
    ASSERT_HRESULT_SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                                reinterpret_cast<void**>(&link)));
    link->SetPath(target.c_str());
    link->SetHotkey(hotkey);
    IShellLinkDataList* data = nullptr;
    ASSERT_HRESULT_SUCCEEDED(link->QueryInterface(IID_IShellLinkDataList, reinterpret_cast<void**>(&data)));
    ASSERT_HRESULT_SUCCEEDED(data->SetFlags(flags));
    data->Release();
    IPersistFile* file = nullptr;
    ASSERT_HRESULT_SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)));
    ASSERT_HRESULT_SUCCEEDED(file->Save(path.c_str(), TRUE));
    file->Release();
    link->Release();
}

LinkFacts loadLink(const fs::path& path) {
    LinkFacts facts;
    IShellLinkW* link = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&link))))
        return facts;
    IPersistFile* file = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        if (SUCCEEDED(file->Load(path.c_str(), STGM_READ))) {
            wchar_t text[MAX_PATH] = {};
            link->GetPath(text, MAX_PATH, nullptr, SLGP_RAWPATH);
            facts.target = text;
            link->GetArguments(text, MAX_PATH);
            facts.arguments = text;
            link->GetHotkey(&facts.hotkey);
            IShellLinkDataList* data = nullptr;
            if (SUCCEEDED(link->QueryInterface(IID_IShellLinkDataList, reinterpret_cast<void**>(&data)))) {
                data->GetFlags(&facts.flags);
                data->Release();
            }
        }
        file->Release();
    }
    link->Release();
    return facts;
}

class ShortcutWin32Test : public ::testing::Test {
protected:
    ShortcutWin32Test() {
        base = longTempFolder(L"zorvane-shortcut-");
        fs::remove_all(base);
        paths.programFiles = base / L"Program Files";
        paths.commonStartup = base / L"Startup";
        paths.publicDesktop = base / L"Desktop";
        bin = paths.programFiles / L"Zorvane" / L"Host" / L"1.0.0" / L"bin";
        fs::create_directories(bin);
        fs::create_directories(paths.commonStartup);
        fs::create_directories(paths.publicDesktop);
        for (const wchar_t* name : {L"ZorvaneHost.exe", L"ZorvaneHostSettings.exe"}) std::ofstream(bin / name) << "MZ";
    }
    ~ShortcutWin32Test() override {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
    std::string place(std::string_view kind) {
        ShortcutWriter writer(paths, platformShortcutAccess(), platformPayloadFileAccess(), sharedCryptoAccess());
        return writer.placeShortcut(kind, "1.0.0");
    }

    Com com;
    fs::path base;
    SetupPaths paths;
    fs::path bin;
};

TEST_F(ShortcutWin32Test, OwnTrayLinkIsReplacedKeepingItsHotkeyWithoutElevation) {
    const fs::path link = paths.commonStartup / L"Zorvane Host Tray.lnk";
    const WORD hotkey = MAKEWORD('Z', HOTKEYF_CONTROL | HOTKEYF_ALT);
    saveLink(link, paths.programFiles / L"Zorvane" / L"Host" / L"0.9.0" / L"bin" / L"ZorvaneHost.exe", hotkey,
             SLDF_RUNAS_USER);
    // Windows saves the run-as-administrator mark; Wine's shell link drops it on saving, so there
    // only the rest is seen.
    ASSERT_EQ(loadLink(link).hotkey, hotkey);
    EXPECT_EQ(place("host-tray"), "payload-v1|ok\n");
    const LinkFacts facts = loadLink(link);
    EXPECT_EQ(fs::path(facts.target), bin / L"ZorvaneHost.exe");
    EXPECT_EQ(facts.arguments, L"--tray");
    EXPECT_EQ(facts.hotkey, hotkey);
    EXPECT_EQ(facts.flags & SLDF_RUNAS_USER, 0u);
    // No temporary sibling is left beside it.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(paths.commonStartup)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(ShortcutWin32Test, NewSettingsLinkAndForeignLinkUntouched) {
    EXPECT_EQ(place("host-settings"), "payload-v1|ok\n");
    const LinkFacts settings = loadLink(paths.publicDesktop / L"Zorvane Host \uC124\uC815.lnk");
    EXPECT_EQ(fs::path(settings.target), bin / L"ZorvaneHostSettings.exe");
    EXPECT_EQ(settings.arguments, L"--host-settings");

    const fs::path link = paths.commonStartup / L"Zorvane Host Tray.lnk";
    saveLink(link, base / L"elsewhere" / L"other.exe", 0, 0);
    const std::string before = readBytes(link);
    EXPECT_EQ(place("host-tray"), "payload-v1|error|shortcut_foreign\n");
    EXPECT_EQ(readBytes(link), before);
}

// A device node registered with SetupAPI but never started, as a failed installation leaves it.
struct RegisteredNode {
    explicit RegisteredNode(std::u16string hardwareIds) {
        set = ::SetupDiCreateDeviceInfoList(&displayClass, nullptr);
        if (set == INVALID_HANDLE_VALUE) return;
        device.cbSize = sizeof(device);
        hardwareIds.append(2, u'\0');
        wchar_t id[512] = {};
        if (::SetupDiCreateDeviceInfoW(set, L"Display", &displayClass, nullptr, nullptr, DICD_GENERATE_ID, &device) &&
            ::SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID,
                                                reinterpret_cast<const BYTE*>(hardwareIds.data()),
                                                static_cast<DWORD>(hardwareIds.size() * 2)) &&
            ::SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr) &&
            ::SetupDiGetDeviceInstanceIdW(set, &device, id, 512, nullptr)) {
            instanceId = reinterpret_cast<const char16_t*>(id);
        }
    }
    ~RegisteredNode() {
        if (set == INVALID_HANDLE_VALUE) return;
        if (!instanceId.empty()) ::SetupDiRemoveDevice(set, &device);
        ::SetupDiDestroyDeviceInfoList(set);
    }
    static constexpr GUID displayClass = {0x4d36e968, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    HDEVINFO set = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA device{};
    std::u16string instanceId;
};

TEST(PnpBackendWin32, OwnedAndForeignNodesThroughSetupApi) {
    pnp::Backend& backend = pnp::machineBackend();
    const pnp::DeviceStatus unknown = backend.status(u"ROOT\\DISPLAY\\FFFFFFF0");
    EXPECT_EQ(unknown.status, 0u);
    EXPECT_EQ(unknown.problem, pnp::kUnknownProblem);
    EXPECT_EQ(backend.inspect(u"ROOT\\DISPLAY\\FFFFFFF0").state, "absent");

    RegisteredNode owned{std::u16string(kDriverHardwareId)};
    RegisteredNode foreign{u"Root\\SomeoneElsesDisplay"};
    ASSERT_TRUE(isDeviceInstanceId(owned.instanceId)) << std::string(owned.instanceId.begin(), owned.instanceId.end());
    ASSERT_TRUE(isDeviceInstanceId(foreign.instanceId));

    const pnp::DeviceInspection seen = backend.inspect(owned.instanceId);
    EXPECT_EQ(seen.state, "present");
    EXPECT_EQ(seen.status, 0u);
    EXPECT_EQ(seen.problem, pnp::kUnknownProblem);
    EXPECT_EQ(backend.label(owned.instanceId), "");

    EXPECT_EQ(backend.inspect(foreign.instanceId).state, "foreign");
    EXPECT_EQ(backend.label(foreign.instanceId), "pnp_device_unowned");
    EXPECT_FALSE(backend.remove(foreign.instanceId));
    EXPECT_EQ(backend.inspect(foreign.instanceId).state, "foreign");

    EXPECT_TRUE(backend.remove(owned.instanceId));
    EXPECT_EQ(backend.inspect(owned.instanceId).state, "absent");
    owned.instanceId.clear();
}

// A fast script can connect, write and close before the reader waits for it: its lines still
// arrive.
TEST(SetupPipeWin32, ScriptThatIsDoneBeforeTheReaderWaits) {
    const ScriptRunAccess access = platformScriptRunAccess();
    const std::u16string name = makeSetupPipeName(sharedCryptoAccess());
    std::unique_ptr<SetupPipe> pipe = access.createPipe(name);
    ASSERT_TRUE(pipe);
    const std::wstring path = L"\\\\.\\pipe\\" + std::wstring(name.begin(), name.end());
    const HANDLE client = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    DWORD wrote = 0;
    ASSERT_TRUE(::WriteFile(client, "3|b\n6|done\n", 11, &wrote, nullptr));
    ::CloseHandle(client);
    std::vector<ProgressRecord> records;
    runPipeReader(*pipe, ::GetCurrentProcessId(), [&](ProgressRecord record) { records.push_back(std::move(record)); });
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].code, 6);
    EXPECT_EQ(records[1].text, u"done");
}

// Whether the process token holds the shutdown privilege enabled; nothing when it holds none.
std::optional<bool> shutdownPrivilegeEnabled() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
    LUID shutdown{};
    ::LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &shutdown);
    std::vector<BYTE> buffer(4096);
    DWORD size = 0;
    std::optional<bool> enabled;
    if (::GetTokenInformation(token, TokenPrivileges, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
        const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
        for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
            const LUID& luid = privileges->Privileges[i].Luid;
            if (luid.LowPart == shutdown.LowPart && luid.HighPart == shutdown.HighPart)
                enabled = (privileges->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
        }
    }
    ::CloseHandle(token);
    return enabled;
}

TEST(RestartActionsWin32, PrivilegeIsPutBackAndADeclinedRestartTouchesNothing) {
    const std::optional<bool> before = shutdownPrivilegeEnabled();
    {
        const std::unique_ptr<RestartActions> actions = makeWindowsRestartActions([] { return false; });
        const RestartOutcome declined = runRestartSequence(true, *actions);
        EXPECT_EQ(declined.kind, 1);
        EXPECT_EQ(shutdownPrivilegeEnabled(), before);
    }
    const std::unique_ptr<RestartActions> actions = makeWindowsRestartActions([] { return true; });
    const std::uint32_t enabled = actions->enableShutdownPrivilege();
    if (before) {
        ASSERT_EQ(enabled, 0u);
        EXPECT_EQ(shutdownPrivilegeEnabled(), std::optional<bool>(true));
    } else {
        EXPECT_EQ(enabled, static_cast<std::uint32_t>(ERROR_NOT_ALL_ASSIGNED));
    }
    EXPECT_EQ(actions->restorePrivileges(), 0u);
    EXPECT_EQ(shutdownPrivilegeEnabled(), before);
    // A second restore has nothing left to put back.
    EXPECT_EQ(actions->restorePrivileges(), 0u);
}

}  // namespace
}  // namespace host::setup
