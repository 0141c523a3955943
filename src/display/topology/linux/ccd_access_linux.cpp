// The topology engine on the simulated display world: every call is one locked step on
// machine/displays.json, so the two calls of a query can see another process's change between
// them, as on Windows.
#include <algorithm>
#include <optional>

#include "display/topology/foreign_binding.h"
#include "display/topology/topology_access.h"
#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "foundation/text/text.h"

namespace host {

NativeCcdQueryAccess platformNativeCcdQueryAccess() {
    NativeCcdQueryAccess access;
    access.bufferSizes = [](std::uint32_t flags, std::uint32_t& paths, std::uint32_t& modes) {
        std::int32_t result = 31;  // ERROR_GEN_FAILURE: no readable world
        try {
            changeSimulatedDisplays([&](SimulatedDisplays& d) {
                const SimulatedDisplayFaults before = d.faults;
                result = simulatedBufferSizes(d, flags, paths, modes);
                return !(before == d.faults);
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
                return !(before == d.faults) || pending != d.pendingCcd.has_value();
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
            const SimulatedDisplayFaults before = d.faults;
            result = simulatedSetDisplayConfig(d, SimulatedCcd{data.paths, data.modes}, flags);
            return result == 0 || !(before == d.faults);  // a refused call may have used up a fault
        });
    } catch (const std::exception&) {
    }
    return result;
}

namespace {

std::optional<DisplayDevicePathText> worldPathText(const std::string& utf8) {
    const std::u16string wide = toWide(utf8);
    if (wide.size() >= DisplayDevicePathText{}.size()) return std::nullopt;
    DisplayDevicePathText text{};
    std::copy(wide.begin(), wide.end(), text.begin());
    return text;
}

// One DisplayConfigGetDeviceInfo request on the world: the first monitor entry that `match`
// accepts answers it; ERROR_INVALID_PARAMETER (no answer) when none does, or a "deviceInfo"
// error fault.
template <typename Answer, typename Match, typename Read>
std::optional<Answer> deviceInfo(Match match, Read read) {
    std::optional<Answer> answer;
    try {
        changeSimulatedDisplays([&](SimulatedDisplays& d) {
            if (takeSimulatedDisplayError(d, "deviceInfo")) return true;
            const std::vector<SimulatedMonitor> entries = simulatedTargetEntries(d);
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (match(entries[i], i)) {
                    answer = read(entries[i]);
                    break;
                }
            return false;
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return answer;
}

}  // namespace

DisplayDeviceNameAccess platformDisplayDeviceNameAccess() {
    DisplayDeviceNameAccess access;
    access.adapterName = [](DisplayConfigLuid adapter) {
        return deviceInfo<DisplayDevicePathText>(
            [&](const SimulatedMonitor& m, std::size_t i) {
                const DisplayConfigLuid a = simulatedMonitorAdapter(m, i);
                return a.LowPart == adapter.LowPart && a.HighPart == adapter.HighPart;
            },
            [](const SimulatedMonitor& m) { return worldPathText(m.adapterPath); });
    };
    access.targetName = [](DisplayConfigLuid adapter, std::uint32_t target) {
        return deviceInfo<DisplayTargetDeviceName>(
            [&](const SimulatedMonitor& m, std::size_t i) {
                const DisplayConfigLuid a = simulatedMonitorAdapter(m, i);
                return a.LowPart == adapter.LowPart && a.HighPart == adapter.HighPart &&
                       simulatedMonitorTarget(m, i) == target;
            },
            [](const SimulatedMonitor& m) -> std::optional<DisplayTargetDeviceName> {
                const std::optional<DisplayDevicePathText> path = worldPathText(m.monitorPath);
                if (!path) return std::nullopt;
                return DisplayTargetDeviceName{*path, m.connector};
            });
    };
    return access;
}

}  // namespace host
