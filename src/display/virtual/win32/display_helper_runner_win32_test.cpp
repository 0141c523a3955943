#include <gtest/gtest.h>

#include <windows.h>

#include "display/virtual/display_helper_runner.h"
#include "display/virtual/win32/display_helper_process_win32.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/platform/windows_error.h"
#include "foundation/text/json.h"

namespace host {
namespace {

// The real ZorvaneDisplay.exe beside the test program, started through the handle list, NUL
// standard input and the output pipe. No virtual display driver is installed here.
TEST(DisplayHelperRunnerWin32, RunsTheRealHelperBesideTheHost) {
    const DisplayHelperOutput status =
        runDisplayHelperProcess(builtProgram("ZorvaneDisplay").u16string(), u"status", 20000);
    EXPECT_FALSE(status.timedOut);
    EXPECT_EQ(status.exitCode, 0u);
    EXPECT_EQ(jsonString(&jsonMember(&status.output, "helperVersion")), "0.1.6");
    EXPECT_EQ(jsonString(&jsonMember(&status.output, "reason")), "virtual_display_not_installed");

    // The fixed operations find the same program beside the running executable.
    const DisplayHelperOutput probe = runDisplayHelper(u"topology-status", 20000);
    EXPECT_EQ(probe.exitCode, 1u);
    EXPECT_EQ(serializeJson(&probe.output), R"({"error":"no_exclusive_owned_virtual_display"})");

    // The quoted device name arrives as one argument and the numbers pass the helper's rule.
    const DisplayHelperOutput viewport = runHelperViewport(u"\\\\.\\DISPLAY1", 1920, 1080, 20000);
    EXPECT_EQ(viewport.exitCode, 1u);
    const std::string error = jsonString(&jsonMember(&viewport.output, "error"));
    EXPECT_TRUE(error == "no_exclusive_owned_virtual_display" || error == "administrator_required") << error;
}

// A helper that cannot be placed in the run's job would take anything it starts out of the
// run's reach: it is ended before it ran, and the run fails as a start does.
TEST(DisplayHelperRunnerWin32, AHelperOutsideTheJobCountsAsAFailedStart) {
    WindowsHelperProcessAccess access = windowsHelperProcessAccess();
    HANDLE started = nullptr;
    access.assignProcessToJobObject = [&](HANDLE, HANDLE process) -> BOOL {
        DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &started, 0, FALSE, DUPLICATE_SAME_ACCESS);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    };
    try {
        runHelperPlatformProcess(builtProgram("ZorvaneDisplay").u16string(), u"status", 20000, access);
        ADD_FAILURE() << "the helper ran outside its job";
    } catch (const WindowsOperationError& e) {
        EXPECT_EQ(e.code, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
        EXPECT_STREQ(e.what(), "Start display helper (Windows 5)");
    }
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(WaitForSingleObject(started, 0), WAIT_OBJECT_0) << "the helper was left running";
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(started, &code));
    EXPECT_NE(code, static_cast<DWORD>(STILL_ACTIVE));
    CloseHandle(started);
}

}  // namespace
}  // namespace host
