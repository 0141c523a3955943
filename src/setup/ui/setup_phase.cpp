#include "setup/ui/setup_phase.h"

#include <cmath>

#include "foundation/text/text.h"
#include "setup/ui/setup_texts.h"

namespace host::setup {

AfterRecord applyWindowRecord(SetupViewState& state, FailureDiagnostic& diagnostic, const ProgressRecord& record,
                              bool dpiCheckDone) {
    if (state.recoveryRunning) {
        if (record.code == -1) {
            state.recoveryFailed = true;
            state.recoveryMessage = record.text;
        } else if (record.code == -2) {
            state.recoveryAttentionText = record.text;
        } else if (record.code == 6) {
            state.recoveryMessage = record.text;
        }
        return {};
    }
    ++state.recordCount;
    switch (record.code) {
        case -5:
            readDiagnosticLine(diagnostic, toUtf8(record.text));
            break;
        case -4:
            if (isAttentionFailureCode(std::u16string_view(record.text))) state.blockerCode = record.text;
            break;
        case -3:
            if (record.text == u"reboot-required-v1") state.restartRequired = true;
            break;
        default:
            state.statusText = record.text;
            if (record.code == -2) {
                state.attention = true;
                state.attentionText = record.text;
            } else if (record.code == -1) {
                state.failed = true;
                state.exitCode = 1;
            } else if (record.code >= state.step) {
                state.step = record.code;
            }
            break;
    }
    AfterRecord after;
    after.readyCondition = state.seamless && state.step > 0 && !state.failed && state.blockerCode.empty();
    after.dpiCheckDue = state.selfTest && !state.seamless && state.step == 3 && !state.failed && !dpiCheckDone;
    return after;
}

InstallerEndAction installerEnded(SetupViewState& state, std::optional<std::uint32_t> exitCode) {
    constexpr std::uint32_t kStillActive = 259;
    const std::uint32_t code = exitCode.value_or(1);
    if (state.recoveryRunning) {
        state.recoveryRunning = false;
        state.phase = SetupPhase::Failed;
        state.exitCode = 1;
        const bool succeeded = code == 0 && !state.recoveryFailed && !state.recoveryMessage.empty();
        std::u16string text = state.savedFailureText;
        if (succeeded) {
            text += u"\r\n자동 복구: " + state.recoveryMessage + u" 설치 EXE로 다시 시도할 수 있어요.";
            state.recoveryResult = 1;
        } else {
            text += u"\r\n자동 복구를 마치지 못했어요";
            text += state.recoveryFailed ? u": " + state.recoveryMessage : u".";
            text += u"\r\n설치 EXE를 다시 실행하면 중단된 설치를 먼저 되돌린 뒤 다시 설치해요.";
            state.recoveryResult = 2;
        }
        if (!state.recoveryAttentionText.empty()) text += u"\r\n" + state.recoveryAttentionText;
        state.statusText = std::move(text);
        return InstallerEndAction::Finished;
    }
    if (code != kStillActive) state.installerExitCode = code;
    if (code != 0 || state.failed || state.step != 6) {
        state.exitCode = 1;
        state.phase = SetupPhase::Failed;
        if (!state.failed) {
            state.savedFailureText = installerEndedWithoutResultText(false, state.step);
            state.statusText = state.savedFailureText;
            if (!state.recoveryTried) {
                state.recoveryTried = true;
                state.recoveryRunning = true;
                state.recoveryFailed = false;
                state.recoveryMessage.clear();
                state.recoveryAttentionText.clear();
                state.statusText = u"중단된 설치를 되돌리고 있어요 · 설치 프로그램이 결과를 남기지 않고 끝났어요.";
                return InstallerEndAction::StartRecovery;
            }
        }
        return InstallerEndAction::Finished;
    }
    state.exitCode = 0;
    state.phase = SetupPhase::Completed;
    return InstallerEndAction::Finished;
}

void recoveryStartFailed(SetupViewState& state) {
    state.recoveryRunning = false;
    state.recoveryResult = 3;
    state.phase = SetupPhase::Failed;
    state.statusText = state.savedFailureText +
                       u"\r\n자동 복구를 시작하지 못했어요. 설치 EXE를 다시 실행하면 중단된 설치를 먼저 되돌린 뒤 다시 설치해요.";
}

void resetForRun(SetupViewState& state, bool recovery) {
    if (!recovery) {
        state.step = 0;
        state.recordCount = 0;
        state.failed = false;
        state.attention = false;
        state.detailsOpen = false;
        state.restartRequired = false;
        state.restartInProgress = false;
        state.restartRequested = false;
        state.privilegeRestoreFailed = false;
        state.attentionText.clear();
        state.statusText.clear();
        state.restartStatusText.clear();
        state.exitCode = 0;
        state.installerExitCode = 0;
        state.blockerCode.clear();
        state.recoveryRunning = false;
        state.recoveryTried = false;
        state.savedFailureText.clear();
        state.recoveryResult = 0;
        state.settingsLaunchFailed = false;
    }
    state.phase = SetupPhase::Running;
}

CommandAction commandAction(const SetupViewState& state, int command) {
    if (state.restartInProgress) return CommandAction::None;
    const bool result = state.phase == SetupPhase::Completed || state.phase == SetupPhase::Failed;
    switch (command) {
        case 1:
            if (state.phase == SetupPhase::Completed) {
                if (state.exitCode == 0 && !state.failed && state.step == 6 && state.restartRequired &&
                    !state.restartRequested && !state.privilegeRestoreFailed) {
                    return CommandAction::RestartNow;
                }
                return CommandAction::Close;
            }
            if (state.preview) return CommandAction::Close;
            if (state.phase == SetupPhase::Failed && state.updateMode && !state.blockerCode.empty() && !state.selfTest) {
                return CommandAction::LeaveUpdateMode;
            }
            // Button 1 is disabled while the script runs; Enter must not start a second run.
            if (state.phase == SetupPhase::Running) return CommandAction::None;
            return CommandAction::StartInstall;
        case 2:
            return state.phase != SetupPhase::Running ? CommandAction::Close : CommandAction::None;
        case 3:
            return result ? CommandAction::CopyDiagnostics : CommandAction::None;
        case 4:
            return result && hasExtraDetails(state) ? CommandAction::ToggleDetails : CommandAction::None;
        default:
            return CommandAction::None;
    }
}

void leaveUpdateMode(SetupViewState& state) {
    state.updateMode = false;
    state.blockerCode.clear();
    state.statusText.clear();
    state.phase = SetupPhase::Ready;
}

void applyRestartOutcome(SetupViewState& state, const RestartOutcome& outcome) {
    state.restartInProgress = false;
    const std::optional<std::u16string> text = restartStatusText(outcome);
    if (!text) return;
    if (outcome.kind == 4) state.restartRequested = true;
    if (outcome.restoreError != 0) state.privilegeRestoreFailed = true;
    state.restartStatusText = *text;
}

CloseAction closeAction(const SetupViewState& state) {
    if (state.restartInProgress) return CloseAction::Ignore;
    if (state.phase != SetupPhase::Running || state.preview) return CloseAction::Destroy;
    return CloseAction::RunningNotice;
}

MainButtonsView mainButtons(const SetupViewState& state) {
    MainButtonsView view;
    const bool running = state.phase == SetupPhase::Running && !state.preview;
    view.button1.enabled = !running && !state.restartInProgress;
    view.button2.enabled = view.button1.enabled;
    if (isRestartPrompt(state) || state.restartInProgress) {
        view.button1.caption = state.restartInProgress ? u"재시작 확인 중…" : u"지금 재시작";
        view.button2.caption = u"나중에";
        view.button2.visible = true;
    } else {
        if (state.preview) {
            view.button1.caption = u"미리보기 닫기";
        } else if (state.phase == SetupPhase::Running) {
            view.button1.caption = state.updateMode ? u"업데이트 중…" : u"설치 중…";
        } else if (state.phase == SetupPhase::Ready) {
            view.button1.caption = u"설치 시작";
        } else if (state.phase == SetupPhase::Failed) {
            view.button1.caption = state.updateMode && !state.blockerCode.empty() ? u"직접 설치로 계속" : u"다시 시도";
        } else {
            view.button1.caption = u"닫기";
        }
        view.button2.caption = state.phase == SetupPhase::Ready ? u"취소" : u"닫기";
        view.button2.visible = state.phase != SetupPhase::Completed && !state.preview;
    }
    view.button3.caption = u"진단 복사";
    view.button3.visible = hasResultRows(state);
    view.button3.enabled = !running && !state.restartInProgress;
    const bool result = state.phase == SetupPhase::Completed || state.phase == SetupPhase::Failed;
    view.button4.visible = result && hasExtraDetails(state);
    view.button4.enabled = !state.restartInProgress;
    view.button4.caption = state.detailsOpen ? u"접기  \u2212" : u"자세히 보기  +";
    view.detailsVisible = view.button4.visible && state.detailsOpen;
    view.animating = state.phase == SetupPhase::Running;
    return view;
}

void advanceRunningAnimation(SetupViewState& state) {
    state.spinPhase += 0.022;
    if (state.spinPhase >= 1.0) state.spinPhase -= 1.0;
    const double target = state.step / 6.0;
    if (std::fabs(target - state.shownProgress) > 0.001) {
        state.shownProgress += (target - state.shownProgress) * 0.18;
    } else {
        state.shownProgress = target;
    }
}

void SplashProgress::setStep(int value) {
    step = value > 6 ? 6 : value < 0 ? 0 : value;
    determinate = value >= 1;
    target = step / 6.0;
}

bool SplashProgress::tick() {
    if (determinate) {
        if (std::fabs(target - shown) <= 0.001) return false;
        shown += (target - shown) * 0.22;
        return true;
    }
    phase += 0.022;
    if (phase > 1.0) phase -= 1.0;
    return true;
}

}  // namespace host::setup
