// The restart after an installation that asked for one, and the tray's relaunch after an update.
// The restart goes through RestartActions so that every branch can be checked with the fake
// without restarting anything; the Windows actions enable the shutdown privilege, ask for a
// planned restart without forcing programs closed, and restore the privilege.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace host::setup {

inline constexpr std::uint32_t kRestartFlags = 2;  // EWX_REBOOT, never EWX_FORCE
// SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_APPLICATION | SHTDN_REASON_MINOR_INSTALLATION
inline constexpr std::uint32_t kRestartReason = 0x80000000u | 0x00040000u | 0x00000002u;

class RestartActions {
public:
    virtual ~RestartActions() = default;
    virtual bool confirmRestart() = 0;
    // Windows error codes, 0 on success.
    virtual std::uint32_t enableShutdownPrivilege() = 0;
    virtual std::uint32_t requestRestart(std::uint32_t flags, std::uint32_t reason) = 0;
    virtual std::uint32_t restorePrivileges() = 0;
};

class FakeRestartActions final : public RestartActions {
public:
    bool confirmRestart() override {
        ++confirmCalls;
        return confirm;
    }
    std::uint32_t enableShutdownPrivilege() override {
        ++privilegeCalls;
        return privilegeError;
    }
    std::uint32_t requestRestart(std::uint32_t flags, std::uint32_t reason) override {
        ++restartCalls;
        lastFlags = flags;
        lastReason = reason;
        return restartError;
    }
    std::uint32_t restorePrivileges() override {
        ++restoreCalls;
        return restoreError;
    }

    bool confirm = false;
    std::uint32_t privilegeError = 0;
    std::uint32_t restartError = 0;
    std::uint32_t restoreError = 0;
    int confirmCalls = 0;
    int privilegeCalls = 0;
    int restartCalls = 0;
    int restoreCalls = 0;
    std::uint32_t lastFlags = 0;
    std::uint32_t lastReason = 0;
};

// The actions on this machine; `confirm` asks the user (the setup window's confirmation).
// The token is restored and closed when the object goes, at the latest.
std::unique_ptr<RestartActions> makeWindowsRestartActions(std::function<bool()> confirm);

struct RestartOutcome {
    // 0 not requested, 1 declined, 2 privilege not enabled, 3 Windows refused, 4 requested.
    int kind = 0;
    std::uint32_t error = 0;
    std::uint32_t restoreError = 0;
};

RestartOutcome runRestartSequence(bool requested, RestartActions& actions);
// The completed view's restart status text for an attempt; nothing for kinds 0 and 1.
std::optional<std::u16string> restartStatusText(const RestartOutcome& outcome);
bool restartSequenceSelfCheck();

struct TrayRelaunchAccess {
    // The tray's single-instance mutex "Local\ZorvaneHostTray" exists.
    std::function<bool()> isTrayRunning;
    // The folder of the settings program of the installed host of that version.
    std::function<std::optional<std::filesystem::path>(const std::string& version)> installedProgramFolder;
    // A regular file, not a directory or a reparse point.
    std::function<bool(const std::filesystem::path&)> isPlainFile;
    // Starts the program unelevated as the desktop user; the result is not looked at.
    std::function<bool(const std::filesystem::path& program, const std::u16string& arguments,
                       const std::filesystem::path& folder)>
        launchAsDesktopUser;
};

bool isTrayRunning();
// This machine: the installed host found by its manifest under Program Files, the start
// through the desktop shell.
TrayRelaunchAccess platformTrayRelaunchAccess();

// Starts ZorvaneHost "--tray" again when it ran before the update and is gone now; true when
// a start was attempted.
bool relaunchTray(const TrayRelaunchAccess& access, bool trayWasRunning, const std::string& version);

}  // namespace host::setup
