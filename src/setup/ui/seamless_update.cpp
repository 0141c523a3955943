#include "setup/ui/seamless_update.h"

#include <algorithm>

#include "foundation/platform/product_version.h"
#include "foundation/text/text.h"
#include "setup/engine/setup_progress.h"
#include "setup/engine/setup_results.h"
#include "setup/ui/setup_text.h"

namespace host::setup {

void recordUpdateStatus(SeamlessRun& run, const SeamlessAccess& access, std::string_view outcome, std::string_view code,
                        int step, bool attention, bool restartRequired) {
    const auto stage = static_cast<std::uint32_t>(std::clamp(step, 0, 6));
    if (isHandoffOutcome(outcome) && isHandoffCode(code) && access.writeStatus) {
        access.writeStatus(outcome, code, stage, attention, restartRequired);
    }
    if (outcome == "ready") return;
    run.outcome = std::string(outcome);
    run.code = code.empty() ? std::string("-") : std::string(code);
    run.stage = stage;
    run.statusRestart = restartRequired;
}

void signalReady(SeamlessRun& run, const SeamlessAccess& access, int step) {
    if (run.readySignalled) return;
    run.readySignalled = true;
    run.readyStage = step;
    recordUpdateStatus(run, access, "ready", "", step, false, false);
    if (access.setEvent) access.setEvent();
}

bool launchSettingsProgram(SeamlessRun& run, const SeamlessAccess& access, bool previous) {
    if (run.launched) return true;
    const std::string version = previous ? run.fromVersion : std::string(kProductVersion);
    if (run.selfTest) {
        run.launches.push_back((previous ? "previous:" : "new:") + version);
        run.launched = true;
        return true;
    }
    if (access.launchSettings && access.launchSettings(version)) {
        run.launched = true;
        return true;
    }
    return false;
}

SeamlessEnd completeSeamlessUpdate(SeamlessRun& run, SetupViewState& state, const SeamlessAccess& access) {
    const bool succeeded = state.exitCode == 0 && !state.failed && state.step == 6;
    if (succeeded) {
        recordUpdateStatus(run, access, "completed", "", 6, state.attention, state.restartRequired);
        if (access.relaunchTray) access.relaunchTray(std::string(kProductVersion));
        if (state.attention || state.restartRequired) {
            run.launchOnClose = true;
            return SeamlessEnd::ShowCompleted;
        }
        if (launchSettingsProgram(run, access, false)) return SeamlessEnd::Finished;
        state.settingsLaunchFailed = true;
        state.statusText = u"Zorvane Host " + appendDirectionParticle(toWide(kProductVersion)) +
                           u" 업데이트했어요.\r\n새 버전을 자동으로 열지 못했어요. 바탕 화면의 Zorvane Host 설정을 열어 "
                           u"주세요.";
        return SeamlessEnd::ShowCompleted;
    }
    if (!run.selfTest && access.writeFailureDiagnostic) access.writeFailureDiagnostic(state.step);
    const std::string code = failureResultCode(state.blockerCode, run.failureCode, state.statusText);
    if (!run.readySignalled) {
        recordUpdateStatus(run, access, isAttentionFailureCode(code) ? "blocked" : "failed", code, state.step, false,
                           false);
        if (access.setEvent) access.setEvent();
        // That program shows the failure itself.
        if (access.askingProgramRunning && access.askingProgramRunning()) return SeamlessEnd::Finished;
    } else {
        recordUpdateStatus(run, access, "failed", code, state.step, false, false);
        if (access.relaunchTray) access.relaunchTray(run.fromVersion);
    }
    return launchSettingsProgram(run, access, true) ? SeamlessEnd::Finished : SeamlessEnd::ShowFailed;
}

}  // namespace host::setup
