#include "display/virtual/maintenance/display_state_parse.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/text/text.h"

namespace host {
namespace {

constexpr std::size_t kMaxDisplayEntries = 16;
constexpr std::uint32_t kMaxFrameWidth = 536870911;
constexpr std::uint32_t kMaxFrameHeight = 2147483647;

std::uint8_t flag(const Json& object, std::string_view key) { return jsonBool(&jsonMember(&object, key), false) ? 1 : 0; }

std::uint32_t size(const Json& object, std::string_view key) {
    std::uint32_t value = 0;
    return readJsonUint32(object, key, value) ? value : 0;
}

// The device name as UTF-8, checked to be well formed.
std::string deviceName(const Json& object) {
    const std::string name = jsonString(&jsonMember(&object, "displayDeviceName"));
    (void)toWide(name);
    return name;
}

bool digitsId(const std::string& id) {
    if (id.empty() || id.size() > 2) return false;
    for (char c : id)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

namespace {

// The helper's number truncated toward zero, or nothing when the member is not a number; a number
// outside [low, high] (NaN included) throws.
std::optional<double> helperNumber(const Json& object, std::string_view key, double low, double high) {
    const Json& member = jsonMember(&object, key);
    if (!member.isNumber()) return std::nullopt;
    const double value = std::trunc(std::get<double>(member));
    if (!(value >= low && value <= high)) throw std::runtime_error("Invalid display helper number");
    return value;
}

}  // namespace

std::int32_t readHelperInt32(const Json& object, std::string_view key, std::int32_t fallback) {
    const std::optional<double> value = helperNumber(object, key, -2147483648.0, 2147483647.0);
    return value ? static_cast<std::int32_t>(*value) : fallback;
}

std::uint32_t readHelperUint32(const Json& object, std::string_view key, std::uint32_t fallback) {
    const std::optional<double> value = helperNumber(object, key, 0.0, 4294967295.0);
    return value ? static_cast<std::uint32_t>(*value) : fallback;
}

DisplayState emptyDisplayState() {
    DisplayState state;
    state.foreignDeviceCount = 1;
    return state;
}

DisplayState parseDisplayState(const Json& object) {
    DisplayState state;
    state.installed = flag(object, "installed");
    state.deviceReady = flag(object, "deviceReady");
    state.activeDisplay = flag(object, "activeDisplay");
    state.owned = flag(object, "owned");
    state.remoteSession = flag(object, "remoteSession");
    state.configurationPending = flag(object, "configurationPending");
    state.rebootRequired = flag(object, "rebootRequired");
    state.monitorControlSupported = flag(object, "monitorControlSupported");
    state.clipboardSupported = flag(object, "clipboardSupported");
    state.viewportProvisioning = flag(object, "viewportProvisioning");
    state.recoveryRequired = flag(object, "recoveryRequired");
    const std::int32_t foreign = readHelperInt32(object, "foreignDeviceCount", 1);
    if (foreign < 0) throw std::runtime_error("Invalid display helper number");
    state.foreignDeviceCount = static_cast<std::uint32_t>(foreign);
    state.left = readHelperInt32(object, "left", 0);
    state.top = readHelperInt32(object, "top", 0);
    state.width = size(object, "width");
    state.height = size(object, "height");
    state.displayDeviceName = deviceName(object);
    state.error = jsonString(&jsonMember(&object, "error"));
    const Json& displays = jsonMember(&object, "displays");
    if (!displays.isArray()) return state;
    for (const Json& element : std::get<JsonArray>(displays)) {
        const Json& isVirtual = jsonMember(&element, "virtual");
        if (!isVirtual.isBool() || !std::get<bool>(isVirtual)) continue;
        DisplayMonitor monitor;
        monitor.id = jsonString(&jsonMember(&element, "id"));
        if (!digitsId(monitor.id)) continue;
        monitor.width = size(element, "width");
        monitor.height = size(element, "height");
        if (monitor.width == 0 || monitor.height == 0 || monitor.width > kMaxFrameWidth ||
            monitor.height > kMaxFrameHeight)
            continue;
        monitor.displayDeviceName = deviceName(element);
        if (monitor.displayDeviceName.rfind("\\\\.\\DISPLAY", 0) != 0) continue;
        if (state.monitors.size() >= kMaxDisplayEntries) continue;
        monitor.left = readHelperInt32(element, "left", 0);
        monitor.top = readHelperInt32(element, "top", 0);
        monitor.primary = jsonBool(&jsonMember(&element, "primary"), false);
        state.monitors.push_back(std::move(monitor));
    }
    return state;
}

}  // namespace host
