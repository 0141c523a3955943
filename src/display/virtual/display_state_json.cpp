#include "display/virtual/display_state_json.h"

#include <stdexcept>

#include "display/virtual/display_failure_codes.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

// Device names travel as UTF-16 on Windows; one that is not valid text has no JSON form.
std::string deviceName(const std::string& name) {
    if (!tryToWide(name)) throw std::runtime_error("Invalid Unicode text");
    return jsonQuote(name);
}

}  // namespace

std::string displayStateJson(const DisplayState& s) {
    std::string t = std::string("{\"installed\":") + flag(s.installed) + ",\"deviceReady\":" + flag(s.deviceReady) +
                    ",\"activeDisplay\":" + flag(s.activeDisplay) + ",\"owned\":" + flag(s.owned) +
                    ",\"foreignDeviceCount\":" + std::to_string(s.foreignDeviceCount) +
                    ",\"width\":" + std::to_string(s.width) + ",\"height\":" + std::to_string(s.height) +
                    ",\"left\":" + std::to_string(s.left) + ",\"top\":" + std::to_string(s.top) +
                    ",\"displayDeviceName\":" + deviceName(s.displayDeviceName) +
                    ",\"remoteSession\":" + flag(s.remoteSession) +
                    ",\"configurationPending\":" + flag(s.configurationPending) +
                    ",\"rebootRequired\":" + flag(s.rebootRequired) +
                    ",\"clipboardSupported\":" + flag(s.clipboardSupported) +
                    ",\"recoveryRequired\":" + flag(s.recoveryRequired) +
                    ",\"viewportProvisioning\":" + flag(s.viewportProvisioning) +
                    ",\"error\":" + jsonQuote(displayFailureCode(s.error)) +
                    ",\"monitorControlSupported\":" + flag(s.monitorControlSupported) + ",\"displays\":[";
    for (std::size_t i = 0; i < s.monitors.size(); ++i) {
        const DisplayMonitor& d = s.monitors[i];
        if (i) t += ',';
        t += "{\"id\":" + jsonQuote(d.id) + ",\"displayDeviceName\":" + deviceName(d.displayDeviceName) +
             ",\"left\":" + std::to_string(d.left) + ",\"top\":" + std::to_string(d.top) +
             ",\"width\":" + std::to_string(d.width) + ",\"height\":" + std::to_string(d.height) +
             ",\"primary\":" + flag(d.primary) + ",\"virtual\":true}";
    }
    return t + "]}";
}

}  // namespace host
