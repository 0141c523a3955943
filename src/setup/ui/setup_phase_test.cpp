// The setup window's phase machine: records, the installer's end with its recovery, commands,
// closing and the buttons of each phase.
#include <gtest/gtest.h>

#include "setup/ui/setup_phase.h"
#include "setup/ui/setup_texts.h"

namespace host::setup {
namespace {

void feed(SetupViewState& state, std::initializer_list<ProgressRecord> records) {
    FailureDiagnostic diagnostic;
    for (const ProgressRecord& record : records) applyWindowRecord(state, diagnostic, record, false);
}

SetupViewState running() {
    SetupViewState state;
    resetForRun(state, false);
    return state;
}

TEST(SetupPhase, RecordsChangeOnlyWhatTheirCodeNames) {
    SetupViewState state = running();
    feed(state, {{2, u"two"}, {5, u"five"}, {4, u"four"}});
    EXPECT_EQ(state.step, 5);
    EXPECT_EQ(state.statusText, u"four");
    feed(state, {{-3, u"reboot-required-v1 "}, {-3, u"Reboot-required-v1"}, {-4, u"C:\\path"}});
    EXPECT_FALSE(state.restartRequired);
    EXPECT_TRUE(state.blockerCode.empty());
    EXPECT_EQ(state.statusText, u"four");
    feed(state, {{-3, u"reboot-required-v1"}, {-4, u"driver_install_required"}, {-2, u"look"}});
    EXPECT_TRUE(state.restartRequired);
    EXPECT_EQ(state.blockerCode, u"driver_install_required");
    EXPECT_TRUE(state.attention);
    EXPECT_EQ(state.attentionText, u"look");
    EXPECT_EQ(state.recordCount, 9);
    FailureDiagnostic diagnostic;
    applyWindowRecord(state, diagnostic, {-5, u"diagnostic-v1|phase|payload_copy"}, false);
    EXPECT_EQ(diagnostic.phase, "payload_copy");
    feed(state, {{-1, u"broke"}});
    EXPECT_TRUE(state.failed);
    EXPECT_EQ(state.exitCode, 1);
}

TEST(SetupPhase, SeamlessReadyAndSelfTestLayoutCheck) {
    SetupViewState state = running();
    state.seamless = true;
    FailureDiagnostic diagnostic;
    EXPECT_FALSE(applyWindowRecord(state, diagnostic, {0, u"a"}, false).readyCondition);
    EXPECT_TRUE(applyWindowRecord(state, diagnostic, {1, u"b"}, false).readyCondition);
    state.blockerCode = u"driver_install_required";
    EXPECT_FALSE(applyWindowRecord(state, diagnostic, {2, u"c"}, false).readyCondition);

    SetupViewState test = running();
    test.selfTest = true;
    EXPECT_FALSE(applyWindowRecord(test, diagnostic, {2, u"a"}, false).dpiCheckDue);
    EXPECT_TRUE(applyWindowRecord(test, diagnostic, {3, u"b"}, false).dpiCheckDue);
    EXPECT_FALSE(applyWindowRecord(test, diagnostic, {3, u"b"}, true).dpiCheckDue);
}

TEST(SetupPhase, EndWithoutResultStartsOneRecovery) {
    SetupViewState state = running();
    feed(state, {{0, u"a"}, {5, u"b"}});
    EXPECT_EQ(installerEnded(state, 0u), InstallerEndAction::StartRecovery);
    EXPECT_EQ(state.phase, SetupPhase::Failed);
    EXPECT_EQ(state.exitCode, 1);
    EXPECT_EQ(state.statusText, u"중단된 설치를 되돌리고 있어요 · 설치 프로그램이 결과를 남기지 않고 끝났어요.");
    EXPECT_EQ(state.savedFailureText, installerEndedWithoutResultText(false, 5));
    resetForRun(state, true);
    // The recovery run's records only keep its outcome.
    feed(state, {{3, u"ignored"}, {6, u"복구했어요."}});
    EXPECT_EQ(state.step, 5);
    EXPECT_EQ(state.recordCount, 2);
    EXPECT_EQ(installerEnded(state, 0u), InstallerEndAction::Finished);
    EXPECT_EQ(state.phase, SetupPhase::Failed);
    EXPECT_EQ(state.recoveryResult, 1);
    EXPECT_FALSE(state.recoveryRunning);
    EXPECT_EQ(state.statusText, state.savedFailureText + u"\r\n자동 복구: 복구했어요. 설치 EXE로 다시 시도할 수 있어요.");

    // A second end without a result in the same run starts nothing.
    state.phase = SetupPhase::Running;
    EXPECT_EQ(installerEnded(state, 0u), InstallerEndAction::Finished);
    EXPECT_EQ(state.statusText, state.savedFailureText);
}

TEST(SetupPhase, RecoveryOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> exitCode;
        std::vector<ProgressRecord> records;
        int result;
        std::u16string tail;
    };
    const Case cases[] = {
        {"failed with message", 0u, {{-1, u"안 됐어요"}}, 2,
         u"\r\n자동 복구를 마치지 못했어요: 안 됐어요\r\n설치 EXE를 다시 실행하면 중단된 설치를 먼저 되돌린 뒤 다시 설치해요."},
        {"silent", 0u, {}, 2,
         u"\r\n자동 복구를 마치지 못했어요.\r\n설치 EXE를 다시 실행하면 중단된 설치를 먼저 되돌린 뒤 다시 설치해요."},
        {"exit code unreadable", std::nullopt, {{6, u"done"}}, 2,
         u"\r\n자동 복구를 마치지 못했어요.\r\n설치 EXE를 다시 실행하면 중단된 설치를 먼저 되돌린 뒤 다시 설치해요."},
        {"attention appended", 0u, {{6, u"done"}, {-2, u"check"}}, 1,
         u"\r\n자동 복구: done 설치 EXE로 다시 시도할 수 있어요.\r\ncheck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupViewState state = running();
        ASSERT_EQ(installerEnded(state, 3u), InstallerEndAction::StartRecovery);
        resetForRun(state, true);
        FailureDiagnostic diagnostic;
        for (const ProgressRecord& r : c.records) applyWindowRecord(state, diagnostic, r, false);
        installerEnded(state, c.exitCode);
        EXPECT_EQ(state.recoveryResult, c.result);
        EXPECT_EQ(state.statusText, state.savedFailureText + c.tail);
    }
    SetupViewState state = running();
    installerEnded(state, 3u);
    recoveryStartFailed(state);
    EXPECT_EQ(state.recoveryResult, 3);
    EXPECT_FALSE(state.recoveryRunning);
    EXPECT_EQ(state.statusText,
              state.savedFailureText +
                  u"\r\n자동 복구를 시작하지 못했어요. 설치 EXE를 다시 실행하면 중단된 설치를 먼저 되돌린 뒤 다시 설치해요.");
}

TEST(SetupPhase, CleanEndAndReportedFailure) {
    SetupViewState done = running();
    feed(done, {{0, u"a"}, {6, u"b"}});
    EXPECT_EQ(installerEnded(done, 0u), InstallerEndAction::Finished);
    EXPECT_EQ(done.phase, SetupPhase::Completed);
    EXPECT_EQ(done.exitCode, 0);

    SetupViewState failed = running();
    feed(failed, {{3, u"a"}, {-1, u"script said no"}});
    EXPECT_EQ(installerEnded(failed, 1u), InstallerEndAction::Finished);
    EXPECT_EQ(failed.phase, SetupPhase::Failed);
    EXPECT_EQ(failed.statusText, u"script said no");
    EXPECT_FALSE(failed.recoveryTried);
}

TEST(SetupPhase, CommandsAndClosingByPhase) {
    SetupViewState ready;
    EXPECT_EQ(commandAction(ready, 1), CommandAction::StartInstall);
    EXPECT_EQ(commandAction(ready, 2), CommandAction::Close);
    EXPECT_EQ(closeAction(ready), CloseAction::Destroy);
    SetupViewState run = running();
    EXPECT_EQ(commandAction(run, 2), CommandAction::None);  // Escape while running
    EXPECT_EQ(commandAction(run, 1), CommandAction::None);
    EXPECT_EQ(closeAction(run), CloseAction::RunningNotice);
    run.preview = true;
    EXPECT_EQ(closeAction(run), CloseAction::Destroy);

    SetupViewState blocked = running();
    blocked.updateMode = true;
    feed(blocked, {{-4, u"driver_install_required"}, {-1, u"blocked"}});
    installerEnded(blocked, 1u);
    EXPECT_EQ(mainButtons(blocked).button1.caption, u"직접 설치로 계속");
    ASSERT_EQ(commandAction(blocked, 1), CommandAction::LeaveUpdateMode);
    leaveUpdateMode(blocked);
    EXPECT_EQ(blocked.phase, SetupPhase::Ready);
    EXPECT_FALSE(blocked.updateMode);
    EXPECT_EQ(mainButtons(blocked).button1.caption, u"설치 시작");
    EXPECT_EQ(commandAction(blocked, 1), CommandAction::StartInstall);

    SetupViewState restart;
    restart.phase = SetupPhase::Completed;
    restart.step = 6;
    restart.restartRequired = true;
    EXPECT_EQ(commandAction(restart, 1), CommandAction::RestartNow);
    restart.restartRequested = true;
    EXPECT_EQ(commandAction(restart, 1), CommandAction::Close);
    restart.restartInProgress = true;
    EXPECT_EQ(commandAction(restart, 1), CommandAction::None);
    EXPECT_EQ(closeAction(restart), CloseAction::Ignore);
}

// The restart prompt through the fake actions, as "지금 재시작" runs it: what stays open, what
// the completed view says and what button 1 does next.
TEST(SetupPhase, RestartAttemptsThroughTheFake) {
    struct Case {
        const char* name;
        bool confirm;
        std::uint32_t privilegeError, restartError, restoreError;
        bool promptStays, requested, restoreFailed;
        const char16_t* shown;  // in the restart status text; null: the text stays empty
    };
    const Case cases[] = {
        {"declined", false, 0, 0, 0, true, false, false, nullptr},
        {"no privilege", true, 1300, 0, 0, true, false, false, u"오류 코드 1300 · 다시 시도"},
        {"refused", true, 0, 1115, 0, true, false, false, u"오류 코드 1115 · 다시 시도"},
        {"requested", true, 0, 0, 0, false, true, false, u"Windows에 재시작을 요청했어요"},
        {"restore failed", true, 0, 0, 5, false, true, true, u"설치 창을 닫아 주세요. 오류 코드: 5."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupViewState state = running();
        feed(state, {{-3, u"reboot-required-v1"}, {6, u"done"}});
        installerEnded(state, 0u);
        ASSERT_TRUE(isRestartPrompt(state));
        ASSERT_EQ(commandAction(state, 1), CommandAction::RestartNow);
        FakeRestartActions fake;
        fake.confirm = c.confirm;
        fake.privilegeError = c.privilegeError;
        fake.restartError = c.restartError;
        fake.restoreError = c.restoreError;
        state.restartInProgress = true;
        applyRestartOutcome(state, runRestartSequence(true, fake));
        EXPECT_FALSE(state.restartInProgress);
        EXPECT_EQ(isRestartPrompt(state), c.promptStays);
        EXPECT_EQ(commandAction(state, 1), c.promptStays ? CommandAction::RestartNow : CommandAction::Close);
        EXPECT_EQ(state.restartRequested, c.requested);
        EXPECT_EQ(state.privilegeRestoreFailed, c.restoreFailed);
        if (c.shown == nullptr) {
            EXPECT_TRUE(state.restartStatusText.empty());
            EXPECT_EQ(fake.privilegeCalls + fake.restoreCalls, 0);
        } else {
            EXPECT_NE(state.restartStatusText.find(c.shown), std::u16string::npos);
            EXPECT_NE(completionBody(state).find(state.restartStatusText), std::u16string::npos);
        }
    }
}

TEST(SetupPhase, ButtonsByPhase) {
    struct Case {
        const char* name;
        SetupViewState state;
        std::u16string button1, button2;
        bool button2Visible, button3Visible, enabled;
    };
    SetupViewState ready;
    SetupViewState run = running();
    SetupViewState updating = running();
    updating.updateMode = true;
    SetupViewState done;
    done.phase = SetupPhase::Completed;
    done.step = 6;
    SetupViewState prompt = done;
    prompt.restartRequired = true;
    SetupViewState asking = prompt;
    asking.restartInProgress = true;
    SetupViewState failed;
    failed.phase = SetupPhase::Failed;
    failed.statusText = u"x";
    SetupViewState preview;
    preview.preview = true;
    preview.phase = SetupPhase::Running;
    const Case cases[] = {
        {"ready", ready, u"설치 시작", u"취소", true, false, true},
        {"running", run, u"설치 중…", u"닫기", true, false, false},
        {"updating", updating, u"업데이트 중…", u"닫기", true, false, false},
        {"completed", done, u"닫기", u"닫기", false, false, true},
        {"restart prompt", prompt, u"지금 재시작", u"나중에", true, true, true},
        {"restart asking", asking, u"재시작 확인 중…", u"나중에", true, true, false},
        {"failed", failed, u"다시 시도", u"닫기", true, true, true},
        {"preview", preview, u"미리보기 닫기", u"닫기", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MainButtonsView view = mainButtons(c.state);
        EXPECT_EQ(view.button1.caption, c.button1);
        EXPECT_EQ(view.button2.caption, c.button2);
        EXPECT_EQ(view.button2.visible, c.button2Visible);
        EXPECT_EQ(view.button3.visible, c.button3Visible);
        EXPECT_EQ(view.button1.enabled, c.enabled);
        EXPECT_EQ(view.animating, c.state.phase == SetupPhase::Running);
    }
    failed.statusText = u"Host installation failed: Access denied Existing-service restoration: True. more";
    EXPECT_TRUE(mainButtons(failed).button4.visible);
    EXPECT_EQ(mainButtons(failed).button4.caption, u"자세히 보기  +");
    EXPECT_FALSE(mainButtons(failed).detailsVisible);
    failed.detailsOpen = true;
    EXPECT_EQ(mainButtons(failed).button4.caption, u"접기  \u2212");
    EXPECT_TRUE(mainButtons(failed).detailsVisible);
}

TEST(SetupPhase, AnimationEasesAndSplashClampsItsStep) {
    SetupViewState state = running();
    state.step = 3;
    advanceRunningAnimation(state);
    EXPECT_NEAR(state.shownProgress, 0.5 * 0.18, 1e-9);
    EXPECT_NEAR(state.spinPhase, 0.022, 1e-9);
    for (int i = 0; i < 200; ++i) advanceRunningAnimation(state);
    EXPECT_DOUBLE_EQ(state.shownProgress, 0.5);
    EXPECT_LT(state.spinPhase, 1.0);

    SplashProgress splash;
    splash.setStep(9);
    EXPECT_EQ(splash.step, 6);
    EXPECT_TRUE(splash.determinate);
    EXPECT_TRUE(splash.tick());
    EXPECT_NEAR(splash.shown, 0.22, 1e-9);
    splash.setStep(-1);
    EXPECT_EQ(splash.step, 0);
    EXPECT_FALSE(splash.determinate);
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(splash.tick());
    EXPECT_NEAR(splash.phase, 50 * 0.022 - 1.0, 1e-9);
}

}  // namespace
}  // namespace host::setup
