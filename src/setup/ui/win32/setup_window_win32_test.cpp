// The built ZorvaneHostSetup.exe under this system's user32: the preview windows' classes and
// sizes at the process's DPI, closing a preview, a self-test without PowerShell, and under Wine
// the self-tests run end to end with a stand-in PowerShell (tools/fake_powershell.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace host::setup {
namespace {

std::wstring binFolder() {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring program(self);
    return program.substr(0, program.find_last_of(L"\\/") + 1);
}

struct Started {
    PROCESS_INFORMATION process{};
    HANDLE output = nullptr;  // the child's standard output, read end
};

Started startSetup(const std::wstring& argument) {
    Started started;
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE write = nullptr;
    EXPECT_TRUE(::CreatePipe(&started.output, &write, &inherit, 0));
    ::SetHandleInformation(started.output, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write;
    startup.hStdError = write;
    // The test programs and the product's programs share one output folder.
    const std::wstring program = binFolder() + L"ZorvaneHostSetup.exe";
    std::wstring line = L"\"" + program + L"\" " + argument;
    EXPECT_TRUE(::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                 &started.process));
    ::CloseHandle(write);
    return started;
}

struct Found {
    DWORD processId;
    const wchar_t* className;
    HWND window;
};

// The process's visible window of that class, looked for `tries` times 10 ms apart.
HWND waitForWindow(DWORD processId, const wchar_t* className, int tries = 3000) {
    for (int i = 0; i < tries; ++i) {
        Found found{processId, className, nullptr};
        ::EnumWindows(
            [](HWND window, LPARAM data) -> BOOL {
                auto* f = reinterpret_cast<Found*>(data);
                DWORD owner = 0;
                ::GetWindowThreadProcessId(window, &owner);
                wchar_t name[64] = {};
                ::GetClassNameW(window, name, 64);
                if (owner == f->processId && std::wstring(name) == f->className && ::IsWindowVisible(window)) {
                    f->window = window;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&found));
        if (found.window != nullptr) return found.window;
        ::Sleep(10);
    }
    return nullptr;
}

std::string drain(HANDLE output) {
    std::string text;
    char bytes[4096];
    DWORD read = 0;
    while (::ReadFile(output, bytes, sizeof(bytes), &read, nullptr) && read > 0) text.append(bytes, read);
    return text;
}

DWORD finish(Started& started) {
    EXPECT_EQ(::WaitForSingleObject(started.process.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 259;
    ::GetExitCodeProcess(started.process.hProcess, &code);
    ::CloseHandle(started.process.hProcess);
    ::CloseHandle(started.process.hThread);
    return code;
}

TEST(SetupWindowWin32, PreviewWindowHasItsSizeAndClosesWithZero) {
    Started started = startSetup(L"--preview-complete");
    HWND window = waitForWindow(started.process.dwProcessId, L"ZorvaneProductSetup028");
    ASSERT_NE(window, nullptr);
    const double scale = ::GetDpiForWindow(window) / 96.0;
    RECT client{};
    ::GetClientRect(window, &client);
    EXPECT_EQ(client.right, static_cast<LONG>(560 * scale));
    EXPECT_EQ(client.bottom, static_cast<LONG>(470 * scale));
    wchar_t title[64] = {};
    ::GetWindowTextW(window, title, 64);
    EXPECT_EQ(std::wstring(title), L"Zorvane 설치 화면 미리보기");
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(finish(started), 0u);
    ::CloseHandle(started.output);
}

TEST(SetupWindowWin32, SplashPreviewIsCentredAndClosable) {
    Started started = startSetup(L"--preview-update-splash");
    HWND splash = waitForWindow(started.process.dwProcessId, L"ZorvaneUpdateSplash");
    ASSERT_NE(splash, nullptr);
    const double scale = ::GetDpiForWindow(splash) / 96.0;
    RECT outer{};
    ::GetWindowRect(splash, &outer);
    EXPECT_NEAR((outer.right - outer.left) / scale, 440, 1.5);
    EXPECT_NEAR((outer.bottom - outer.top) / scale, 168, 1.5);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    ASSERT_TRUE(::GetMonitorInfoW(::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info));
    EXPECT_LE(std::abs((outer.left + outer.right) / 2 - (info.rcWork.left + info.rcWork.right) / 2), 1);
    EXPECT_LE(std::abs((outer.top + outer.bottom) / 2 - (info.rcWork.top + info.rcWork.bottom) / 2), 1);
    // The main window stays hidden behind the splash.
    EXPECT_EQ(waitForWindow(started.process.dwProcessId, L"ZorvaneProductSetup028", 1), nullptr);
    ::PostMessageW(splash, WM_CLOSE, 0, 0);
    EXPECT_EQ(finish(started), 0u);
    ::CloseHandle(started.output);
}

// Without PowerShell the fixture cannot start: exit 1 and no verdict. Wine's stand-in
// powershell.exe starts but never connects, so the run ends without a result: the window runs
// its recovery, prints a failed verdict after the keyboard checks of the confirmation window.
TEST(SetupWindowWin32, SelfTestWhoseFixtureNeverReportsFails) {
    wchar_t system[MAX_PATH] = {};
    ::GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring powershell = std::wstring(system) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
    const bool present = ::GetFileAttributesW(powershell.c_str()) != INVALID_FILE_ATTRIBUTES;
    Started started = startSetup(L"--selftest");
    const std::string output = drain(started.output);
    EXPECT_EQ(finish(started), 1u) << output;
    if (present) {
        EXPECT_NE(output.find("completed=0 records=0 "), std::string::npos) << output;
        EXPECT_NE(output.find(" result=1"), std::string::npos) << output;
        for (int mode = 1; mode <= 6; ++mode) {
            EXPECT_NE(output.find("confirmationMode=" + std::to_string(mode) + " passed=1"), std::string::npos) << output;
        }
    } else {
        EXPECT_EQ(output.find("completed="), std::string::npos) << output;
    }
    ::CloseHandle(started.output);
}

// Wine's system folder gets the stand-in in place of its own powershell.exe for the test's
// length; on Windows nothing is replaced and the test is skipped.
class StandInPowerShell {
public:
    StandInPowerShell() {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        if (ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr) return;
        wchar_t system[MAX_PATH] = {};
        ::GetSystemDirectoryW(system, MAX_PATH);
        target_ = std::filesystem::path(system) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
        saved_ = target_;
        saved_ += L".zorvane-saved";
        std::error_code error;
        if (std::filesystem::exists(target_, error)) std::filesystem::rename(target_, saved_, error);
        std::filesystem::create_directories(target_.parent_path(), error);
        installed_ = !error && std::filesystem::copy_file(binFolder() + L"fake_powershell.exe", target_, error);
        wchar_t temp[MAX_PATH + 1] = {};
        ::GetTempPathW(MAX_PATH + 1, temp);
        log_ = std::filesystem::path(temp) / (L"zorvane-fake-powershell-" + std::to_wstring(::GetCurrentProcessId()) + L".log");
        ::SetEnvironmentVariableW(L"ZORVANE_FAKE_POWERSHELL_LOG", log_.c_str());
    }
    // What the stand-in was started with, and its complaints.
    std::string log() const {
        std::ifstream in(log_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    ~StandInPowerShell() {
        if (target_.empty()) return;
        std::error_code error;
        std::filesystem::remove(target_, error);
        if (std::filesystem::exists(saved_, error)) std::filesystem::rename(saved_, target_, error);
        ::SetEnvironmentVariableW(L"ZORVANE_FAKE_POWERSHELL_LOG", nullptr);
        std::filesystem::remove(log_, error);
    }
    bool underWine() const { return !target_.empty(); }
    bool installed() const { return installed_; }

private:
    std::filesystem::path target_, saved_, log_;
    bool installed_ = false;
};

// Each self-test replays its fixture through the real script start, pipe and reader, and its
// verdict (layouts at five DPIs, the confirmation keyboard modes, the restart flow, the details
// toggle, the decision suite) must pass.
TEST(SetupWindowWin32, SelfTestsPassWithTheirFixtures) {
    StandInPowerShell powershell;
    if (!powershell.underWine()) GTEST_SKIP() << "replaces PowerShell only in a Wine prefix";
    ASSERT_TRUE(powershell.installed());
    struct Case {
        const wchar_t* argument;
        std::vector<const char*> lines;  // each printed by the verdict
    };
    const Case cases[] = {
        {L"--selftest",
         {"completed=6 records=3 dpiChecks=5 dpiGood=1 attention=0 restartRequired=0 restartRequested=0 restartFlow=1 "
          "diagnosticFormat=1 confirmationFlow=1 clipboardChanged=0 realShutdownApi=0 result=0"}},
        {L"--selftest-failure", {"completed=3 records=3 dpiChecks=5 dpiGood=1 attention=0 ", " result=0"}},
        {L"--selftest-attention",
         {"completed=6 records=5 dpiChecks=10 dpiGood=1 attention=1 restartRequired=0 ", " result=0"}},
        {L"--selftest-restart",
         {"completed=6 records=4 dpiChecks=10 dpiGood=1 attention=0 restartRequired=1 restartRequested=1 restartFlow=1 ",
          " result=0"}},
        {L"--selftest-update",
         {"updateMode=1 installConfirmations=0 autoClosed=1 blockCode=- manualFallback=0 decisions=1",
          "completed=6 records=3 dpiChecks=5 ", " result=0"}},
        {L"--selftest-update-blocked",
         {"updateMode=1 installConfirmations=0 autoClosed=0 blockCode=driver_install_required manualFallback=1 decisions=1",
          "completed=3 records=4 dpiChecks=5 ", " result=0"}},
        {L"--selftest-interrupted",
         {"interrupted=1 recoveryRuns=1 stoppedStep=4 interruptedResult=0", "completed=3 records=2 dpiChecks=5 ",
          " result=0"}},
        {L"--selftest-update-splash",
         {"seamlessChecks=1 decisions=1",
          "seamlessCase=7 splashGeometry=1 readySignalled=1 readyStage=3 outcome=completed code=- stage=6 "
          "restartRequired=0 launches=new:1.0.0 fullWindowShown=0 installConfirmations=0 recordRemoved=1 passed=1",
          "\"case\":7,\"passed\":true"}},
        {L"--selftest-update-splash-failure",
         {"seamlessChecks=1 decisions=1",
          "seamlessCase=8 splashGeometry=1 readySignalled=1 readyStage=3 outcome=failed code=install_failed stage=3 "
          "restartRequired=0 launches=previous:0.0.1 fullWindowShown=0 installConfirmations=0 recordRemoved=1 passed=1"}},
        {L"--selftest-update-splash-blocked",
         {"seamlessChecks=1 decisions=1",
          "seamlessCase=9 splashGeometry=1 readySignalled=1 readyStage=-1 outcome=blocked code=driver_install_required "
          "stage=0 restartRequired=0 launches=- fullWindowShown=0 installConfirmations=0 recordRemoved=1 passed=1"}},
        {L"--selftest-update-splash-restart",
         {"seamlessChecks=1 decisions=1",
          "seamlessCase=10 splashGeometry=1 readySignalled=1 readyStage=3 outcome=completed code=- stage=6 "
          "restartRequired=1 launches=new:1.0.0 fullWindowShown=1 installConfirmations=0 recordRemoved=1 passed=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.argument, c.argument + std::wcslen(c.argument)));
        Started started = startSetup(c.argument);
        const std::string output = drain(started.output);
        EXPECT_EQ(finish(started), 0u) << output << powershell.log();
        ::CloseHandle(started.output);
        for (const char* line : c.lines) EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
        EXPECT_EQ(output.find("passed=0"), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace host::setup
