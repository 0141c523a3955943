// The seamless update's end over a recording machine: the status the settings program finds in
// its record, the event, which settings program opens, and when the full window is shown.
#include <gtest/gtest.h>

#include "setup/ui/seamless_update.h"

namespace host::setup {
namespace {

struct Machine {
    std::vector<std::string> statuses;  // "outcome|code|stage|attention|restart"
    int events = 0;
    bool askingRunning = false;
    bool launchWorks = true;
    std::vector<std::string> launched;
    std::vector<std::string> trays;
    int diagnostics = 0;

    SeamlessAccess access() {
        SeamlessAccess a;
        a.writeStatus = [this](std::string_view outcome, std::string_view code, std::uint32_t stage, bool attention,
                               bool restart) {
            statuses.push_back(std::string(outcome) + "|" + std::string(code) + "|" + std::to_string(stage) + "|" +
                               (attention ? "1" : "0") + "|" + (restart ? "1" : "0"));
        };
        a.setEvent = [this] { ++events; };
        a.askingProgramRunning = [this] { return askingRunning; };
        a.launchSettings = [this](const std::string& version) {
            launched.push_back(version);
            return launchWorks;
        };
        a.relaunchTray = [this](const std::string& version) { trays.push_back(version); };
        a.writeFailureDiagnostic = [this](int) { ++diagnostics; };
        return a;
    }
};

SetupViewState ended(int step, bool failed, std::u16string blocker = {}) {
    SetupViewState state;
    state.seamless = true;
    state.step = step;
    state.failed = failed;
    state.exitCode = failed ? 1 : 0;
    state.blockerCode = std::move(blocker);
    return state;
}

TEST(SeamlessUpdate, ReadyIsSignalledOnceAndNeverRemembered) {
    Machine machine;
    SeamlessRun run;
    signalReady(run, machine.access(), 2);
    signalReady(run, machine.access(), 4);
    EXPECT_EQ(machine.statuses, (std::vector<std::string>{"ready||2|0|0"}));
    EXPECT_EQ(machine.events, 1);
    EXPECT_EQ(run.readyStage, 2);
    EXPECT_EQ(run.outcome, "");  // "ready" is not the final status
}

TEST(SeamlessUpdate, EndsByOutcome) {
    struct Case {
        const char* name;
        SetupViewState state;
        bool ready;
        bool askingRunning;
        bool launchWorks;
        std::u16string failureCode;
        SeamlessEnd end;
        std::vector<std::string> statuses;
        std::vector<std::string> launched;  // versions asked of launchSettings
        std::vector<std::string> trays;
        int events;
    };
    SetupViewState attention = ended(6, false);
    attention.attention = true;
    SetupViewState restart = ended(6, false);
    restart.restartRequired = true;
    SetupViewState rollback = ended(3, true);
    rollback.statusText = u"Host installation failed: x Existing-service restoration: False.";
    const Case cases[] = {
        {"clean success", ended(6, false), true, false, true, {}, SeamlessEnd::Finished,
         {"completed||6|0|0"}, {"1.0.0"}, {"1.0.0"}, 0},
        {"attention waits for the close", attention, true, false, true, {}, SeamlessEnd::ShowCompleted,
         {"completed||6|1|0"}, {}, {"1.0.0"}, 0},
        {"restart waits for the close", restart, true, false, true, {}, SeamlessEnd::ShowCompleted,
         {"completed||6|0|1"}, {}, {"1.0.0"}, 0},
        {"new settings do not open", ended(6, false), true, false, false, {}, SeamlessEnd::ShowCompleted,
         {"completed||6|0|0"}, {"1.0.0"}, {"1.0.0"}, 0},
        {"blocked before ready, asker shows it", ended(0, true, u"driver_install_required"), false, true, true, {},
         SeamlessEnd::Finished, {"blocked|driver_install_required|0|0|0"}, {}, {}, 1},
        {"blocked before ready, asker gone", ended(0, true, u"driver_install_required"), false, false, true, {},
         SeamlessEnd::Finished, {"blocked|driver_install_required|0|0|0"}, {"0.0.1"}, {}, 1},
        {"same blocker after ready fails", ended(3, true, u"driver_install_required"), true, true, true, {},
         SeamlessEnd::Finished, {"failed|driver_install_required|3|0|0"}, {"0.0.1"}, {"0.0.1"}, 0},
        {"rollback failed, nothing opens", rollback, true, false, false, {}, SeamlessEnd::ShowFailed,
         {"failed|rollback_failed|3|0|0"}, {"0.0.1"}, {"0.0.1"}, 0},
        {"a path as failure code is never written", ended(0, true), false, false, true, u"C:\\Users\\secret",
         SeamlessEnd::Finished, {"failed|install_failed|0|0|0"}, {"0.0.1"}, {}, 1},
        {"start gate's code", ended(0, true), false, false, true, u"update_not_newer", SeamlessEnd::Finished,
         {"failed|update_not_newer|0|0|0"}, {"0.0.1"}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        machine.askingRunning = c.askingRunning;
        machine.launchWorks = c.launchWorks;
        SeamlessRun run;
        run.fromVersion = "0.0.1";
        run.readySignalled = c.ready;
        run.failureCode = c.failureCode;
        SetupViewState state = c.state;
        EXPECT_EQ(completeSeamlessUpdate(run, state, machine.access()), c.end);
        EXPECT_EQ(machine.statuses, c.statuses);
        EXPECT_EQ(machine.launched, c.launched);
        EXPECT_EQ(machine.trays, c.trays);
        EXPECT_EQ(machine.events, c.events);
        EXPECT_EQ(machine.diagnostics, state.failed ? 1 : 0);
        EXPECT_EQ(run.launchOnClose, c.state.attention || c.state.restartRequired);
        if (std::string(c.name) == "new settings do not open") {
            EXPECT_TRUE(state.settingsLaunchFailed);
            EXPECT_EQ(state.statusText,
                      u"Zorvane Host 1.0.0으로 업데이트했어요.\r\n새 버전을 자동으로 열지 못했어요. 바탕 화면의 Zorvane Host "
                      u"설정을 열어 주세요.");
        }
    }
}

// In a self-test nothing starts and no diagnostic is written; the launches are noted once.
TEST(SeamlessUpdate, SelfTestNotesLaunchesOnce) {
    Machine machine;
    SeamlessRun run;
    run.selfTest = true;
    run.fromVersion = "0.0.1";
    SetupViewState failed = ended(3, true);
    run.readySignalled = true;
    EXPECT_EQ(completeSeamlessUpdate(run, failed, machine.access()), SeamlessEnd::Finished);
    EXPECT_TRUE(launchSettingsProgram(run, machine.access(), false));
    EXPECT_EQ(run.launches, (std::vector<std::string>{"previous:0.0.1"}));
    EXPECT_TRUE(machine.launched.empty());
    EXPECT_EQ(machine.diagnostics, 0);
    EXPECT_EQ(run.outcome, "failed");
    EXPECT_EQ(run.code, "install_failed");
    EXPECT_EQ(run.stage, 3u);

    // An outcome the record does not accept is remembered but never written.
    recordUpdateStatus(run, machine.access(), "crashed", "", 9, false, true);
    EXPECT_EQ(machine.statuses.size(), 1u);
    EXPECT_EQ(run.stage, 6u);
    EXPECT_EQ(run.code, "-");
}

}  // namespace
}  // namespace host::setup
