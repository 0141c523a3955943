// The operations that change the machine's displays and the helper's records: configure (the
// owned adapter's two displays beside the existing ones), resize (one owned display) and
// remove (the owned device and the records). Each checks against the status first and undoes
// its own display changes when the result is not what it asked for.
#pragma once

#include <string>
#include <string_view>

#include "display-helper/helper_commands.h"
#include "display-helper/helper_status.h"

namespace display_helper {

// configured with an empty reason, or not configured and pending with the reason that stands in
// the way for now ("reboot_required", "interactive_console_required",
// "virtual_display_device_not_ready", "virtual_display_count_not_two").
struct ConfigureResult {
    bool configured = false;
    bool configurationPending = false;
    std::string reason;
};

ConfigureResult configureVirtualDisplays(const HelperSystem& system);
// The configure object without its line end; the status is collected before the first member.
std::string configureJson(const HelperSystem& system, const ConfigureResult& result, bool reboot);

// The resize object with its line end.
std::string resizeOwnedDisplay(const HelperSystem& system, std::u16string_view name, const RequestedMode& mode);

inline constexpr std::string_view kRemovedObject = "{\"removed\":true,\"driverStoreRetained\":true}\n";
// Removes the owned device, gives "VDDPATH" back when it still names the package, and deletes
// the owner key; returns the removed object.
std::string removeVirtualDisplay(const HelperSystem& system);

}  // namespace display_helper
