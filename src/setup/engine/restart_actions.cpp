#include "setup/engine/restart_actions.h"

#include "foundation/files/data_dir.h"
#include "foundation/text/text.h"
#include "setup/engine/payload_engine.h"
#include "setup/engine/service_update.h"
#include "setup/engine/setup_progress.h"
#include "setup/engine/shortcuts.h"
#include "setup/engine/update_handoff.h"

namespace host::setup {

RestartOutcome runRestartSequence(bool requested, RestartActions& actions) {
    RestartOutcome outcome;
    if (!requested) return outcome;
    if (!actions.confirmRestart()) {
        outcome.kind = 1;
        return outcome;
    }
    const std::uint32_t privilege = actions.enableShutdownPrivilege();
    if (privilege != 0) {
        outcome.kind = 2;
        outcome.error = privilege;
        outcome.restoreError = actions.restorePrivileges();
        return outcome;
    }
    const std::uint32_t restart = actions.requestRestart(kRestartFlags, kRestartReason);
    outcome.kind = restart == 0 ? 4 : 3;
    outcome.error = restart;
    outcome.restoreError = actions.restorePrivileges();
    return outcome;
}

std::optional<std::u16string> restartStatusText(const RestartOutcome& outcome) {
    std::u16string text;
    if (outcome.kind == 4) {
        text = u"Windows\uC5D0 \uC7AC\uC2DC\uC791\uC744 \uC694\uCCAD\uD588\uC5B4\uC694\r\n"
               u"\uC800\uC7A5\uD558\uC9C0 \uC54A\uC740 \uC791\uC5C5\uC774 \uC788\uC73C\uBA74 Windows\uAC00 "
               u"\uC7AC\uC2DC\uC791\uC744 \uBCF4\uB958\uD558\uAC70\uB098 \uCDE8\uC18C\uD560 \uC218 \uC788\uC5B4\uC694. "
               u"\uC774 \uD654\uBA74\uC740 \uC7AC\uC2DC\uC791 \uC644\uB8CC\uB97C \uB73B\uD558\uC9C0 \uC54A\uC544\uC694.";
    } else if (outcome.kind == 2 || outcome.kind == 3) {
        text = u"Windows \uC7AC\uC2DC\uC791\uC744 \uC694\uCCAD\uD558\uC9C0 \uBABB\uD588\uC5B4\uC694\r\n"
               u"\uC624\uB958 \uCF54\uB4DC " +
               toWide(std::to_string(outcome.error)) +
               u" \u00B7 \uB2E4\uC2DC \uC2DC\uB3C4\uD558\uAC70\uB098 \uC124\uCE58 \uCC3D\uC744 \uB2EB\uACE0 "
               u"Windows\uC5D0\uC11C \uC9C1\uC811 \uC7AC\uC2DC\uC791\uD558\uC138\uC694.";
    } else {
        return std::nullopt;
    }
    if (outcome.restoreError != 0) {
        text += u"\r\n\uC7AC\uC2DC\uC791 \uAD8C\uD55C\uC744 \uC6D0\uB798\uB300\uB85C \uB418\uB3CC\uB838\uB294\uC9C0 "
                u"\uD655\uC778\uD558\uC9C0 \uBABB\uD588\uC5B4\uC694. \uC124\uCE58 \uCC3D\uC744 \uB2EB\uC544 "
                u"\uC8FC\uC138\uC694. \uC624\uB958 \uCF54\uB4DC: " +
                toWide(std::to_string(outcome.restoreError)) + u".";
    }
    return text;
}

bool restartSequenceSelfCheck() {
    const auto marks = [](std::u16string text) {
        ProgressSummary summary;
        applyProgressRecord(summary, ProgressRecord{-3, std::move(text)});
        return summary.rebootRequired;
    };
    if (!marks(u"reboot-required-v1") || marks(u"Windows \uC7AC\uC2DC\uC791 \uD544\uC694") ||
        marks(u"reboot-required-v1 extra"))
        return false;
    FakeRestartActions privilege;
    privilege.confirm = true;
    privilege.privilegeError = 1314;
    RestartOutcome outcome = runRestartSequence(true, privilege);
    if (outcome.kind != 2 || outcome.error != 1314 || privilege.restartCalls != 0 || privilege.restoreCalls != 1)
        return false;
    FakeRestartActions refused;
    refused.confirm = true;
    refused.restartError = 1115;
    outcome = runRestartSequence(true, refused);
    if (outcome.kind != 3 || outcome.error != 1115 || refused.restartCalls != 1 || refused.restoreCalls != 1) return false;
    FakeRestartActions restore;
    restore.confirm = true;
    restore.restoreError = 5;
    outcome = runRestartSequence(true, restore);
    return outcome.kind == 4 && outcome.restoreError == 5 && restore.restartCalls == 1 && restore.restoreCalls == 1;
}

TrayRelaunchAccess platformTrayRelaunchAccess() {
    TrayRelaunchAccess access;
    access.isTrayRunning = [] { return isTrayRunning(); };
    access.installedProgramFolder = [](const std::string& version) -> std::optional<std::filesystem::path> {
        const std::optional<InstalledProgram> settings = findInstalledProgram(version);
        if (!settings) return std::nullopt;
        return settings->folder;
    };
    access.isPlainFile = [](const std::filesystem::path& path) {
        const PathAttributes attributes = platformPayloadFileAccess().attributes(path);
        return attributes.error == OpenError::None && !attributes.directory && !attributes.reparsePoint;
    };
    access.launchAsDesktopUser = [](const std::filesystem::path& program, const std::u16string& arguments,
                                    const std::filesystem::path& folder) {
        return launchThroughDesktopShell(platformShortcutAccess(), program, arguments, folder);
    };
    return access;
}

bool relaunchTray(const TrayRelaunchAccess& access, bool trayWasRunning, const std::string& version) {
    if (!trayWasRunning || access.isTrayRunning()) return false;
    const std::optional<std::filesystem::path> folder = access.installedProgramFolder(version);
    if (!folder) return false;
    const std::filesystem::path program = *folder / "ZorvaneHost.exe";
    if (!access.isPlainFile(program)) return false;
    access.launchAsDesktopUser(program, u"--tray", *folder);
    return true;
}

}  // namespace host::setup
