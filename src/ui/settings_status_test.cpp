/*
 * Checks the exact JSON text of the status report, so member order and spelling count as well as
 * values. The service and display builders are called directly with hand-made results, while the
 * whole report runs on fake sources that need no real service, display or settings file. Tests of
 * the whole report cut it at the "service" member: registration is compared in the part before it
 * and the remaining members in the part after.
 */
#include "ui/settings_status.h"

#include "settings/machine_settings.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace host {
namespace {

TEST(SettingsStatus, HostServiceMember) {
    struct Case {
        const char* name;
        ServiceQueryResult result;
        std::string json;
    };
    // The first three flags of a result are known, answered and installed; the last two numbers
    // are the state and the error. A row with known false must give null twice whatever its other
    // flags hold. The 9 in "odd state" matches no case of the state switch and so takes its
    // default name.
    const std::vector<Case> cases = {
        {"not installed", {true, true, false, false, 0, 0},
         R"({"installed":false,"running":false,"state":"not-installed","queryError":0})"},
        {"running", {true, true, true, true, kServiceRunning, 0},
         R"({"installed":true,"running":true,"state":"running","queryError":0})"},
        {"paused", {true, true, true, false, kServicePaused, 0},
         R"({"installed":true,"running":false,"state":"paused","queryError":0})"},
        {"continuing", {true, true, true, false, kServiceContinuePending, 0},
         R"({"installed":true,"running":false,"state":"continuing","queryError":0})"},
        {"odd state", {true, true, true, false, 9, 0},
         R"({"installed":true,"running":false,"state":"unknown","queryError":0})"},
        // The manager unreachable: neither installed nor running is known.
        {"manager unreachable", {false, false, false, false, 0, kErrorFailedServiceControllerConnect},
         R"({"installed":null,"running":null,"state":"unknown","queryError":1063})"},
        {"service not openable", {false, false, false, false, 0, kErrorAccessDenied},
         R"({"installed":null,"running":null,"state":"unknown","queryError":5})"},
        {"status query failed", {true, false, true, false, 0, kErrorAccessDenied},
         R"({"installed":true,"running":null,"state":"unknown","queryError":5})"},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message; EXPECT_EQ lets the loop go on, so one bad row does
        // not hide the others.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hostServiceStatusJson(c.result), c.json);
    }
}

// Gives a complete set of sources, since the report calls each of them and calling an empty
// std::function throws. Tests then replace just the source they are about.
SettingsStatusSources fakeSources(Json settings) {
    SettingsStatusSources s;
    s.isAdministrator = [] { return false; };
    // The settings are captured by value because the lambda outlives this function's parameter.
    s.machineSettings = [settings] { return settings; };
    s.hostService = [] { return ServiceQueryResult{true, true, false, false, 0, 0}; };
    // The small objects with different keys mark their source, so a text placed under the wrong
    // member changes the expected report.
    s.broker = [] { return std::string("{\"b\":1}"); };
    s.interactiveSession = [] { return true; };
    s.autologon = [] { return std::string("{\"a\":1}"); };
    s.display = [] { return DisplayState{}; };
    s.nativeDisplayProvider = [] { return true; };
    // The text depends on the flag: {"n":1} appears only if the report passes on the true from
    // nativeDisplayProvider.
    s.consoleTransfer = [](const DisplayState&, bool native) { return std::string(native ? "{\"n\":1}" : "{}"); };
    s.connectionRequest = [] { return std::string("{\"status\":\"none\"}"); };
    s.windowsAccount = [] { return std::string("{\"w\":1}"); };
    s.devices = [] { return std::string("{\"d\":1}"); };
    s.displayAdapters = [] { return std::string("{\"read\":false}"); };
    return s;
}

TEST(SettingsStatus, RegistrationFromTheMachineSettings) {
    struct Case {
        const char* settings;
        std::string registration;
    };
    // null and [] hold no members, and the last row holds members of the wrong type; all three
    // read as empty texts. In the second object the origin is set but the desktop id is empty,
    // which must still give registered false.
    const std::vector<Case> cases = {
        {"null", R"("serverOrigin":"","httpConsentOrigin":"","registered":false,"desktopId":"")"},
        {"[]", R"("serverOrigin":"","httpConsentOrigin":"","registered":false,"desktopId":"")"},
        {R"({"origin":"https://b","desktopId":""})", R"("serverOrigin":"https://b","httpConsentOrigin":"","registered":false,"desktopId":"")"},
        {R"({"origin":"http://b","httpConsentOrigin":"http://b","desktopId":"d"})",
         R"("serverOrigin":"http://b","httpConsentOrigin":"http://b","registered":true,"desktopId":"d")"},
        {R"({"origin":7,"desktopId":true})", R"("serverOrigin":"","httpConsentOrigin":"","registered":false,"desktopId":"")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        const std::string report = settingsStatusReport(fakeSources(parseControlJson(c.settings)));
        // Cutting before the "service" member leaves out the closing brace and the members that
        // other tests cover.
        EXPECT_EQ(report.substr(0, report.find(",\"service\"")),
                  std::string(R"({"version":"1.0.0","administrator":false,)") + c.registration);
    }
}

// Null settings and a default DisplayState leave the fixed structure visible: the flags are false,
// the error is empty and the monitor list is [] with no stray comma. The comparison runs to the
// final brace, so a member added, dropped or moved after "service" fails here.
TEST(SettingsStatus, MembersInOrder) {
    const std::string report = settingsStatusReport(fakeSources(Json()));
    EXPECT_EQ(report.substr(report.find(",\"service\"")),
              R"(,"service":{"installed":false,"running":false,"state":"not-installed","queryError":0},"broker":{"b":1},)"
              R"("interactiveSession":true,"windowsAutologon":{"a":1},"display":{"installed":false,"deviceReady":false,)"
              R"("activeDisplay":false,"owned":false,"ready":false,"foreignDeviceCount":0,"remoteSession":false,)"
              R"("configurationPending":false,"recoveryRequired":false,"rebootRequired":false,"error":"","monitors":[],)"
              R"("provider":"native","monitorControlSupported":false,"viewportProvisioning":false},"consoleTransfer":{"n":1},)"
              R"("connectionRequest":{"status":"none"},"windowsAccount":{"w":1},"devices":{"d":1},"displayAdapters":{"read":false}})");
}

TEST(SettingsStatus, OnlyAnUntrustedSettingsFileFailsTheReport) {
    // A plain runtime_error does not match the handler for DamagedMachineSettings, so it passes
    // through the report to the caller.
    SettingsStatusSources sources = fakeSources(Json());
    sources.machineSettings = []() -> Json {
        throw std::runtime_error("Host machine settings permissions need administrator repair");
    };
    EXPECT_THROW(settingsStatusReport(sources), std::runtime_error);

    // A damaged file: the machine is still drawn, with no registration, so that a save can repair it.
    sources.machineSettings = []() -> Json { throw DamagedMachineSettings("Invalid JSON value", false); };
    // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its own,
    // and the report is compared afterwards. ASSERT stops the test here, as there would be no
    // report to compare.
    std::string report;
    ASSERT_NO_THROW(report = settingsStatusReport(sources));
    EXPECT_EQ(report.substr(0, report.find(",\"service\"")),
              R"({"version":"1.0.0","administrator":false,"serverOrigin":"","httpConsentOrigin":"","registered":false,"desktopId":"")");
}

TEST(SettingsStatus, Monitors) {
    DisplayState state;
    // Two monitors are needed to show the separating comma. Only the id and the size are expected
    // in the JSON; the device name, the two numbers before the size and the last flag are not
    // written out.
    state.monitors = {{"0", "\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true}, {"1", "\\\\.\\DISPLAY2", 1920, 0, 1280, 720, false}};
    const std::string json = displayStatusJson(state, false);
    // Finding this piece also shows that the list closes directly before "provider", and that
    // false for the native provider is written as "legacy". On failure the full text is printed.
    EXPECT_NE(json.find(R"("monitors":[{"id":"0","width":1920,"height":1080},{"id":"1","width":1280,"height":720}],"provider":"legacy")"),
              std::string::npos)
        << json;
}

}  // namespace
}  // namespace host
