// The tray of the simulated machine: its icon is machine/tray.json.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/platform/linux/owned_child_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/json.h"
#include "foundation/time/wait_testing.h"

namespace host {
namespace {

using testing::eventually;

Json readTray(const ScopedLinuxRoot& machine) {
    std::ifstream in(machine.path() / "machine" / "tray.json", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    try {
        return parseControlJson(text);
    } catch (const std::exception&) {
        return Json();
    }
}

TEST(TrayE2e, OneTrayPerSessionWithTheServiceStateInItsTooltip) {
    ScopedLinuxRoot machine;
    const std::string program = builtProgram("ZorvaneHost").string();
    const pid_t first = testing::startOwnedProgram({.argv = {program, "--tray"}});
    ASSERT_GT(first, 0);

    Json tray;
    eventually([&] {
        tray = readTray(machine);
        return tray.isObject();
    }, std::chrono::seconds(30));
    EXPECT_EQ(jsonString(&jsonMember(&tray, "tooltip")), "Zorvane Host · 서비스 미설치");
    EXPECT_EQ(jsonNumber(&jsonMember(&tray, "processId"), 0), first);

    const ProgramRun second = runProgram(program, {"--tray"});
    EXPECT_EQ(second.exitCode, 0);
    const Json after = readTray(machine);
    EXPECT_EQ(jsonNumber(&jsonMember(&after, "processId"), 0), first) << "no second icon";

    // A self-test takes its own lock beside a running tray.
    EXPECT_EQ(runProgram(program, {"--tray-selftest"}).exitCode, 0);

    ::kill(first, SIGKILL);
    int status = 0;
    ::waitpid(first, &status, 0);
}

}  // namespace
}  // namespace host
