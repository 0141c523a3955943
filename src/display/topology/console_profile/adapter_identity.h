// The adapter identity lookup: a display adapter's device identity by its LUID, from the
// adapter's device interface path (DisplayConfigGetDeviceInfo) and the device node behind it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display/topology/console_profile/console_identity.h"

namespace host {

// What the lookup reads of the device node behind an adapter's interface path.
struct AdapterDeviceNode {
    std::u16string instanceId;
    std::u16string enumerator;
    std::vector<std::u16string> hardwareIds;
    NativeGuid classGuid{};
    bool present = false;
    bool started = false;
};

struct AdapterIdentityAccess {
    // The adapter's device interface path (DisplayConfigGetDeviceInfo's adapter name); nothing
    // when it cannot be read.
    std::function<std::optional<std::u16string>(DisplayConfigLuid adapter)> interfacePath;
    // Nothing when the interface has no readable node.
    std::function<std::optional<AdapterDeviceNode>(const std::u16string& interfacePath)> deviceNode;
};

// Nothing when the adapter's name or node cannot be read; never throws.
std::optional<NativeConsoleAdapterIdentity> lookUpAdapterIdentity(const AdapterIdentityAccess& access,
                                                                  DisplayConfigLuid adapter);

// Windows: SetupAPI and CfgMgr32; Linux: the simulated machine's displays.json adapters and
// devices.json nodes.
AdapterIdentityAccess platformAdapterIdentityAccess();
// The adapter name request of this build's display configuration.
std::function<std::optional<std::u16string>(DisplayConfigLuid)> platformAdapterInterfacePath();
NativeConsoleAdapterResolver platformConsoleAdapterResolver();

// The process runs in a remote session (GetSystemMetrics(SM_REMOTESESSION); Linux: the simulated
// console session's protocol is RDP).
bool platformRemoteSession();

}  // namespace host
