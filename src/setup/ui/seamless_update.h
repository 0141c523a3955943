// The seamless update as the settings program that asked for it sees it: the one "ready"
// signal, the final status written into its hand-off record, and how the run ends: the new
// settings program opened, the old one opened again after a failure, or the full window shown
// when the user is needed. The window calls these on its thread; what they touch of the machine
// goes through SeamlessAccess.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/ui/setup_state.h"

namespace host::setup {

struct SeamlessAccess {
    // The five status values into the existing hand-off record; a missing record stays missing.
    std::function<void(std::string_view outcome, std::string_view code, std::uint32_t stage, bool attention,
                       bool restartRequired)>
        writeStatus;
    // Sets the hand-off event when it is open.
    std::function<void()> setEvent;
    // The settings program that asked for the update still runs.
    std::function<bool()> askingProgramRunning;
    // Starts the installed settings program of that version; false when it is not found or fails.
    std::function<bool(const std::string& version)> launchSettings;
    // Starts the tray of that version again when it ran before the update and is gone now.
    std::function<void(const std::string& version)> relaunchTray;
    // failure-diagnostic.json for the outer installer, when this program was started by it.
    std::function<void(int step)> writeFailureDiagnostic;
};

struct SeamlessRun {
    bool selfTest = false;
    std::string fromVersion;  // of the hand-off record
    std::u16string failureCode;  // of a start gate that refused

    bool readySignalled = false;
    int readyStage = -1;
    // The last final status, for the self-test verdict.
    std::string outcome;
    std::string code = "-";
    std::uint32_t stage = 0;
    bool statusRestart = false;

    bool launched = false;
    bool launchOnClose = false;
    // In a self-test nothing starts: "new:" or "previous:" and the version are noted instead.
    std::vector<std::string> launches;
};

// Writes only an outcome and code the record accepts; the stage is the step clamped to 0..6.
void recordUpdateStatus(SeamlessRun& run, const SeamlessAccess& access, std::string_view outcome, std::string_view code,
                        int step, bool attention, bool restartRequired);
// Once per run, at the first progress past step 0 while nothing failed and no blocker is known.
void signalReady(SeamlessRun& run, const SeamlessAccess& access, int step);
// The settings program of this version (previous: the hand-off's), at most once per process.
bool launchSettingsProgram(SeamlessRun& run, const SeamlessAccess& access, bool previous);

enum class SeamlessEnd {
    Finished,       // the settings program takes over: the window closes (a self-test's stays for its verdict)
    ShowCompleted,  // the full window in Completed
    ShowFailed,     // the full window in Failed
};
// Once the seamless run is over (the script ended, or the start gate refused).
SeamlessEnd completeSeamlessUpdate(SeamlessRun& run, SetupViewState& state, const SeamlessAccess& access);

}  // namespace host::setup
