/*
 * Builds the settings program's status report by joining text into a single JSON object. The
 * report calls its sources once each, turns the service and display results into members through
 * their own builders, and puts the other sources' texts in unquoted. The machine settings are read
 * first, so a failure that escapes there ends the report before another source is asked. Strings
 * that may hold arbitrary characters go through jsonQuote, while fixed words are written between
 * literal quotes.
 */
#include "ui/settings_status.h"

#include "display/topology/readiness/display_readiness.h"
#include "foundation/platform/product_version.h"
#include "settings/machine_settings.h"

namespace host {
namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

const char* serviceStateName(std::uint32_t state) {
    switch (state) {
        case kServiceStopped: return "stopped";
        case kServiceStartPending: return "starting";
        case kServiceStopPending: return "stopping";
        case kServiceRunning: return "running";
        case kServiceContinuePending: return "continuing";
        case kServicePausePending: return "pausing";
        case kServicePaused: return "paused";
        default: return "unknown";
    }
}

}  // namespace

std::string hostServiceStatusJson(const ServiceQueryResult& result) {
    // These starting values are the answer for a query that could not tell. "installed" and
    // "running" hold bare JSON words, so null stays a literal; the quotes around the state are
    // added at the return.
    std::string installed = "null";
    std::string running = "null";
    std::string state = "unknown";
    if (result.known && !result.installed) {
        installed = "false";
        running = "false";
        state = "not-installed";
    } else if (result.known) {
        installed = "true";
        // An installed service whose status query failed keeps running as null and the state
        // "unknown"; with error 5 the member ends in "queryError":5.
        if (result.answered) {
            // Only the exact running state counts as running: a service that is starting,
            // continuing or paused gives false, and the state name tells them apart.
            running = flag(result.state == kServiceRunning);
            state = serviceStateName(result.state);
        }
    }
    return "{\"installed\":" + installed + ",\"running\":" + running + ",\"state\":\"" + state +
           "\",\"queryError\":" + std::to_string(result.error) + "}";
}

std::string displayStatusJson(const DisplayState& state, bool nativeProvider) {
    std::string monitors = "[";
    for (const DisplayMonitor& monitor : state.monitors) {
        // The text is longer than "[" once an entry has been added, so the first monitor gets no
        // comma and no trailing one has to be removed.
        if (monitors.size() > 1) monitors += ",";
        monitors += "{\"id\":" + jsonQuote(monitor.id) + ",\"width\":" + std::to_string(monitor.width) +
                    ",\"height\":" + std::to_string(monitor.height) + "}";
    }
    monitors += "]";
    // "ready" is worked out from the same state as the fields around it, not stored in it.
    return std::string("{\"installed\":") + flag(state.installed) + ",\"deviceReady\":" + flag(state.deviceReady) +
           ",\"activeDisplay\":" + flag(state.activeDisplay) + ",\"owned\":" + flag(state.owned) +
           ",\"ready\":" + flag(virtualDisplayReady(state)) +
           ",\"foreignDeviceCount\":" + std::to_string(state.foreignDeviceCount) +
           ",\"remoteSession\":" + flag(state.remoteSession) +
           ",\"configurationPending\":" + flag(state.configurationPending) +
           ",\"recoveryRequired\":" + flag(state.recoveryRequired) + ",\"rebootRequired\":" + flag(state.rebootRequired) +
           ",\"error\":" + jsonQuote(state.error) + ",\"monitors\":" + monitors + ",\"provider\":\"" +
           (nativeProvider ? "native" : "legacy") + "\",\"monitorControlSupported\":" +
           flag(state.monitorControlSupported) + ",\"viewportProvisioning\":" + flag(state.viewportProvisioning) + "}";
}

std::string settingsStatusReport(const SettingsStatusSources& sources) {
    Json settings;
    try {
        settings = sources.machineSettings();
    } catch (const DamagedMachineSettings&) {
        // Only an untrusted file fails the report; a damaged one shows as no settings, so that the
        // settings program can still draw the machine and save over it.
    }
    // A missing member or one of another type reads as empty: an origin of 7 becomes "". With
    // settings left null by the catch above, all three texts are empty.
    const auto text = [&](const char* name) {
        const Json& member = jsonMember(&settings, name);
        return member.isString() ? jsonString(&member) : std::string();
    };
    const std::string origin = text("origin");
    const std::string consent = text("httpConsentOrigin");
    const std::string desktopId = text("desktopId");
    // The display is read once and handed to both the "display" and the "consoleTransfer" members,
    // so the two describe the same moment.
    const DisplayState display = sources.display();
    const bool native = sources.nativeDisplayProvider();
    const std::string service = hostServiceStatusJson(sources.hostService());
    // Registration follows the desktop id alone; an origin without an id is still unregistered.
    // The texts of the broker, autologon and similar sources are inserted as they come, so each
    // must be a complete JSON value: an empty one would leave "broker":, and break the whole
    // object.
    return std::string("{\"version\":") + jsonQuote(kProductVersion) +
           ",\"administrator\":" + flag(sources.isAdministrator()) + ",\"serverOrigin\":" + jsonQuote(origin) +
           ",\"httpConsentOrigin\":" + jsonQuote(consent) + ",\"registered\":" + flag(!desktopId.empty()) +
           ",\"desktopId\":" + jsonQuote(desktopId) + ",\"service\":" + service + ",\"broker\":" + sources.broker() +
           ",\"interactiveSession\":" + flag(sources.interactiveSession()) +
           ",\"windowsAutologon\":" + sources.autologon() + ",\"display\":" + displayStatusJson(display, native) +
           ",\"consoleTransfer\":" + sources.consoleTransfer(display, native) +
           ",\"connectionRequest\":" + sources.connectionRequest() + ",\"windowsAccount\":" + sources.windowsAccount() +
           ",\"devices\":" + sources.devices() + ",\"displayAdapters\":" + sources.displayAdapters() + "}";
}

std::string settingsStatusReport() { return settingsStatusReport(platformSettingsStatusSources()); }

}  // namespace host
