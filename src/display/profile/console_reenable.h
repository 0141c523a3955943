// Before a native reset throws the profile journals away, the console tool makes sure a console
// display is active again in its own session: it refuses while a display of the virtual display
// driver is still active, turns the console path a stream profile switched off back on when the
// profile names it on this very machine, and verifies the result. Runs in the settings RPC's
// process while the service waits for the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "display/profile/native_reset_messages.h"
#include "display/topology/ccd/ccd_records.h"
#include "display/topology/console_profile/console_identity.h"

namespace host {

struct NativeConsoleReenableAccess {
    // May this process change the console display now; asked before anything, before the
    // validation and before the configurations are compared.
    std::function<bool()> eligible;
    // All paths and modes; throws NativeTopologyWindowsError when the query fails.
    std::function<NativeCcdData()> queryDisplayConfig;
    // SetDisplayConfig with the supplied configuration: 0 or the Windows error.
    std::function<std::uint32_t(const NativeCcdData& configuration, std::uint32_t flags)> configureDisplay;
    // The canonical identity of an adapter; nothing when it cannot be read.
    NativeConsoleAdapterResolver adapterIdentity;
    // native-stream-profile.json, nothing when absent.
    std::function<std::optional<std::string>()> readProfileText;
    std::string deviceInstanceId;  // the configured virtual display device
    std::string machineUuid;       // this machine's SMBIOS system UUID
};

// The match rule for the switched-off console path, without the availability test.
bool sameConsolePath(const DisplayConfigPath& path, const DisplayV2Console& console);

// Never throws.
NativeResetConsoleResult reenableConsoleDisplay(const NativeConsoleReenableAccess& access);

}  // namespace host
