// An adapter's device identity on the simulated machine: the adapter name request answers the
// world's "devicePath" of that LUID, and the adapter's device node in machine/devices.json gives
// the instance id, hardware ids, class and state, as SetupAPI and the configuration manager do.
#include "display/topology/console_profile/console_identity.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux/machine/simulated_displays.h"
#include "foundation/text/text.h"

namespace host {

std::optional<NativeConsoleAdapterIdentity> queryNativeConsoleAdapterIdentity(DisplayConfigLuid luid) {
    try {
        const SimulatedDisplays world = readSimulatedDisplays();
        const SimulatedAdapter* adapter = nullptr;
        for (const SimulatedAdapter& a : world.adapters)
            if (a.luid.LowPart == luid.LowPart && a.luid.HighPart == luid.HighPart) adapter = &a;
        if (adapter == nullptr || adapter->devicePath.empty() || adapter->instanceId.empty()) return std::nullopt;
        const Json devices = readMachineJson("devices.json");
        const Json& nodes = jsonMember(&devices, "nodes");
        if (!nodes.isArray()) return std::nullopt;
        for (const Json& node : std::get<JsonArray>(nodes)) {
            if (jsonString(&jsonMember(&node, "instanceId")) != adapter->instanceId) continue;
            NativeConsoleAdapterIdentity identity;
            identity.adapterLuid = luid;
            identity.interfacePath = toWide(adapter->devicePath);
            identity.instanceId = toWide(adapter->instanceId);
            identity.enumerator = toWide(adapter->instanceId.substr(0, adapter->instanceId.find('\\')));
            const Json& ids = jsonMember(&node, "hardwareIds");
            if (!ids.isArray() || std::get<JsonArray>(ids).size() > 16) return std::nullopt;
            for (const Json& id : std::get<JsonArray>(ids)) {
                if (!id.isString()) return std::nullopt;
                identity.hardwareIds.push_back(toWide(std::get<std::string>(id)));
            }
            if (jsonString(&jsonMember(&node, "class")) == "Display") identity.classGuid = kDisplayClassGuid;
            identity.present = jsonBool(&jsonMember(&node, "present"), false);
            identity.started = identity.present && jsonBool(&jsonMember(&node, "started"), false) &&
                               jsonNumber(&jsonMember(&node, "problem"), 0) == 0;
            return canonicalAdapterIdentity(identity);
        }
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace host
