// ZorvaneDisplay on the simulated machine.
//
// - Registry: machine/registry.json (foundation/platform/linux/simulated_registry.h), HKLM keys.
// - Display-class devices: the nodes of machine/devices.json whose "class" is the display class
//   "{4D36E968-E325-11CE-BFC1-08002BE10318}" (read here, never written), in file order, with
//   these members besides the tree's own ("instanceId", "hardwareIds", "present", "started",
//   "problem", "interfaces"): "restartRequired" (the node needs a restart), "friendlyName",
//   "description". A node that is not present answers its status query with CR_NO_SUCH_DEVINST.
// - Desktop and paths: machine/displays.json through the simulated display configuration; a
//   path's adapter is the device whose interface path equals the monitor's adapter path, its
//   source the monitor's GDI name. A monitor offers its current mode only.
// - The process runs in the console session of machine/sessions.json (0 when there is none), as
//   the host starts the helper there; the simulation has no remote sessions.
#include <algorithm>
#include <filesystem>

#include "display-helper/helper_system.h"
#include "foundation/platform/linux/machine_file.h"
#include "foundation/platform/linux/simulated_display_config.h"
#include "foundation/platform/linux/simulated_registry.h"
#include "foundation/platform/linux/simulated_sessions.h"
#include "foundation/platform/process_facts.h"
#include "foundation/text/text.h"

namespace display_helper {
namespace {

constexpr std::int32_t kFileNotFound = 2;
constexpr std::int32_t kMoreData = 234;
constexpr std::int32_t kUnsupportedType = 1630;
constexpr std::int32_t kInternalError = 1359;
constexpr std::uint32_t kNoSuchDevInst = 0x0D;
constexpr std::uint32_t kNodeStarted = 0x8;
constexpr std::uint32_t kNodeNeedRestart = 0x100;
constexpr std::uint32_t kNodeHasProblem = 0x400;
constexpr std::uint32_t kQueryAllPathsVirtualModeAware = 0x11;

MachineValue readValue(std::u16string_view key, std::u16string_view name) {
    try {
        const auto value = host::readSimulatedRegistryValue("HKLM\\" + host::toUtf8(key), host::toUtf8(name));
        if (!value) return {u"", kFileNotFound};
        if (value->type != "REG_SZ" || !value->data.isString()) return {u"", kUnsupportedType};
        std::u16string text = host::toWide(std::get<std::string>(value->data));
        text = text.substr(0, text.find(u'\0'));
        if (text.size() > 4095) return {u"", kMoreData};
        return {text, 0};
    } catch (const std::exception&) {
        return {u"", kInternalError};
    }
}

host::Json devicesTree() { return host::readMachineJson("devices.json"); }

DeviceList displayClassDevices() {
    DeviceList list;
    host::Json tree;
    try {
        tree = devicesTree();
    } catch (const std::exception&) {
        list.createError = static_cast<std::uint32_t>(kInternalError);
        return list;
    }
    const host::Json& nodes = host::jsonMember(&tree, "nodes");
    if (!nodes.isArray()) return list;
    for (const host::Json& node : std::get<host::JsonArray>(nodes)) {
        const std::string nodeClass = host::jsonString(&host::jsonMember(&node, "class"));
        if (!host::equalsIgnoringAsciiCase(host::toWide(nodeClass), u"{4D36E968-E325-11CE-BFC1-08002BE10318}")) continue;
        DeviceNode device;
        const host::Json& ids = host::jsonMember(&node, "hardwareIds");
        if (ids.isArray()) {
            std::vector<std::u16string> list16;
            for (const host::Json& id : std::get<host::JsonArray>(ids)) list16.push_back(host::toWide(host::jsonString(&id)));
            device.hardwareIds = list16;
        }
        const host::Json& instance = host::jsonMember(&node, "instanceId");
        if (instance.isString()) device.instanceId = host::toWide(std::get<std::string>(instance));
        if (!host::jsonBool(&host::jsonMember(&node, "present"), true)) {
            device.statusQueryResult = kNoSuchDevInst;
        } else {
            const std::uint32_t problem = host::jsonMemberUint32(node, "problem");
            device.problemNumber = problem;
            if (problem != 0) device.statusFlags |= kNodeHasProblem;
            if (host::jsonBool(&host::jsonMember(&node, "started"), false) && problem == 0) device.statusFlags |= kNodeStarted;
            if (host::jsonBool(&host::jsonMember(&node, "restartRequired"), false)) device.statusFlags |= kNodeNeedRestart;
        }
        std::string name = host::jsonString(&host::jsonMember(&node, "friendlyName"));
        if (name.empty()) name = host::jsonString(&host::jsonMember(&node, "description"));
        device.friendlyName = host::toWide(name);
        list.devices.push_back(std::move(device));
    }
    return list;
}

// The instance id of the device that exposes this interface path, empty when none does.
std::u16string interfaceInstanceId(const host::Json& tree, const std::string& path) {
    const host::Json& nodes = host::jsonMember(&tree, "nodes");
    if (!nodes.isArray() || path.empty()) return {};
    for (const host::Json& node : std::get<host::JsonArray>(nodes)) {
        const host::Json& interfaces = host::jsonMember(&node, "interfaces");
        if (!interfaces.isArray()) continue;
        for (const host::Json& entry : std::get<host::JsonArray>(interfaces)) {
            if (host::equalsIgnoringAsciiCase(host::toWide(host::jsonString(&host::jsonMember(&entry, "path"))),
                                              host::toWide(path))) {
                return host::toWide(host::jsonString(&host::jsonMember(&node, "instanceId")));
            }
        }
    }
    return {};
}

PathQuery queryAllPaths(bool) {
    PathQuery result;
    try {
        const host::Json tree = devicesTree();
        std::vector<host::DisplayConfigPath> paths;
        std::vector<host::SimulatedMonitor> monitors;
        host::changeSimulatedDisplays([&](host::SimulatedDisplays& displays) {
            std::uint32_t pathCount = 0, modeCount = 0;
            result.status = host::simulatedBufferSizes(displays, kQueryAllPathsVirtualModeAware, pathCount, modeCount);
            if (result.status != 0) return true;
            if (pathCount > 4096 || modeCount > 8192) {
                result.status = 122;
                return true;
            }
            paths.resize(pathCount);
            std::vector<host::DisplayConfigMode> modes(modeCount);
            result.status = host::simulatedQueryDisplayConfig(displays, kQueryAllPathsVirtualModeAware, pathCount,
                                                              paths.data(), modeCount, modes.data());
            paths.resize(result.status == 0 ? pathCount : 0);
            monitors = displays.monitors;
            return true;
        });
        for (const host::DisplayConfigPath& path : paths) {
            DisplayPath entry;
            entry.targetAvailable = path.targetInfo.targetAvailable != 0;
            for (std::size_t i = 0; i < monitors.size(); ++i) {
                const host::DisplayConfigLuid adapter = host::simulatedMonitorAdapter(monitors[i], i);
                if (adapter.LowPart != path.targetInfo.adapterId.LowPart ||
                    adapter.HighPart != path.targetInfo.adapterId.HighPart ||
                    host::simulatedMonitorTarget(monitors[i], i) != path.targetInfo.id) {
                    continue;
                }
                entry.adapterInstanceId = interfaceInstanceId(tree, monitors[i].adapterPath);
                entry.sourceName = host::toWide(monitors[i].name);
                entry.connectorInstance = monitors[i].connector;
                break;
            }
            result.paths.push_back(std::move(entry));
        }
    } catch (const std::exception&) {
        result.status = kInternalError;
        result.paths.clear();
    }
    return result;
}

std::vector<host::SimulatedMonitor> desktop() {
    try {
        return host::simulatedGdiMonitors(host::readSimulatedDisplays());
    } catch (const std::exception&) {
        return {};
    }
}

DisplaySettings settingsOf(const host::SimulatedMonitor& monitor) {
    return DisplaySettings{monitor.left,
                           monitor.top,
                           static_cast<std::uint32_t>(std::max(monitor.width, 0)),
                           static_cast<std::uint32_t>(std::max(monitor.height, 0)),
                           32,
                           monitor.refreshHz};
}

std::uint32_t consoleSession() {
    try {
        const std::uint32_t id = host::simulatedConsoleSessionId(host::readSimulatedSessions());
        return id;
    } catch (const std::exception&) {
        return host::kNoSessionId;
    }
}

}  // namespace

HelperSystem platformHelperSystem() {
    HelperSystem system;
    system.makePerMonitorDpiAware = [] {};
    system.readMachineValue = readValue;
    system.displayClassDevices = displayClassDevices;
    system.displayDevice = [](std::uint32_t index) -> std::optional<DisplayDevice> {
        const std::vector<host::SimulatedMonitor> monitors = desktop();
        if (index >= monitors.size()) return std::nullopt;
        const host::SimulatedMonitor& monitor = monitors[index];
        return DisplayDevice{host::toWide(monitor.name),
                             kAttachedToDesktop | (monitor.primary ? kPrimaryDevice : 0u), settingsOf(monitor)};
    };
    system.displayMode = [](std::u16string_view name, std::uint32_t index) -> std::optional<DisplaySettings> {
        if (index != 0) return std::nullopt;
        for (const host::SimulatedMonitor& monitor : desktop()) {
            if (host::toWide(monitor.name) == name) return settingsOf(monitor);
        }
        return std::nullopt;
    };
    system.queryAllPaths = queryAllPaths;
    system.processSessionId = []() -> std::optional<std::uint32_t> {
        const std::uint32_t id = consoleSession();
        return id == host::kNoSessionId ? 0u : id;
    };
    system.activeConsoleSessionId = consoleSession;
    system.remoteSession = [] { return false; };
    system.fileExists = [](std::u16string_view path) {
        std::string text = host::toUtf8(path);
        std::replace(text.begin(), text.end(), '\\', '/');
        std::error_code error;
        return std::filesystem::symlink_status(text, error).type() != std::filesystem::file_type::not_found && !error;
    };
    system.isAdministrator = [] { return host::isProcessAdministrator(); };
    return system;
}

}  // namespace display_helper
