// The tray and the settings window as process modes of the host executable.
#pragma once

#include <string>

namespace host {

// "--settings-rpc-stdin": JSON requests and replies over standard input and output for the
// settings program. Changes require an administrator. Returns the exit code.
int settingsRpc();

// "--tray" / "--tray-selftest": the notification-area tray, one instance per session.
// Returns the exit code.
int trayMain(bool selfTest);

// "--settings-selftest": shows the settings window at the layout scale (0 or less: the system
// DPI), places text into its first field and runs the self-test. Returns 0 when it passed.
int settingsWindowSelfTest(const std::u16string& text, double layoutScale);

}  // namespace host
