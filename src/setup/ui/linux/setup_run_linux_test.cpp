// The setup window's runs with the real runner, pipe and process code: the script is
// tools/fake_install_script.py replaying each self-test's fixture, and the test stands in for
// the window's message loop (records first, then the 100 ms poll).
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>

#include "foundation/crypto/crypto.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "setup/engine/setup_arguments.h"
#include "setup/ui/self_tests.h"
#include "setup/ui/setup_run.h"

namespace host::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SetupWindowRunTest : public LinuxRootTest {
protected:
    fs::path program = root.path() / "setup";
    std::mutex mutex;
    std::deque<ProgressRecord> posted;
    SetupViewState state;

    void SetUp() override { fs::create_directories(program); }

    void scenario(const std::vector<std::string>& lines, std::uint32_t exitCode,
                  const std::vector<std::string>& recovery = {}) {
        std::ofstream out(program / "Install.ps1");
        for (const std::string& line : lines) out << "send " << line << "\n";
        out << "exit " << exitCode << "\n";
        if (!recovery.empty()) {
            out << "recovery:\n";
            for (const std::string& line : recovery) out << "send " << line << "\n";
            out << "exit 0\n";
        }
    }

    std::unique_ptr<SetupRunController> controller(ScriptRunAccess access = platformScriptRunAccess()) {
        const fs::path script = program / "Install.ps1";
        return std::make_unique<SetupRunController>(
            state, std::move(access), sharedCryptoAccess(),
            [this, script](bool recovery, const std::u16string& pipe) {
                ScriptStart start;
                start.application = fs::path(ZORVANE_SOURCE_DIR) / "tools" / "fake_install_script.py";
                start.workingFolder = program;
                start.arguments = recovery ? buildRecoveryArguments(script.u16string(), pipe)
                                           : buildScriptArguments(true, false, false, false, script.u16string(), pipe);
                return start;
            },
            [this](ProgressRecord record) {
                std::lock_guard lock(mutex);
                posted.push_back(std::move(record));
            });
    }

    // The window's loop until the run has finished: posted records before each poll.
    bool runToEnd(SetupRunController& run) {
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::deque<ProgressRecord> records;
            {
                std::lock_guard lock(mutex);
                records.swap(posted);
            }
            for (const ProgressRecord& record : records) run.takeRecord(record, false);
            const auto now = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
            if (run.poll(now + 1) == InstallerEndAction::Finished) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(SetupWindowRunTest, SelfTestFixturesMeetTheirExpectations) {
    for (int id : {1, 2, 3, 4, 5, 6, 11}) {
        SCOPED_TRACE(id);
        state = SetupViewState{};
        const SetupModes modes = decideSetupModes(id, -1, false);
        state.updateMode = modes.updateMode;
        state.selfTest = modes.selfTest;
        const SelfTestFixture fixture = selfTestFixture(id);
        scenario(fixture.lines, fixture.exitCode, id == 11 ? selfTestRecoveryFixture().lines : std::vector<std::string>{});
        auto run = controller();
        resetForRun(state, false);
        ASSERT_EQ(run->launch(false), SetupRunController::Launch::Started);
        ASSERT_TRUE(runToEnd(*run));
        SelfTestFacts facts;
        facts.autoCloseNoted = state.updateMode && state.phase == SetupPhase::Completed && !state.attention &&
                               !state.restartRequired;
        EXPECT_TRUE(selfTestExpectationHolds(id, state, facts))
            << "records=" << state.recordCount << " step=" << state.step << " phase=" << static_cast<int>(state.phase);
    }
}

TEST_F(SetupWindowRunTest, OneExtraRecordFailsTheCount) {
    SelfTestFixture fixture = selfTestFixture(1);
    fixture.lines.insert(fixture.lines.begin() + 2, "4|extra");
    scenario(fixture.lines, fixture.exitCode);
    auto run = controller();
    resetForRun(state, false);
    ASSERT_EQ(run->launch(false), SetupRunController::Launch::Started);
    ASSERT_TRUE(runToEnd(*run));
    EXPECT_EQ(state.phase, SetupPhase::Completed);
    EXPECT_EQ(state.recordCount, 4);
    EXPECT_FALSE(selfTestExpectationHolds(1, state, {}));
}

TEST_F(SetupWindowRunTest, ReaderStoppedByAFloodShowsTheRunFailed) {
    {
        std::ofstream out(program / "Install.ps1");
        out << "send 0|start\nflood 20000\nwrite-until-closed 0\n";
    }
    auto run = controller();
    resetForRun(state, false);
    ASSERT_EQ(run->launch(false), SetupRunController::Launch::Started);
    ASSERT_TRUE(runToEnd(*run));
    EXPECT_EQ(state.phase, SetupPhase::Failed);
    EXPECT_TRUE(state.recoveryTried);
    EXPECT_EQ(state.recoveryResult, 2);
    EXPECT_NE(state.statusText.find(u"자동 복구를 마치지 못했어요."), std::u16string::npos);
}

TEST_F(SetupWindowRunTest, AStartThatFailsLeavesNothingRunning) {
    ScriptRunAccess access = platformScriptRunAccess();
    access.startProcess = [](const ScriptStart&) { return std::unique_ptr<ScriptProcess>(); };
    auto run = controller(access);
    EXPECT_EQ(run->launch(false), SetupRunController::Launch::NotStarted);
    EXPECT_FALSE(run->running());
    EXPECT_EQ(SetupRunController::launchFailureText(SetupRunController::Launch::NotStarted),
              u"실행 또는 관리자 승인이 취소됐어요. 다시 시도할 수 있어요.");
    EXPECT_EQ(run->poll(1000), std::nullopt);

    // Recovery that cannot start after a run without a result.
    state = SetupViewState{};
    scenario({"0|start"}, 0);
    int starts = 0;
    ScriptRunAccess once = platformScriptRunAccess();
    once.startProcess = [&starts, base = once.startProcess](const ScriptStart& start) {
        return ++starts == 1 ? base(start) : std::unique_ptr<ScriptProcess>();
    };
    auto second = controller(once);
    resetForRun(state, false);
    ASSERT_EQ(second->launch(false), SetupRunController::Launch::Started);
    ASSERT_TRUE(runToEnd(*second));
    EXPECT_EQ(state.recoveryResult, 3);
    EXPECT_EQ(state.phase, SetupPhase::Failed);
}

}  // namespace
}  // namespace host::setup
