#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "display/virtual/display_helper_runner.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"

namespace host {
namespace {

// A stand-in helper whose first argument picks how it answers.
constexpr const char* kFakeHelper = R"(#!/usr/bin/python3
import json, os, sys, time
mode = sys.argv[1]
if mode == "exact":
    sys.stdout.write('"' + "a" * 65534 + '"')
elif mode == "over":
    sys.stdout.write('"' + "a" * 65535 + '"')
elif mode == "two":
    sys.stdout.write("{}{}")
elif mode == "nothing":
    pass
elif mode == "viewport":
    sys.stdout.write(json.dumps(sys.argv[1:]))
elif mode == "sleep":
    time.sleep(60)
elif mode == "fds":
    open_fds = []
    for fd in range(0, 1024):
        try:
            os.fstat(fd)
            open_fds.append(fd)
        except OSError:
            pass
    sys.stdout.write(json.dumps({"fds": open_fds, "stdin": os.readlink("/proc/self/fd/0")}))
sys.exit(7 if mode == "fds" else 0)
)";

class DisplayHelperRunnerTest : public LinuxRootTest {
protected:
    void SetUp() override {
        helper = root.path() / "fake-helper";
        std::ofstream(helper) << kFakeHelper;
        ::chmod(helper.c_str(), 0755);
    }
    DisplayHelperOutput run(const char* mode, std::uint32_t timeoutMs = 20000) {
        return runDisplayHelperProcess(helper.u16string(), std::u16string(mode, mode + std::strlen(mode)), timeoutMs);
    }
    std::filesystem::path helper;
};

TEST_F(DisplayHelperRunnerTest, OutputBoundsAndOddAnswers) {
    const DisplayHelperOutput exact = run("exact");
    EXPECT_TRUE(exact.output.isString());
    EXPECT_EQ(exact.exitCode, 0u);
    EXPECT_THROW(run("over"), std::runtime_error);
    EXPECT_THROW(run("two"), std::runtime_error);
    EXPECT_TRUE(run("nothing").output.isNull());
    const DisplayHelperOutput slept = run("sleep", 300);
    EXPECT_TRUE(slept.timedOut);
    EXPECT_EQ(slept.exitCode, 1460u);
    EXPECT_TRUE(slept.output.isObject());
    EXPECT_TRUE(std::get<JsonObject>(slept.output).empty());
}

TEST_F(DisplayHelperRunnerTest, HelperSeesOnlyItsThreeStandardDescriptors) {
    const DisplayHelperOutput out = run("fds");
    EXPECT_EQ(out.exitCode, 7u);
    EXPECT_EQ(serializeJson(&jsonMember(&out.output, "fds")), "[0,1,2]");
    EXPECT_EQ(jsonString(&jsonMember(&out.output, "stdin")), "/dev/null");
}

TEST_F(DisplayHelperRunnerTest, RefusalsStartNothing) {
    EXPECT_THROW(runDisplayHelper(u"status; reboot", 1000), std::runtime_error);
    EXPECT_THROW(runDisplayHelperProcess((root.path() / "missing").u16string(), u"status", 1000), std::runtime_error);
    root.writeFile("ProgramData/Zorvane/Host/native-display.json",
                   R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0000"})");
    try {
        run("fds");
        ADD_FAILURE() << "the helper ran with the native provider on";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "native_display_legacy_operation_blocked");
    }
}

// The worker's viewport run: its target is checked before anything starts, and what passes
// reaches the real helper beside the host as one quoted name and three numbers.
TEST_F(DisplayHelperRunnerTest, ViewportTargetIsCheckedBeforeTheHelperStarts) {
    struct Case {
        const char16_t* name;
        std::int32_t width;
        std::int32_t height;
        std::uint32_t timeoutMs;
    };
    const Case refused[] = {
        {u"\\\\.\\DISPLAY123456789", 1920, 1080, 20000},
        {u"\\\\.\\DISPLAY", 1920, 1080, 20000},
        {u"\\\\.\\DISPLAY1a", 1920, 1080, 20000},
        {u"\\\\.\\display1", 1920, 1080, 20000},
        {u"\\\\.\\DISPLAY1", 1921, 1080, 20000},
        {u"\\\\.\\DISPLAY1", -1920, 1080, 20000},
        {u"\\\\.\\DISPLAY1", 318, 1080, 20000},
        {u"\\\\.\\DISPLAY1", 1920, 1080, 0},
        {u"\\\\.\\DISPLAY1", 1920, 1080, 75001},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(toUtf8(c.name) + " " + std::to_string(c.width) + " " + std::to_string(c.timeoutMs));
        try {
            runHelperViewport(c.name, c.width, c.height, c.timeoutMs);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid owned viewport target");
        }
    }
    // The words the helper sees, split as Windows splits a command line.
    const DisplayHelperOutput words = runDisplayHelperProcess(
        helper.u16string(), helperViewportArguments(u"\\\\.\\DISPLAY12345678", 320, 180), 20000);
    EXPECT_EQ(serializeJson(&words.output), R"(["viewport","\\\\.\\DISPLAY12345678","320","180","60"])");
    // The empty machine has no owned display: the helper read every argument and got that far.
    const DisplayHelperOutput out = runHelperViewport(u"\\\\.\\DISPLAY12345678", 3840, 2160, 75000);
    EXPECT_EQ(out.exitCode, 1u);
    EXPECT_EQ(serializeJson(&out.output), R"({"error":"no_exclusive_owned_virtual_display"})");
}

}  // namespace
}  // namespace host
