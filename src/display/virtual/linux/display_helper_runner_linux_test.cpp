#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "display/virtual/display_helper_runner.h"
#include "display/virtual/linux/display_helper_process_linux.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"
#include "foundation/time/wait_testing.h"

namespace host {
namespace {

// A stand-in helper whose first argument picks how it answers.
constexpr const char* kFakeHelper = R"(#!/usr/bin/python3
import json, os, select, sys, time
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
elif mode == "escape":
    # A descendant that leaves the helper's process group with the output pipe, until released
    # or until nothing reads the pipe any more (the caller closed it, or ended).
    release, pid_file = sys.argv[2], sys.argv[3]
    if os.fork() == 0:
        os.setsid()
        with open(pid_file + ".part", "w") as f:
            f.write(str(os.getpid()))
        os.rename(pid_file + ".part", pid_file)
        output = select.poll()
        output.register(1, 0)
        for _ in range(6000):
            if os.path.exists(release) or output.poll(10):
                break
        os._exit(0)
    while not os.path.exists(pid_file):
        time.sleep(0.01)
    sys.stdout.write('{"ok":true}')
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

// Where the kernel offers no pidfd the helper is still waited for until its time-out, not ended
// at once as if it had run out of time.
TEST_F(DisplayHelperRunnerTest, WithoutAPidfdTheHelperIsWaitedForUntilItsTimeOut) {
    LinuxHelperProcessAccess access = linuxHelperProcessAccess();
    access.openPidfd = [](pid_t) {
        errno = ENOSYS;
        return -1;
    };
    struct Case {
        const char16_t* mode;
        std::uint32_t timeoutMs;
        bool timedOut;
        std::uint32_t exitCode;
        const char* output;
    };
    const Case cases[] = {
        {u"nothing", 20000, false, 0, "null"},
        {u"fds", 20000, false, 7, R"([0,1,2])"},
        {u"sleep", 300, true, 1460, "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.mode));
        const DisplayHelperOutput out =
            displayHelperOutputFrom(runHelperPlatformProcess(helper.u16string(), c.mode, c.timeoutMs, access));
        EXPECT_EQ(out.timedOut, c.timedOut);
        EXPECT_EQ(out.exitCode, c.exitCode);
        const Json& shown = out.output.isObject() && !std::get<JsonObject>(out.output).empty()
                                ? jsonMember(&out.output, "fds")
                                : out.output;
        EXPECT_EQ(serializeJson(&shown), c.output);
    }
}

// A descendant that left the helper's process group keeps the output pipe open after the helper
// has ended: the caller gets the helper's answer once the reader's grace is over, without
// waiting for the descendant.
TEST_F(DisplayHelperRunnerTest, ADescendantThatKeepsThePipeDoesNotHoldTheCaller) {
    const std::filesystem::path release = root.path() / "release";
    const std::filesystem::path pidFile = root.path() / "descendant.pid";
    LinuxHelperProcessAccess access = linuxHelperProcessAccess();
    access.readerGraceMs = 200;
    HelperProcessRun run;
    std::string failure;
    std::promise<void> done;
    std::future<void> returned = done.get_future();
    std::thread caller([&] {
        try {
            run = runHelperPlatformProcess(
                helper.u16string(), u"escape \"" + release.u16string() + u"\" \"" + pidFile.u16string() + u"\"", 20000,
                access);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        done.set_value();
    });
    const bool inTime = returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    std::ofstream(release) << "go";  // the descendant ends either way
    caller.join();
    // No child of this test's: it is waited for here, before its release goes with the folder.
    pid_t descendant = 0;
    std::ifstream(pidFile) >> descendant;
    const auto gone = [descendant] {
        std::ifstream stat("/proc/" + std::to_string(descendant) + "/stat");
        std::string line;
        if (descendant <= 0 || !std::getline(stat, line)) return true;
        const std::size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    };
    if (!testing::eventually(gone, std::chrono::seconds(30))) {
        ADD_FAILURE() << "the descendant outlived its release";
        ::kill(descendant, SIGKILL);
    }
    ASSERT_TRUE(inTime) << "the caller waited for the descendant";
    EXPECT_EQ(failure, "");
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.bytes, R"({"ok":true})");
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
