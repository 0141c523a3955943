// The status report of the settings program: one JSON object of the machine's registration,
// host service, broker link, session, autologon, virtual display, console transfer, connection
// request, RDP account, device readiness and stale display adapters. It only reads; every
// source reports its own failures inside its member.
#pragma once

#include <functional>
#include <string>

#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"
#include "print/print_availability.h"
#include "servicecontrol/service_control.h"

namespace host {

// The sources, one per member; texts are JSON texts as the sources write them.
struct SettingsStatusSources {
    std::function<bool()> isAdministrator;
    // readMachineSettings: null when there is no file; throws for an untrusted one, and
    // DamagedMachineSettings for one that does not parse.
    std::function<Json()> machineSettings;
    std::function<ServiceQueryResult()> hostService;
    std::function<std::string()> broker;
    std::function<bool()> interactiveSession;
    std::function<std::string()> autologon;  // the status object
    std::function<DisplayState()> display;
    std::function<bool()> nativeDisplayProvider;
    std::function<std::string(const DisplayState&, bool nativeProvider)> consoleTransfer;
    std::function<std::string()> connectionRequest;
    std::function<std::string()> windowsAccount;
    std::function<std::string()> devices;
    std::function<std::string()> displayAdapters;
};

SettingsStatusSources platformSettingsStatusSources();

// The "devices" member's sources of this build: the drive, USB and audio checks of their own
// subsystems (the printers are read by the report itself).
DeviceReadinessSources platformDeviceReadinessSources();

// The "service" member. The Win32 code of a failed open or query is kept in "queryError";
// "installed" and "running" are null when the manager could not tell.
std::string hostServiceStatusJson(const ServiceQueryResult& result);

// The "display" member.
std::string displayStatusJson(const DisplayState& state, bool nativeProvider);

// The whole report. Throws only the machine settings' reader failures other than a damaged file
// (which reads as no settings).
std::string settingsStatusReport(const SettingsStatusSources& sources);
std::string settingsStatusReport();

}  // namespace host
