// What the setup window knows about the run it shows: the phase, the progress the script
// reported, the recovery and restart bookkeeping. The window's thread owns it; the texts, the
// layout and the phase machine read and change it without any window.
#pragma once

#include <cstdint>
#include <string>

namespace host::setup {

enum class SetupPhase { Ready = 0, Running = 1, Completed = 2, Failed = 3 };

struct SetupViewState {
    SetupPhase phase = SetupPhase::Ready;
    bool updateMode = false;
    bool preview = false;
    bool selfTest = false;
    bool seamless = false;
    bool driverPackagePresent = false;

    int step = 0;  // 0..6, the highest step reported
    int exitCode = 0;
    int recordCount = 0;
    bool failed = false;
    bool attention = false;
    bool restartRequired = false;
    std::u16string statusText;
    std::u16string attentionText;
    std::u16string blockerCode;

    bool detailsOpen = false;

    // The installer's end and the one automatic recovery.
    std::uint32_t installerExitCode = 0;
    bool recoveryRunning = false;
    bool recoveryFailed = false;
    bool recoveryTried = false;
    std::u16string recoveryMessage;
    std::u16string recoveryAttentionText;
    std::u16string savedFailureText;
    int recoveryResult = 0;  // 1 succeeded, 2 failed, 3 could not start

    // Restart handling.
    bool restartInProgress = false;
    bool restartRequested = false;
    bool privilegeRestoreFailed = false;
    std::u16string restartStatusText;

    // The seamless update could not open the new settings program.
    bool settingsLaunchFailed = false;

    // Animation of the running view.
    double spinPhase = 0.0;
    double shownProgress = 0.0;
};

}  // namespace host::setup
