// The built ZorvaneHostSetup.exe under this system's user32: the preview windows' classes and
// sizes at the process's DPI, closing a preview, and a self-test without PowerShell.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace host::setup {
namespace {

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
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring program(self);
    program = program.substr(0, program.find_last_of(L"\\/") + 1) + L"ZorvaneHostSetup.exe";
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

}  // namespace
}  // namespace host::setup
