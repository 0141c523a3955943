// ZorvaneHostSetup's entry: the administrator gate, the mode, and the service update's parent
// proof. The program's main hands the windowed modes to the setup window, which sits above the
// engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "setup/engine/setup_arguments.h"
#include "setup/engine/update_handoff.h"

namespace host::setup {

inline constexpr int kExitNotAdministrator = 740;
inline constexpr int kExitForeignParent = 5;

struct SetupEntryEnvironment {
    std::function<bool()> isAdministrator;
    // The message box of a windowed start without administrator rights.
    std::function<void()> showAdministratorMessage;
    // The staging folder of the outer installer that started this process, if it did.
    std::function<std::optional<std::filesystem::path>()> stagedInstallerFolder;
    std::function<int(const std::filesystem::path& resultFolder, bool allowDowngrade)> runServiceUpdate;
    // One line on standard error: why a command-line run did nothing (empty: said nowhere).
    std::function<void(const std::string&)> writeError;
    std::function<std::optional<UpdateHandoffRecord>()> readHandoff;
    // Now as a FILETIME (100 ns since 1601, UTC).
    std::function<std::uint64_t()> nowFiletime;
    std::function<int(const SetupCommand&, const std::optional<UpdateHandoffRecord>&)> runWindow;
};

// The arguments after the program path; answers the process exit code.
int runSetupEntry(const std::vector<std::u16string>& arguments, const SetupEntryEnvironment& environment);

// Every member but runWindow, which the program's main gives.
SetupEntryEnvironment platformSetupEntryEnvironment();

// The system clock as a FILETIME.
std::uint64_t currentFiletime();

// Platform pieces of the entry.
void showAdministratorMessage();
// Windows PowerShell of the system folder; on the simulated machine
// $ROOT/machine/install-script-interpreter stands in for it.
std::filesystem::path scriptInterpreterPath();
std::filesystem::path runningProgramFolder();

}  // namespace host::setup
