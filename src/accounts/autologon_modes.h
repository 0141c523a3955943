// The autologon maintenance commands of the console tool.
#pragma once

namespace host::autologon {

// "--windows-autologon-startup-recovery": repairs autologon state left by an earlier run and
// prints its outcome. Returns the exit code.
int runAutologonStartupRecovery();

// "--windows-autologon-update-journal-check": checks the autologon update journal. Returns the
// exit code.
int runAutologonUpdateJournalCheck();

// "--windows-autologon-uninstall-cleanup" ["--confirmed"]: removes the host's autologon
// changes before uninstall; confirmed is true with "--confirmed". Returns the exit code.
int runAutologonUninstallCleanup(bool confirmed);

}  // namespace host::autologon
