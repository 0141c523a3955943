// The simulated machine's adapters: displays.json gives an adapter's device path and its node's
// instance id; machine/devices.json gives the node ("hardwareIds", "present", "started",
// "class").
#include "display/topology/console_profile/adapter_identity.h"
#include "foundation/platform/linux/machine_file.h"
#include "foundation/platform/linux/simulated_displays.h"
#include "foundation/platform/linux/simulated_sessions.h"
#include "foundation/text/text.h"

namespace host {

bool platformRemoteSession() {
    const std::vector<SimulatedSession> sessions = readSimulatedSessions();
    const std::uint32_t console = simulatedConsoleSessionId(sessions);
    for (const SimulatedSession& s : sessions)
        if (s.id == console) return simulatedSessionProtocol(s) == 2;
    return false;
}

AdapterIdentityAccess platformAdapterIdentityAccess() {
    AdapterIdentityAccess access;
    access.interfacePath = platformAdapterInterfacePath();
    access.deviceNode = [](const std::u16string& interfacePath) -> std::optional<AdapterDeviceNode> {
        std::string instanceId;
        for (const SimulatedAdapter& a : readSimulatedDisplays().adapters)
            if (!a.devicePath.empty() && toWide(a.devicePath) == interfacePath) instanceId = a.instanceId;
        if (instanceId.empty()) return std::nullopt;
        const Json devices = readMachineJson("devices.json");
        const Json& nodes = jsonMember(&devices, "nodes");
        if (!nodes.isArray()) return std::nullopt;
        for (const Json& node : std::get<JsonArray>(nodes)) {
            if (jsonString(&jsonMember(&node, "instanceId")) != instanceId) continue;
            AdapterDeviceNode out;
            out.instanceId = toWide(instanceId);
            out.enumerator = toWide(instanceId.substr(0, instanceId.find('\\')));
            const Json& ids = jsonMember(&node, "hardwareIds");
            if (ids.isArray())
                for (const Json& id : std::get<JsonArray>(ids)) out.hardwareIds.push_back(toWide(jsonString(&id)));
            if (jsonString(&jsonMember(&node, "class")) == "Display") out.classGuid = kDisplayClassGuid;
            out.present = jsonBool(&jsonMember(&node, "present"), true);
            out.started = out.present && jsonBool(&jsonMember(&node, "started"), true) &&
                          jsonNumber(&jsonMember(&node, "problem"), 0) == 0;
            return out;
        }
        return std::nullopt;
    };
    return access;
}

}  // namespace host
