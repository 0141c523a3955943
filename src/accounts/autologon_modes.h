// The autologon maintenance commands of the console tool. Each needs administrator rights
// (otherwise it throws "Administrator approval is required to change machine settings"),
// prints one JSON object with a "kind" member on one line and returns 0 on success, else 20.
#pragma once

#include <string>

#include "accounts/autologon/autologon_types.h"

namespace host::autologon {

// "--windows-autologon-startup-recovery": repairs an operation a crash cut short.
int autologonStartupRecoveryMode();
// "--windows-autologon-update-journal-check": whether the recovery record is settled.
int autologonUpdateJournalCheckMode();
// "--windows-autologon-uninstall-cleanup" ["--confirmed"]: switches host-owned automatic logon
// off and deletes the recovery record.
int autologonUninstallCleanupMode(bool confirmed);

// The runs behind the modes, on any access. Results: "unchanged", "recovered" or
// "repair_required"; the phase "absent", "owned", "disabled", "changing" or "unknown";
// "confirmation_required", "unchanged", "cleaned" or "repair_required".
std::string runAutologonStartupRecovery(Access& access);
std::string autologonUpdateJournalPhase(Access& access);
std::string runAutologonUninstallCleanup(Access& access, bool confirmed);

// The output lines, without the line feed.
std::string autologonStartupOutput(const std::string& result);
std::string autologonUpdateJournalOutput(const std::string& phase);
std::string autologonUninstallCleanupOutput(const std::string& result, bool confirmed);

}  // namespace host::autologon
