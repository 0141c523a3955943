// The setup program's self-tests and previews without the window: the modes an id selects, the
// fixture a self-test's stand-in script writes, what each self-test expects of the window's
// state, the diagnostics self-check, and the state each preview starts in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "setup/ui/setup_state.h"

namespace host::setup {

struct SetupModes {
    bool updateMode = false;
    bool updateBlockedTest = false;
    int seamlessCase = 0;  // 7..10, else 0
    bool selfTest = false;
    bool preview = false;
};
SetupModes decideSetupModes(int selfTestId, int previewId, bool updateRequested);

// The progress lines (UTF-8, without line ends) and the exit code of a self-test's fixture; the
// recovery run of self-test 11 writes recoveryLines and exits 0.
struct SelfTestFixture {
    std::vector<std::string> lines;
    std::uint32_t exitCode = 0;
};
SelfTestFixture selfTestFixture(int selfTestId);
SelfTestFixture selfTestRecoveryFixture();
// The PowerShell parameters that replay a fixture into the pipe.
std::u16string selfTestFixtureCommand(int selfTestId, std::u16string_view pipeName, bool recovery);

// Step 1 of the verdict of self-tests 1 to 6 and 11: whether the run ended as the id expects.
struct SelfTestFacts {
    bool autoCloseNoted = false;
    int installConfirmations = 0;
};
bool selfTestExpectationHolds(int selfTestId, const SetupViewState& state, const SelfTestFacts& facts);

// The diagnostics text and display sanitising on fixed inputs.
bool checkDiagnosticsFormat();

// The state a preview shows; the window title and timers are the window's.
void applyPreview(int previewId, SetupViewState& state);

}  // namespace host::setup
