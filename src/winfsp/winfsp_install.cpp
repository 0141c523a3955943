/*
 * Decides whether WinFsp has to be installed, upgraded or left alone, and turns the installer's
 * exit code into a reason code. ensureWinFsp drives a Backend in a fixed order: read the version,
 * verify the package, run it, check the runtime, record. The settings action wraps that in its own
 * refusals and a JSON answer. The path and presence queries read the machine table directly and do
 * not need a Backend.
 */
#include "winfsp/winfsp_install.h"

#include <filesystem>

#include "foundation/platform/process_facts.h"
#include "foundation/text/json.h"

namespace zorvane::winfsp {

WinFspInstallOutcome ensureWinFsp(Backend& backend, const std::u16string& installerPath) {
    WinFspInstallOutcome outcome;
    bool present = false;
    WinFspVersion installed;
    backend.installedVersion(present, installed);
    const WinFspVersion required = parseWinFspVersion(kRequiredWinFspVersion);
    // An installed WinFsp whose version is unreadable is not treated as older, so it is left in
    // place and only its runtime is checked.
    const bool older = present && installed.valid && versionLess(installed, required);
    if (present && !older) {
        outcome.error = backend.checkRuntime();
        return outcome;
    }
    // Has to precede runInstaller with the same path: Machine starts only a package it has just
    // verified.
    if (!backend.verifyInstaller(installerPath)) {
        outcome.error = "winfsp_package_mismatch";
        return outcome;
    }
    const std::uint32_t result = backend.runInstaller(installerPath);
    if (result == 0 || result == 3010) {
        // Set before the runtime check, so an outcome can say "installed" and still carry an error
        // such as "winfsp_driver_missing".
        outcome.action = present ? "upgraded" : "installed";
        outcome.restart = result == 3010;
        outcome.error = backend.checkRuntime();
        // An upgrade is not recorded, since WinFsp was there before the host touched it.
        if (outcome.error.empty() && !present) backend.recordInstall(kRequiredWinFspVersion);
        return outcome;
    }
    if (result == kInstallerBusy) {
        outcome.error = "winfsp_busy";
    } else if (result == 1625 || result == 1643) {
        // Read as signed, kInstallerNotStarted (0xFFFFFFFF) is -1, and so is any other code with
        // the top bit set negative.
        outcome.error = "winfsp_blocked";
    } else if (static_cast<std::int32_t>(result) < 0) {
        outcome.error = "winfsp_unavailable";
    } else {
        outcome.error = "winfsp_install_failed";
    }
    return outcome;
}

std::string installWinFspAction(Backend& backend, const std::u16string& installerPath, bool alreadyInstalled,
                                bool confirmed) {
    WinFspInstallOutcome outcome;
    // Tested first, so an unconfirmed request gets this answer even when WinFsp is already
    // installed.
    if (!confirmed) {
        outcome.error = "confirmation_required";
    } else if (alreadyInstalled) {
        outcome.error = "winfsp_already_installed";
    } else {
        outcome = ensureWinFsp(backend, installerPath);
    }
    return "{\"action\":" + host::jsonQuote(outcome.action) + ",\"restart\":" + (outcome.restart ? "true" : "false") +
           ",\"error\":" + host::jsonQuote(outcome.error) + "}";
}

std::u16string winFspDllPath(const MachineAccess& access) {
    try {
        return winFspDllPathFrom(access.installDir());
    } catch (const std::exception&) {
        return {};
    }
}

std::u16string winFspDllPath() { return winFspDllPath(platformMachineAccess()); }

bool isWinFspInstalled(const MachineAccess& access) {
    try {
        const std::u16string dll = winFspDllPath(access);
        // Only a plain file counts here, while Machine::existingWinFspDll also accepts a link to a
        // file.
        return !dll.empty() && access.pathKind(dll) == PathKind::File;
    } catch (const std::exception&) {
        return false;
    }
}

bool isWinFspInstalled() { return isWinFspInstalled(platformMachineAccess()); }

std::u16string winFspInstallerPath() {
    const std::filesystem::path program(host::hostExecutablePath());
    return (program.parent_path() / u"winfsp" / kWinFspInstallerName).u16string();
}

}  // namespace zorvane::winfsp
