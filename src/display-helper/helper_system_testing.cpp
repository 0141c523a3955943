#include "display-helper/helper_system_testing.h"

namespace display_helper {

void FakeMachine::setValue(std::u16string_view key, std::u16string_view name, std::u16string value,
                           std::int32_t status) {
    values[std::u16string(key) + u"|" + std::u16string(name)] = MachineValue{std::move(value), status};
}

DeviceNode& FakeMachine::addDevice(std::u16string instanceId, bool driverHardware, std::uint32_t problem) {
    DeviceNode node;
    node.hardwareIds = std::vector<std::u16string>{driverHardware ? u"Root\\QrvVDD" : u"PCI\\VEN_1234&DEV_1111"};
    node.instanceId = std::move(instanceId);
    node.problemNumber = problem;
    node.statusFlags = problem != 0 ? 0x400u : 0x8u;
    node.friendlyName = u"Adapter";
    devices.devices.push_back(std::move(node));
    return devices.devices.back();
}

void FakeMachine::addPath(std::u16string adapter, std::u16string source, std::uint32_t connector) {
    if (pathAnswers.empty()) pathAnswers.push_back({});
    DisplayPath path;
    path.targetAvailable = true;
    path.adapterInstanceId = std::move(adapter);
    path.sourceName = std::move(source);
    path.connectorInstance = connector;
    pathAnswers.back().paths.push_back(std::move(path));
}

void FakeMachine::attach(std::u16string name, std::int32_t left, std::int32_t top, std::uint32_t width,
                         std::uint32_t height, bool primary, std::uint32_t refresh) {
    desktop.push_back(DisplayDevice{name, kAttachedToDesktop | (primary ? kPrimaryDevice : 0u),
                                    DisplaySettings{left, top, width, height, 32, refresh}});
    modes[name].push_back(DisplaySettings{0, 0, width, height, 32, refresh});
}

HelperSystem FakeMachine::system() {
    HelperSystem s;
    s.makePerMonitorDpiAware = [] {};
    s.readMachineValue = [this](std::u16string_view key, std::u16string_view name) {
        const auto found = values.find(std::u16string(key) + u"|" + std::u16string(name));
        return found == values.end() ? MachineValue{u"", 2} : found->second;
    };
    s.displayClassDevices = [this] { return devices; };
    s.displayDevice = [this](std::uint32_t index) -> std::optional<DisplayDevice> {
        if (index >= desktop.size()) return std::nullopt;
        return desktop[index];
    };
    s.displayMode = [this](std::u16string_view name, std::uint32_t index) -> std::optional<DisplaySettings> {
        const auto found = modes.find(std::u16string(name));
        if (found == modes.end() || index >= found->second.size()) return std::nullopt;
        return found->second[index];
    };
    s.queryAllPaths = [this](bool) {
        if (pathAnswers.empty()) return PathQuery{};
        const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(pathQueries++), pathAnswers.size() - 1);
        return pathAnswers[at];
    };
    s.processSessionId = [this] { return session; };
    s.activeConsoleSessionId = [this] { return consoleSession; };
    s.remoteSession = [this] { return remote; };
    s.fileExists = [this](std::u16string_view path) { return files.count(std::u16string(path)) != 0; };
    s.isAdministrator = [this] { return administrator; };
    return s;
}

}  // namespace display_helper
