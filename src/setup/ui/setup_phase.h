// The setup window's phase machine without the window: what a progress record, the installer's
// end, a command or a close request does to the state, and what the buttons show. The window
// calls these on its thread and carries out the actions they answer (start the script, close,
// ask for a restart).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "setup/engine/restart_actions.h"
#include "setup/engine/setup_progress.h"
#include "setup/ui/setup_state.h"

namespace host::setup {

struct AfterRecord {
    // A seamless update tells the settings program it is under way (once).
    bool readyCondition = false;
    // A non-seamless self-test checks its layouts at step 3.
    bool dpiCheckDue = false;
};

// One record from the pipe reader. Records of a recovery run only keep its outcome.
AfterRecord applyWindowRecord(SetupViewState& state, FailureDiagnostic& diagnostic, const ProgressRecord& record,
                              bool dpiCheckDone);

enum class InstallerEndAction {
    Finished,       // the phase is Completed or Failed now
    StartRecovery,  // start the script in recovery mode; report the start with recoveryStartFailed()
};

// The installer process has ended (exit code unreadable: nothing) and the reader is done or its
// grace time is over.
InstallerEndAction installerEnded(SetupViewState& state, std::optional<std::uint32_t> exitCode);
// The recovery run could not be started.
void recoveryStartFailed(SetupViewState& state);
// Before each script start, the run's own flags are cleared and the window runs.
void resetForRun(SetupViewState& state, bool recovery);
// How long after the installer's end the window waits for a reader that has not finished.
inline constexpr std::uint64_t kReaderGraceMs = 2000;

enum class CommandAction { None, Close, RestartNow, LeaveUpdateMode, StartInstall, CopyDiagnostics, ToggleDetails };
CommandAction commandAction(const SetupViewState& state, int command);
// A blocked update given over to the user: an ordinary install from Ready.
void leaveUpdateMode(SetupViewState& state);

// What one restart attempt leaves: a declined question keeps the prompt open; a request or a
// privilege that may not have been put back turns button 1 into "close".
void applyRestartOutcome(SetupViewState& state, const RestartOutcome& outcome);

enum class CloseAction { Ignore, Destroy, RunningNotice };
CloseAction closeAction(const SetupViewState& state);

struct ButtonView {
    std::u16string caption;
    bool visible = true;
    bool enabled = true;
};
struct MainButtonsView {
    ButtonView button1, button2, button3, button4;
    bool detailsVisible = false;
    bool animating = false;  // the 33 ms timer of the running view
};
MainButtonsView mainButtons(const SetupViewState& state);

// The running view's animation tick: the spinner turns and the bar eases toward step / 6.
void advanceRunningAnimation(SetupViewState& state);

// The splash's progress: its step, the eased fraction and the indeterminate sweep.
struct SplashProgress {
    int step = 0;
    bool determinate = false;
    double shown = 0.0;
    double target = 0.0;
    double phase = 0.0;
    void setStep(int value);
    // True when the splash must repaint.
    bool tick();
};

}  // namespace host::setup
