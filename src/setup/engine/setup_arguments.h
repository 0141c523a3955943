// ZorvaneHostSetup's command line and the install script's: the mode the switches choose, the
// result protocol the host asked for, the script's switches, and the version order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::setup {

struct SetupCommand {
    bool serviceUpdate = false;
    bool allowDowngrade = false;
    bool updateRequested = false;
    int selfTestId = 0;   // 0: none
    int previewId = -1;   // -1: none
};

// The arguments after the program path, compared exactly and as whole elements.
SetupCommand parseSetupCommand(const std::vector<std::u16string>& arguments);

// ZORVANE_HOST_UPDATE_RESULT_PROTOCOL: protocol 2 only for exactly "2".
bool resultProtocol2(const std::optional<std::u16string>& value);

// The Windows PowerShell arguments after its own quoted path, ending with
// "-ProgressPipe <name>".
std::u16string buildScriptArguments(bool omitElevation, bool driverPackage, bool unattended, bool launch,
                                    std::u16string_view scriptPath, std::u16string_view pipeName);
std::u16string buildRecoveryArguments(std::u16string_view scriptPath, std::u16string_view pipeName);

// Numeric order of "a.b.c" versions; a text that is not three numbers is lower than anything.
bool versionLess(std::string_view a, std::string_view b);

// The settings program's file name and its argument.
inline constexpr std::u16string_view kSettingsProgram = u"ZorvaneHostSettings.exe";

}  // namespace host::setup
