// A GoogleTest program for the check of the Wine runner (tools/wine_run_check.py): each test is
// one way a run can end, chosen with --gtest_filter. Only WineProbe.Passes and
// WineProbe.AChildThatCrashes are runs that passed. Deliberately independent of the product's code.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

volatile std::uintptr_t nowhere = 0;

void fault() { *reinterpret_cast<volatile int*>(nowhere) = 1; }

std::wstring besideThisProgram(const wchar_t* name) {
    wchar_t self[MAX_PATH];
    const DWORD size = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, size);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

TEST(WineProbe, Passes) { EXPECT_EQ(1 + 1, 2); }

TEST(WineProbe, ACrashInAThread) {
    std::thread(fault).join();
    ADD_FAILURE() << "still running after the fault";
}

TEST(WineProbe, AnEarlyEnd) { std::exit(0); }

TEST(WineProbe, ACrashAtExit) {
    // After the report is written, as the runtime's clean-up of a thread or the process runs.
    std::atexit(fault);
}

TEST(WineProbe, AChildThatCrashes) {
    // The child shares this program's output, so the debugger's dump of it lands there too.
    const std::wstring program = besideThisProgram(L"wine_crash_probe.exe");
    std::wstring commandLine = L"\"" + program + L"\" crash";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &startup, &info))
        << ::GetLastError();
    EXPECT_EQ(::WaitForSingleObject(info.hProcess, 120000), WAIT_OBJECT_0);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
}

}  // namespace
