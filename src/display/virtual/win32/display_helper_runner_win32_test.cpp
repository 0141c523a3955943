#include <gtest/gtest.h>

#include "display/virtual/display_helper_runner.h"
#include "foundation/platform/program_runner_testing.h"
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

}  // namespace
}  // namespace host
