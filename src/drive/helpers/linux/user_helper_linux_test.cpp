#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "drive/helpers/user_helper.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/time/wait_testing.h"

namespace host::drive {
namespace {

using host::testing::eventually;

// The helper program: a script that acts out the switch it is given.
constexpr char kHelperScript[] =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  --who) cat >/dev/null; printf '{\"session\":\"%s\",\"user\":\"%s\"}' \"$ZORVANE_SIMULATED_SESSION\" \"$ZORVANE_SIMULATED_USER\" >&2 ;;\n"
    "  --fail) cat; exit 1 ;;\n"
    "  --big) head -c 65537 /dev/zero | tr '\\000' x ;;\n"
    "  --hang) exec sleep 60 ;;\n"
    "  --child) sleep 60 & echo $! > \"$ZORVANE_LINUX_ROOT/child\"; echo '{}' ;;\n"
    "  --copy) cat ;;\n"
    "esac\n";

class UserHelperLinux : public LinuxRootTest {
protected:
    void SetUp() override {
        root.writeFile("machine/sessions.json",
                       R"({"sessions":[{"id":0,"state":"disconnected","userName":""},)"
                       R"({"id":1,"state":"active","userName":"alice","console":true},)"
                       R"({"id":2,"state":"disconnected","userName":""}]})");
        root.writeFile("helper.sh", kHelperScript);
        std::filesystem::permissions(root.path() / "helper.sh", std::filesystem::perms::owner_all);
        start = platformUserHelperStarter((root.path() / "helper.sh").u16string());
    }
    UserHelperStarter start;
};

TEST_F(UserHelperLinux, OneShotRunsInTheUsersSession) {
    // Written to standard error, which shares the output pipe.
    const Json answer = launchUserHelperProcess(1, "{\"op\":\"x\"}", 10000, u"--who", start);
    EXPECT_EQ(serializeJson(&answer), "{\"session\":\"1\",\"user\":\"alice\"}");
}

TEST_F(UserHelperLinux, OutcomesOverRealPipes) {
    struct Case {
        const char* name;
        std::uint32_t session;
        const char16_t* helperSwitch;
        const char* failure;
    };
    const Case cases[] = {
        {"copy", 1, u"--copy", nullptr},
        {"exit 1", 1, u"--fail", "drive_helper_failed"},
        {"65 537 bytes", 1, u"--big", "drive_helper_failed"},
        {"session without a user", 2, u"--copy", "no_interactive_session"},
        {"session not listed", 7, u"--copy", "no_interactive_session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const Json answer = launchUserHelperProcess(c.session, "{\"op\":\"sweep\"}", 10000, c.helperSwitch, start);
            EXPECT_EQ(c.failure, nullptr);
            EXPECT_EQ(serializeJson(&answer), "{\"op\":\"sweep\"}");
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.failure, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.failure);
        }
    }
}

TEST_F(UserHelperLinux, AHungHelperIsEndedWithinItsBound) {
    const auto begun = std::chrono::steady_clock::now();
    try {
        launchUserHelperProcess(1, "{}", 200, u"--hang", start);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "drive_helper_failed");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(200 + kHelperAfterTerminateWaitMs));
}

TEST_F(UserHelperLinux, WhatTheHelperStartedEndsWithIt) {
    const Json answer = launchUserHelperProcess(1, "{}", 10000, u"--child", start);
    EXPECT_TRUE(answer.isObject());
    std::ifstream in(root.path() / "child");
    pid_t child = 0;
    in >> child;
    ASSERT_GT(child, 0);
    // The job's close killed it: gone, or a zombie nobody has reaped yet.
    const auto ended = [child] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid, name, state;
        return !(stat >> pid >> name >> state) || state == "Z";
    };
    EXPECT_TRUE(eventually(ended, std::chrono::seconds(10)));
}

TEST_F(UserHelperLinux, FileSystemProcessTalksUntilDestroyed) {
    std::unique_ptr<fs::UserProcess> process = startDriveFileSystemProcess(1, u"--copy", start);
    ASSERT_TRUE(process);
    EXPECT_TRUE(process->write("", 0));
    const std::string big(3 * 1048576 + 5, 'q');
    std::string echoed;
    std::thread reader([&] {
        std::vector<char> buffer(2 * 1048576);
        for (std::size_t n; (n = process->read(buffer.data(), buffer.size())) > 0;) echoed.append(buffer.data(), n);
    });
    EXPECT_TRUE(process->write(big.data(), big.size()));
    process->closeInput();
    EXPECT_TRUE(process->wait(10000));
    reader.join();
    EXPECT_EQ(echoed.size(), big.size());
    EXPECT_EQ(process->exitCode(), std::optional<std::uint32_t>(0));
    // A helper that went away makes writes fail instead of killing the caller.
    std::unique_ptr<fs::UserProcess> hung = startDriveFileSystemProcess(1, u"--hang", start);
    hung->terminate();
    EXPECT_TRUE(hung->wait(10000));
    EXPECT_EQ(hung->exitCode(), std::optional<std::uint32_t>(1));
    EXPECT_FALSE(hung->write("x", 1));
}

}  // namespace
}  // namespace host::drive
