// Setting up and repairing the virtual display from the elevated settings processes: the
// helper's "status", "install" and "configure" in a fixed order, the settings "display" action
// around it, and the two-step repair whose answers go to the settings program unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "display/virtual/display_helper_runner.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"

namespace host {

inline constexpr char kDisplayApprovalRequired[] = "Administrator approval is required to change machine settings";
inline constexpr char kDisplayHelperMissing[] = "가상 화면 구성 파일이 없습니다. 설치 프로그램을 다시 실행하세요.";
inline constexpr char kDisplayConfigureFailed[] =
    "가상 화면 구성을 완료하지 못했습니다. Windows를 다시 시작한 뒤 확인하세요.";

struct DisplaySetupAccess {
    std::function<bool()> isAdministrator;
    // The helper beside the host executable; the check throws for a query error other than its
    // absence.
    std::function<std::u16string()> helperPath;
    std::function<bool(const std::u16string& path)> helperExists;
    std::function<DisplayHelperOutput(const std::u16string& path, const std::u16string& arguments,
                                      std::uint32_t timeoutMs)>
        runHelper;
    std::function<DisplayState()> displayStatus;
};

// The status answer describes one owned device with its owner marker and nothing foreign.
bool ownedInstallationIntact(const Json& statusOutput);

// Brings the display to ready where it may; a state neither ready nor configurable comes back
// without an error (the caller judges it).
DisplayState setupVirtualDisplay(const DisplaySetupAccess& access);

// Held display maintenance lock; releasing it is destroying it.
using DisplayMaintenanceGuard = std::shared_ptr<void>;

struct SettingsDisplaySetupAccess {
    std::function<DisplayMaintenanceGuard()> lock;  // empty: another maintenance runs
    std::function<DisplayHelperOutput()> catalogStatus;
    std::function<DisplayState()> setup;
    std::function<void()> reload;
};

// The settings "display" action. Throws the reason the display is not usable when the setup
// ends neither ready nor waiting for a reboot, after the reload.
void runSettingsDisplaySetup(const SettingsDisplaySetupAccess& access);

// "Global\ZorvaneHost.DisplayMaintenance" taken without waiting.
DisplayMaintenanceGuard tryDisplayMaintenanceLock();

// The repair's two steps; the runs come back unchanged, whatever the helper answered.
DisplayHelperOutput planDisplayRepair(const DisplaySetupAccess& access);
// Throws "Invalid display repair plan" unless planId is 64 lower-case hexadecimal digits.
DisplayHelperOutput installDisplayRepair(const DisplaySetupAccess& access, const std::string& planId);

DisplaySetupAccess platformDisplaySetupAccess();

}  // namespace host
