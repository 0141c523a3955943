// The windowed ZorvaneHost asked for its usage from a console: with no standard streams of its
// own (a console's shell gives a windowed program none) the usage shows in the console of the
// process that started it, and it ends with 0 at once instead of waiting on a box.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"
#include "foundation/text/win32/wide_text.h"
#include "host/entry/entry.h"

namespace host {
namespace {

constexpr wchar_t kReportVariable[] = L"ZORVANE_USAGE_CONSOLE_REPORT";

// Runs a program with no standard streams, as a console's shell starts a windowed one; its exit
// code, or no value when it did not end within the wait (a box waits for a click).
std::optional<DWORD> runWithoutStreams(const std::u16string& program, const std::u16string& arguments,
                                       DWORD creationFlags, DWORD waitMs) {
    std::u16string commandLine = u"\"" + program + u"\" " + arguments;
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(asWide(program), reinterpret_cast<wchar_t*>(commandLine.data()), nullptr, nullptr, FALSE,
                          creationFlags, nullptr, nullptr, &start, &process)) {
        ADD_FAILURE() << "CreateProcessW " << ::GetLastError();
        return std::nullopt;
    }
    const DWORD waited = ::WaitForSingleObject(process.hProcess, waitMs);
    DWORD exitCode = 0;
    ::GetExitCodeProcess(process.hProcess, &exitCode);
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 1);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return waited == WAIT_OBJECT_0 ? std::optional<DWORD>(exitCode) : std::nullopt;
}

// The characters of this process's console's first rows.
std::string consoleText() {
    const HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) return {};
    CONSOLE_SCREEN_BUFFER_INFO info{};
    std::u16string cells;
    if (::GetConsoleScreenBufferInfo(console, &info)) {
        cells.resize(static_cast<std::size_t>(info.dwSize.X) * 20);
        DWORD read = 0;
        const bool ok = ::ReadConsoleOutputCharacterW(console, reinterpret_cast<wchar_t*>(cells.data()),
                                                      static_cast<DWORD>(cells.size()), COORD{0, 0}, &read);
        cells.resize(ok ? read : 0);
    }
    ::CloseHandle(console);
    return toUtf8(cells);
}

std::string withoutSpaces(std::string_view text) {
    std::string out;
    for (const char c : text)
        if (c != ' ') out += c;
    return out;
}

TEST(WindowedUsage, ShowsInTheConsoleOfItsStarter) {
    // The starter's side runs in a copy of this program on a console of its own, so that this
    // process's own streams stay as they are: it starts ZorvaneHost and reports its console.
    wchar_t report[MAX_PATH] = {};
    if (::GetEnvironmentVariableW(kReportVariable, report, MAX_PATH) != 0) {
        const std::optional<DWORD> exitCode =
            runWithoutStreams(builtProgram("ZorvaneHost").u16string(), u"--help", 0, 60000);
        std::ofstream(std::filesystem::path(report), std::ios::binary)
            << (exitCode ? std::to_string(*exitCode) : std::string("none")) << "\n" << consoleText();
        return;
    }
    ScopedLinuxRoot folder;
    const std::filesystem::path reportFile = folder.path() / "usage-console.txt";
    ::SetEnvironmentVariableW(kReportVariable, reportFile.c_str());
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::optional<DWORD> starter = runWithoutStreams(
        fromWide(self), u"--gtest_filter=WindowedUsage.ShowsInTheConsoleOfItsStarter", CREATE_NEW_CONSOLE, 90000);
    ::SetEnvironmentVariableW(kReportVariable, nullptr);
    ASSERT_TRUE(starter.has_value()) << "the starter did not end";
    std::ifstream in(reportFile, std::ios::binary);
    std::string exitCode;
    std::getline(in, exitCode);
    std::stringstream shown;
    shown << in.rdbuf();
    EXPECT_EQ(exitCode, "0") << "ZorvaneHost --help ends with 0 by itself (\"none\": it waits on a box)";
    // The console wraps the line at its width.
    EXPECT_NE(withoutSpaces(shown.str()).find(withoutSpaces(kHostToolUsage)), std::string::npos)
        << "the starter's console shows: " << shown.str();
}

}  // namespace
}  // namespace host
