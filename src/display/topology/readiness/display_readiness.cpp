#include "display/topology/readiness/display_readiness.h"

#include <string_view>

namespace host {
namespace {

// "\\.\DISPLAY" followed by the display's number.
bool isDisplayDeviceName(std::string_view name) {
    constexpr std::string_view kPrefix = "\\\\.\\DISPLAY";
    if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return false;
    for (const char c : name.substr(kPrefix.size()))
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

bool virtualDisplayReady(const DisplayState& state) {
    return state.installed && state.deviceReady && state.activeDisplay && state.owned && !state.recoveryRequired &&
           !state.configurationPending && !state.rebootRequired && state.foreignDeviceCount == 0 &&
           state.width >= 320 && state.width <= 0x1FFFFFFFu && state.height >= 180 && state.height <= 0x7FFFFFFFu &&
           isDisplayDeviceName(state.displayDeviceName) &&
           !state.monitors.empty();
}

bool validDisplaySize(std::uint32_t width, std::uint32_t height) {
    return width % 2 == 0 && height % 2 == 0 && width >= 320 && height >= 180 && width <= 0x1FFFFFFFu &&
           height <= 0x7FFFFFFFu && std::uint64_t{width} * height <= 2863311530ull;
}

bool allowsViewportTrial(const DisplayState& state, const Json& config, bool nativeEnabled) {
    auto isTrue = [&](const char* key) {
        const Json& value = jsonMember(&config, key);
        return value.isBool() && std::get<bool>(value);
    };
    const Json& provider = jsonMember(&config, "provider");
    return nativeEnabled && provider.isString() && std::get<std::string>(provider) == "libvirtualdisplay-1.6.4" &&
           isTrue("enabled") && isTrue("viewportTrialEnabled") && virtualDisplayReady(state) && !state.remoteSession;
}

}  // namespace host
