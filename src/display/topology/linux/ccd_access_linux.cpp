// The topology engine on the simulated display world: every call is one locked step on
// machine/displays.json, so the two calls of a query can see another process's change between
// them, as on Windows.
#include "display/topology/topology_access.h"
#include "foundation/platform/linux/simulated_display_config.h"

namespace host {

NativeCcdQueryAccess platformNativeCcdQueryAccess() {
    NativeCcdQueryAccess access;
    access.bufferSizes = [](std::uint32_t flags, std::uint32_t& paths, std::uint32_t& modes) {
        std::int32_t result = 31;  // ERROR_GEN_FAILURE: no readable world
        try {
            changeSimulatedDisplays([&](SimulatedDisplays& d) {
                result = simulatedBufferSizes(d, flags, paths, modes);
                return false;
            });
        } catch (const std::exception&) {
        }
        return result;
    };
    access.query = [](std::uint32_t flags, std::uint32_t& pathCount, DisplayConfigPath* paths, std::uint32_t& modeCount,
                      DisplayConfigMode* modes) {
        std::int32_t result = 31;
        try {
            changeSimulatedDisplays([&](SimulatedDisplays& d) {
                const SimulatedDisplayFaults before = d.faults;
                const bool pending = d.pendingCcd.has_value();
                result = simulatedQueryDisplayConfig(d, flags, pathCount, paths, modeCount, modes);
                return before.grow != d.faults.grow || before.applyDelay != d.faults.applyDelay ||
                       pending != d.pendingCcd.has_value();
            });
        } catch (const std::exception&) {
        }
        return result;
    };
    return access;
}

std::int32_t platformSetDisplayConfig(const NativeCcdData& data, std::uint32_t flags) {
    std::int32_t result = 31;
    try {
        changeSimulatedDisplays([&](SimulatedDisplays& d) {
            result = simulatedSetDisplayConfig(d, SimulatedCcd{data.paths, data.modes}, flags);
            return result == 0 || (flags & 0x40);  // a validation may use up a fault
        });
    } catch (const std::exception&) {
    }
    return result;
}

}  // namespace host
