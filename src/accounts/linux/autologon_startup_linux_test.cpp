// The service's start-up recovery owner with a real child: a copy of the built ZorvaneHostTool.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "accounts/autologon/native_access.h"
#include "accounts/autologon_startup.h"
#include "foundation/time/wait_testing.h"
#include "servicecontrol/connection_lock.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "servicecontrol/service_events.h"

namespace host::autologon {
namespace {

using host::testing::eventually;

class StartupOwner : public LinuxRootTest {
protected:
    void SetUp() override {
        root.writeFile("machine/computer-name", "PC\n");
        root.writeFile("machine/registry.json",
                       R"({"keys":{"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon":{}}})");
        tool = root.path() / "bin" / "ZorvaneHostTool";
        std::filesystem::create_directories(tool.parent_path());
        std::filesystem::copy_file(builtProgram("ZorvaneHostTool"), tool);
        std::uint32_t error = 0;
        stop = platformServiceEventAccess().create(true, error);
        ASSERT_TRUE(stop);
        access = linuxStartupRecoveryAccess();
        access.toolPath = [this] { return tool; };
        access.tickMs = [this] { return tick.load(); };
        const auto realExit = access.exitCode;
        access.exitCode = [this, realExit](const StartupRecoveryAccess::Handle& h) -> std::optional<std::uint32_t> {
            if (!exitVisible) return std::nullopt;
            return realExit(h);
        };
    }
    // Polls until the outcome is settled, at most 20 s.
    std::shared_ptr<WindowsAutologonStartupOwner::State> settle(WindowsAutologonStartupOwner& owner) {
        eventually([&] {
            owner.poll();
            const auto state = owner.finishedState();
            return state && !state->run.pending;
        }, std::chrono::seconds(20));
        return owner.finishedState();
    }
    std::filesystem::path tool;
    ServiceEventPtr stop;
    StartupRecoveryAccess access;
    std::atomic<std::uint64_t> tick{1000000};
    std::atomic<bool> exitVisible{true};
};

TEST_F(StartupOwner, CompletedIdentityAndLaunchFailures) {
    struct Case {
        const char* name;
        std::function<void(StartupRecoveryAccess&, std::filesystem::path&)> edit;
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {"completed", nullptr, "completed"},
        {"another image", [](StartupRecoveryAccess& a, std::filesystem::path&) {
             a.imagePath = [](const StartupRecoveryAccess::Handle&) { return std::optional<std::u16string>(u"/elsewhere/ZorvaneHostTool"); };
         }, "identity_unverified"},
        {"tool missing", [](StartupRecoveryAccess&, std::filesystem::path& t) { t = t.parent_path() / "missing"; }, "launch_failed"},
        {"tool untrusted", [](StartupRecoveryAccess& a, std::filesystem::path&) {
             a.toolPath = []() -> std::filesystem::path { throw Failure("installed_host_required"); };
         }, "launch_failed"},
        {"tool is a link", [](StartupRecoveryAccess&, std::filesystem::path& t) {
             const auto link = t.parent_path() / "link";
             std::filesystem::create_symlink(t, link);
             t = link;
         }, "launch_failed"},
    };
    const std::filesystem::path original = tool;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tool = original;
        StartupRecoveryAccess a = access;
        if (c.edit) c.edit(a, tool);
        WindowsAutologonStartupOwner owner(a);
        owner.start(*stop);
        const auto state = settle(owner);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->run.outcome, c.outcome);
    }
}

// A child that ended before its image was first asked for has no image link in /proc any more;
// as a Windows process handle does, its handle still names the file it was made from.
TEST_F(StartupOwner, AChildThatHasEndedIsStillNamedByItsImage) {
    const StartupRecoveryAccess::Handle process = access.createProcess(tool, u"");
    ASSERT_TRUE(process);
    eventually([&] { return access.exitCode(process).has_value(); }, std::chrono::seconds(20));
    ASSERT_TRUE(access.exitCode(process).has_value());
    EXPECT_EQ(access.imagePath(process), std::optional<std::u16string>(tool.u16string()));
}

TEST_F(StartupOwner, LateOutcomeThenExitCode) {
    const ConnectionGuardPtr held = acquireConnectionLock(kAutologonLockName, 0);
    ASSERT_TRUE(held);
    exitVisible = false;
    WindowsAutologonStartupOwner owner(access);
    owner.start(*stop);
    eventually([&] { return owner.finishedState() != nullptr; }, std::chrono::seconds(20));
    const auto state = owner.finishedState();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->run.pending);
    tick += kStartupRecoveryDeadlineMs;
    owner.poll();
    EXPECT_EQ(state->run.outcome, "outcome_unknown");
    EXPECT_TRUE(state->run.pending);
    exitVisible = true;
    settle(owner);
    EXPECT_EQ(state->run.outcome, "repair_required");
    EXPECT_EQ(state->run.exitCode, 20u);
}

TEST_F(StartupOwner, LateTaskOrStopStartsNothing) {
    for (bool late : {true, false}) {
        SCOPED_TRACE(late ? "late" : "stopped");
        std::function<void()> queued;
        StartupRecoveryAccess a = access;
        a.queueWork = [&](std::function<void()> work) {
            queued = std::move(work);
            return true;
        };
        WindowsAutologonStartupOwner owner(a);
        owner.start(*stop);
        ASSERT_TRUE(queued);
        if (late) {
            tick += kStartupRecoveryDeadlineMs;
        } else {
            owner.setStopFlags();
        }
        queued();
        const auto state = owner.finishedState();
        ASSERT_TRUE(state);
        EXPECT_FALSE(state->run.launched);
        EXPECT_EQ(state->run.outcome, "");
    }
}

}  // namespace
}  // namespace host::autologon
