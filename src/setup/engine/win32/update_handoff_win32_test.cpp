// The installed settings program's start and the hand-off process check with real processes:
// this test program, copied under the settings program's name, plays the settings program.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "foundation/time/wait_testing.h"
#include "setup/engine/update_handoff.h"

namespace host::setup {
namespace {

using host::testing::eventually;

namespace fs = std::filesystem;

constexpr wchar_t kGate[] = L"Local\\ZorvaneHandoffTestGate";

fs::path thisProgram() {
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

fs::path freshFolder(const wchar_t* name) {
    const fs::path folder = fs::temp_directory_path() / (std::wstring(name) + std::to_wstring(::GetCurrentProcessId()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// Run only as the copied program: records where it started, then waits for the gate.
TEST(InstalledSettingsWin32, DISABLED_PlaysTheSettingsProgram) {
    std::wstring folder(32768, L'\0');
    folder.resize(::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
    std::ofstream(fs::path(folder) / L"started.txt") << "started";
    const HANDLE gate = ::OpenEventW(SYNCHRONIZE, FALSE, kGate);
    if (gate != nullptr) {
        ::WaitForSingleObject(gate, 60000);
        ::CloseHandle(gate);
    }
}

TEST(InstalledSettingsWin32, StartedInItsFolderAndSeenRunningUnderItsName) {
    const HANDLE gate = ::CreateEventW(nullptr, TRUE, FALSE, kGate);
    ASSERT_NE(gate, nullptr);
    const fs::path bin = freshFolder(L"zorvane-settings-");
    const fs::path settings = bin / L"ZorvaneHostSettings.exe";
    fs::copy_file(thisProgram(), settings);

    const InstalledProgram program{settings, bin,
                                   u"--gtest_also_run_disabled_tests "
                                   u"--gtest_filter=InstalledSettingsWin32.DISABLED_PlaysTheSettingsProgram"};
    ASSERT_TRUE(launchInstalledProgram(program));
    EXPECT_TRUE(eventually([&] { return fs::exists(bin / L"started.txt"); }, std::chrono::seconds(60)));
    EXPECT_FALSE(launchInstalledProgram({bin / L"missing.exe", bin, u""}));

    // The same program under its own name, started here to know its id.
    const fs::path other = bin / L"OtherProgram.exe";
    fs::copy_file(thisProgram(), other);
    std::wstring line = L"\"" + settings.native() +
                        L"\" --gtest_also_run_disabled_tests --gtest_filter=InstalledSettingsWin32.DISABLED_PlaysTheSettingsProgram";
    std::wstring otherLine = L"\"" + other.native() +
                             L"\" --gtest_also_run_disabled_tests --gtest_filter=InstalledSettingsWin32.DISABLED_PlaysTheSettingsProgram";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION named{}, unnamed{};
    ASSERT_TRUE(::CreateProcessW(settings.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, bin.c_str(),
                                 &startup, &named));
    ASSERT_TRUE(::CreateProcessW(other.c_str(), otherLine.data(), nullptr, nullptr, FALSE, 0, nullptr, bin.c_str(),
                                 &startup, &unnamed));
    EXPECT_TRUE(isHandoffProcessRunning(named.dwProcessId));
    EXPECT_FALSE(isHandoffProcessRunning(unnamed.dwProcessId));
    EXPECT_FALSE(isHandoffProcessRunning(::GetCurrentProcessId()));
    EXPECT_FALSE(isHandoffProcessRunning(0));

    ::SetEvent(gate);
    EXPECT_EQ(::WaitForSingleObject(named.hProcess, 60000), WAIT_OBJECT_0);
    // Ended, with its handle still open here: no longer running.
    EXPECT_FALSE(isHandoffProcessRunning(named.dwProcessId));
    ::WaitForSingleObject(unnamed.hProcess, 60000);
    for (const PROCESS_INFORMATION& p : {named, unnamed}) {
        ::CloseHandle(p.hThread);
        ::CloseHandle(p.hProcess);
    }
    ::CloseHandle(gate);
    // The launched copy may still be leaving.
    eventually([&] {
        std::error_code error;
        fs::remove_all(bin, error);
        return !error;
    }, std::chrono::seconds(60));
}

}  // namespace
}  // namespace host::setup
