// Installing WinFsp when a person asks for it: the decision (install, upgrade or leave alone),
// how the installer's result is reported, the settings action around it, where the shipped
// installer sits, and whether WinFsp is installed.
#pragma once

#include <string>

#include "winfsp/winfsp_machine.h"

namespace zorvane::winfsp {

inline constexpr char kRequiredWinFspVersion[] = "2.1.25156";
inline constexpr char16_t kWinFspInstallerName[] = u"winfsp-2.1.25156.msi";

struct WinFspInstallOutcome {
    std::string error;               // a reason code, empty on success
    std::string action = "skipped";  // "skipped", "installed" or "upgraded"
    bool restart = false;
};

// Brings WinFsp to at least the required version; blocks while the installer runs. Never throws.
WinFspInstallOutcome ensureWinFsp(Backend& backend, const std::u16string& installerPath);

// {"action":..,"restart":..,"error":..}: "confirmation_required" unless confirmed,
// "winfsp_already_installed" when it is, else ensureWinFsp's outcome.
std::string installWinFspAction(Backend& backend, const std::u16string& installerPath, bool alreadyInstalled,
                                bool confirmed);

// The WinFsp DLL's path from its installation key; empty when the key names none.
std::u16string winFspDllPath();
std::u16string winFspDllPath(const MachineAccess& access);
// The DLL exists and is neither a directory nor a reparse point. Never throws.
bool isWinFspInstalled();
bool isWinFspInstalled(const MachineAccess& access);
// The running program's folder, "winfsp", the installer's name. Throws when the program's path
// cannot be read.
std::u16string winFspInstallerPath();

}  // namespace zorvane::winfsp
