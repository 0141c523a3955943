// The native display status reads of the simulated machine: the virtual display's node in
// machine/devices.json, the console session the worker runs in, the world's active paths and
// the GDI names of its sources.
#include "display/topology/readiness/native_display_status.h"

#include <stdexcept>

#include "display/topology/topology_access.h"
#include "foundation/platform/display_config.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "foundation/platform/process_facts.h"

namespace host {

// Each entry of the table reads the machine again when it is called, so a change to the simulated
// world shows in the next read.
NativeDisplayStatusAccess platformNativeDisplayStatusAccess() {
    NativeDisplayStatusAccess access;
    access.devNode = [](const std::string& instanceId) -> std::optional<DevNodeStatus> {
        const Json devices = readMachineJson("devices.json");
        // The result is held by reference, so devices stays a named local for as long as the loop
        // walks its nodes.
        const Json& nodes = jsonMember(&devices, "nodes");
        if (!nodes.isArray()) return std::nullopt;
        for (const Json& node : std::get<JsonArray>(nodes)) {
            if (jsonString(&jsonMember(&node, "instanceId")) != instanceId) continue;
            // A node without a "present" member counts as present; one marked absent gives the
            // same empty answer as an unknown id.
            if (!jsonBool(&jsonMember(&node, "present"), true)) return std::nullopt;
            const double problem = jsonNumber(&jsonMember(&node, "problem"), 0);
            // The range is checked before the cast because converting a double that does not fit
            // the integer is undefined: -1, 4294967296 and NaN all become 0.
            return DevNodeStatus{jsonBool(&jsonMember(&node, "started"), false),
                                 jsonBool(&jsonMember(&node, "needRestart"), false),
                                 problem >= 0 && problem <= 4294967295.0 ? static_cast<std::uint32_t>(problem) : 0};
        }
        return std::nullopt;
    };
    // The simulated machine runs its workers in the console session, which no remote client uses.
    access.remoteSession = [] {
        try {
            const std::uint32_t console = simulatedConsoleSessionId(readSimulatedSessions());
            // Without a usable console session the answer is true, as it is when the sessions
            // cannot be read.
            return console == 0 || console == kNoSessionId;
        } catch (const std::exception&) {
            return true;
        }
    };
    access.activePaths = []() -> std::optional<NativeCcdData> {
        try {
            NativeCcdData data = queryNativeCcd(platformNativeCcdQueryAccess(), kQueryActivePaths);
            // More than 64 paths or 256 modes gives the same empty answer as a failed query.
            if (data.paths.size() > 64 || data.modes.size() > 256) return std::nullopt;
            return data;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    access.sourceName = [](const DisplayConfigPath& path) {
        const SimulatedDisplays world = readSimulatedDisplays();
        // Both halves of the adapter id must match as well as the source id, since two adapters
        // can each have a source 0.
        for (const SimulatedSource& source : world.sources) {
            if (source.adapter.LowPart == path.sourceInfo.adapterId.LowPart &&
                source.adapter.HighPart == path.sourceInfo.adapterId.HighPart && source.id == path.sourceInfo.id)
                return source.name;
        }
        throw std::runtime_error("native_display_topology_mismatch");
    };
    return access;
}

}  // namespace host
