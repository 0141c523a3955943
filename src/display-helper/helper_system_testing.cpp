#include "display-helper/helper_system_testing.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/text/text.h"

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

bool FakeMachine::hasValue(std::u16string_view key, std::u16string_view name) const {
    return values.count(std::u16string(key) + u"|" + std::u16string(name)) != 0;
}

bool FakeMachine::hasKey(std::u16string_view key) const {
    const std::u16string prefix = std::u16string(key) + u"|";
    return std::any_of(values.begin(), values.end(), [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

const DisplayDevice* FakeMachine::displayNamed(std::u16string_view name) const {
    for (const DisplayDevice& device : desktop) {
        if (device.name == name) return &device;
    }
    return nullptr;
}

void FakeMachine::addMonitor(std::u16string instanceId, std::uint32_t node, std::uint32_t parent) {
    monitors.monitors.push_back(MonitorNode{std::move(instanceId), node});
    parents[node] = parent;
}

namespace {

class FakeNewDevice : public NewDisplayDevice {
public:
    explicit FakeNewDevice(FakeMachine& machine) : m_(machine) {}
    bool create() override { return step("create"); }
    bool setHardwareId() override { return step("hardwareId"); }
    bool registerDevice() override {
        if (!step("register")) return false;
        m_.addDevice(kId, true).statusFlags = 0;
        return true;
    }
    std::optional<std::u16string> instanceId() override {
        if (!step("instanceId")) return std::nullopt;
        return std::u16string(kId);
    }
    void selectDriver(std::u16string_view) override {
        if (!step("select")) throw std::runtime_error(m_.selectFailure);
    }
    std::optional<bool> bindDriver() override {
        if (!step("bind")) return std::nullopt;
        if (m_.bindStarts) {
            for (DeviceNode& node : m_.devices.devices) {
                if (node.instanceId == kId) node.statusFlags = 0x8;
            }
        }
        return m_.bindReboot;
    }
    bool remove() override {
        if (!step("remove")) return false;
        std::erase_if(m_.devices.devices, [](const DeviceNode& node) { return node.instanceId == kId; });
        return true;
    }

private:
    static constexpr char16_t kId[] = u"ROOT\\ZORVANEVIRTUALDISPLAY\\0000";
    bool step(const char* name) {
        m_.installSteps.push_back(name);
        return m_.failSteps.count(name) == 0;
    }
    FakeMachine& m_;
};

void applyChange(FakeMachine& machine, const FakeMachine::Change& change) {
    auto found = std::find_if(machine.desktop.begin(), machine.desktop.end(),
                              [&](const DisplayDevice& device) { return device.name == change.name; });
    if (found == machine.desktop.end()) {
        machine.desktop.push_back(DisplayDevice{change.name, 0, std::nullopt});
        found = machine.desktop.end() - 1;
    }
    const ModeRequest& mode = change.mode;
    if ((mode.fields & (kFieldWidth | kFieldHeight)) != 0 && mode.settings.width == 0 && mode.settings.height == 0) {
        found->stateFlags &= ~(kAttachedToDesktop | kPrimaryDevice);
        found->current.reset();
        return;
    }
    DisplaySettings settings = found->current.value_or(DisplaySettings{});
    if ((mode.fields & kFieldPosition) != 0) {
        settings.left = mode.settings.left;
        settings.top = mode.settings.top;
    }
    if ((mode.fields & kFieldWidth) != 0) settings.width = mode.settings.width;
    if ((mode.fields & kFieldHeight) != 0) settings.height = mode.settings.height;
    if ((mode.fields & kFieldBitsPerPixel) != 0) settings.bitsPerPixel = mode.settings.bitsPerPixel;
    if ((mode.fields & kFieldFrequency) != 0) settings.refreshRate = mode.settings.refreshRate;
    found->current = settings;
    found->stateFlags |= kAttachedToDesktop;
    if ((change.flags & kChangeSetPrimary) != 0) {
        for (DisplayDevice& other : machine.desktop) other.stateFlags &= ~kPrimaryDevice;
        found->stateFlags |= kPrimaryDevice;
    }
}

}  // namespace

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
    s.defaultInputDesktop = [this] { return desktopDefault; };
    s.savedMode = [this](std::u16string_view name, bool registry) -> std::optional<ModeRequest> {
        constexpr std::uint32_t all = kFieldPosition | kFieldBitsPerPixel | kFieldWidth | kFieldHeight | kFieldFrequency;
        if (!registry) {
            const DisplayDevice* device = displayNamed(name);
            if (!device || (device->stateFlags & kAttachedToDesktop) == 0 || !device->current) return std::nullopt;
            return ModeRequest{all, *device->current};
        }
        const auto found = registryModes.find(std::u16string(name));
        if (found == registryModes.end()) return std::nullopt;
        return ModeRequest{all, found->second};
    };
    s.changeDisplaySettings = [this](std::u16string_view name, const ModeRequest& mode, std::uint32_t flags) {
        const Change change{std::u16string(name), mode, flags};
        const std::size_t call = changes.size();
        changes.push_back(change);
        if (failChange) {
            if (const std::optional<std::int32_t> answer = failChange(change, call)) return *answer;
        }
        if ((flags & kChangeTest) != 0) return kChangeSuccessful;
        applyChange(*this, change);
        if (afterApply) afterApply(*this);
        return kChangeSuccessful;
    };
    s.writeMachineString = [this](std::u16string_view key, std::u16string_view name, std::u16string_view text) {
        if (writeDenied.count(std::u16string(key)) != 0) throw std::runtime_error("registry_write_denied");
        setValue(key, name, std::u16string(text));
    };
    s.deleteMachineValue = [this](std::u16string_view key, std::u16string_view name) {
        return values.erase(std::u16string(key) + u"|" + std::u16string(name)) != 0;
    };
    s.deleteMachineTree = [this](std::u16string_view key) {
        const std::u16string prefix = std::u16string(key) + u"|";
        std::erase_if(values, [&](const auto& entry) { return entry.first.starts_with(prefix); });
        return true;
    };
    s.openDisplayDevice = [this](std::u16string_view instanceId) -> std::optional<OpenedDevice> {
        for (std::size_t i = 0; i < devices.devices.size(); ++i) {
            const DeviceNode& node = devices.devices[i];
            if (node.instanceId && host::equalsIgnoringAsciiCase(*node.instanceId, instanceId)) {
                return OpenedDevice{node, static_cast<std::uint32_t>(1000 + i)};
            }
        }
        return std::nullopt;
    };
    s.presentMonitors = [this] { return monitors; };
    s.parentNode = [this](std::uint32_t node) -> std::optional<std::uint32_t> {
        const auto found = parents.find(node);
        if (found == parents.end()) return std::nullopt;
        return found->second;
    };
    s.setFriendlyName = [this](std::u16string_view instanceId, std::u16string_view name) {
        if (namingRefused.count(std::u16string(instanceId)) != 0) return false;
        friendlyNames[std::u16string(instanceId)] = std::u16string(name);
        if (afterNaming) afterNaming(*this);
        return true;
    };
    s.installDriver = [this](std::u16string_view) {
        installSteps.push_back("driver");
        return driverInstall;
    };
    s.newDisplayDevice = [this]() -> std::unique_ptr<NewDisplayDevice> {
        if (deviceListFails) return nullptr;
        return std::make_unique<FakeNewDevice>(*this);
    };
    s.sleep = [this](std::uint32_t) { ++sleeps; };
    s.warpFeatureLevel = [this] { return warpLevel; };
    s.removeDevice = [this](std::u16string_view instanceId) {
        if (removeRefused) return false;
        std::erase_if(devices.devices, [&](const DeviceNode& node) { return node.instanceId == instanceId; });
        removedDevices.emplace_back(instanceId);
        return true;
    };
    return s;
}

}  // namespace display_helper
