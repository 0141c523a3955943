/*
 * Builds a query table whose two calls go straight to the simulated desktop the caller holds, by
 * reference and without a copy. A change made to that desktop between two calls therefore shows in
 * the next one.
 */
#include "display/topology/linux/simulated_ccd_testing.h"

#include "foundation/platform/linux/machine/simulated_display_config.h"

namespace host::testing {

NativeCcdQueryAccess memoryCcdQueryAccess(SimulatedDisplays& displays) {
    NativeCcdQueryAccess a;
    a.bufferSizes = [&displays](std::uint32_t flags, std::uint32_t& paths, std::uint32_t& modes) {
        return simulatedBufferSizes(displays, flags, paths, modes);
    };
    a.query = [&displays](std::uint32_t flags, std::uint32_t& pathCount, DisplayConfigPath* paths,
                          std::uint32_t& modeCount, DisplayConfigMode* modes) {
        return simulatedQueryDisplayConfig(displays, flags, pathCount, paths, modeCount, modes);
    };
    return a;
}

}  // namespace host::testing
