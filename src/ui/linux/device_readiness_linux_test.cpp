// The settings' device readiness as the settings program builds it, on simulated machines: the
// USB group from the USB subsystem's platform, package and controller checks, and the audio
// output from the session and the render device.
#include <gtest/gtest.h>

#include "foundation/platform/linux/machine/simulated_audio.h"
#include "foundation/platform/linux/machine/simulated_registry.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "foundation/platform/linux_root_testing.h"
#include "ui/settings_status.h"

namespace host {
namespace {

void windowsVersion(double major, const std::string& build, const std::string& productType) {
    writeSimulatedRegistryValue("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentMajorVersionNumber",
                                "REG_DWORD", Json(major));
    writeSimulatedRegistryValue("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber", "REG_SZ",
                                Json(build));
    writeSimulatedRegistryValue("HKLM\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType", "REG_SZ",
                                Json(productType));
}

// Session 0 of the services, where a test process runs (no ZORVANE_SIMULATED_SESSION), and
// alice at the console.
void sessions() {
    SimulatedSession services;
    services.id = 0;
    services.state = SessionState::Disconnected;
    SimulatedSession console;
    console.id = 1;
    console.state = SessionState::Active;
    console.userName = "alice";
    console.console = true;
    writeSimulatedSessions({services, console});
}

TEST(DeviceReadinessSources, EveryCheckIsThere) {
    const DeviceReadinessSources s = platformDeviceReadinessSources();
    const std::vector<std::pair<const char*, bool>> members = {
        {"drives.winFspInstalled", bool(s.drives.winFspInstalled)},
        {"drives.webClientState", bool(s.drives.webClientState)},
        {"drives.installerPath", bool(s.drives.installerPath)},
        {"usb.platformSupported", bool(s.usb.platformSupported)},
        {"usb.packagePresent", bool(s.usb.packagePresent)},
        {"usb.controller", bool(s.usb.controller)},
        {"audioOutput", bool(s.audioOutput)},
    };
    for (const auto& [name, filled] : members) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(filled);
    }
}

TEST(DeviceReadinessSources, UsbAndAudioOfTheMachine) {
    struct Case {
        const char* name;
        double major;
        std::string build;
        std::string productType;
        std::string render;  // machine/audio/render.json, empty: none
        std::string usb;
        std::string audio;
    };
    const std::vector<Case> cases = {
        // A machine whose render device was never set up does not say it has none.
        {"Windows 10 22H2", 10, "19045", "WinNT", "", R"("usb":{"supported":true,"package":false,"controller":"none"})",
         R"("audio":{"output":"unknown"})"},
        {"Windows 10 1809, the first supported", 10, "17763", "WinNT", R"({"present":true})",
         R"("usb":{"supported":true,"package":false,"controller":"none"})", R"("audio":{"output":"present"})"},
        {"Windows 10 1803", 10, "17134", "WinNT", R"({"present":false})",
         R"("usb":{"supported":false,"package":false,"controller":"none"})", R"("audio":{"output":"absent"})"},
        {"a server", 10, "20348", "ServerNT", R"({"present":true})", R"("usb":{"supported":false,"package":false,"controller":"none"})",
         R"("audio":{"output":"present"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLinuxRoot root;
        sessions();
        windowsVersion(c.major, c.build, c.productType);
        if (!c.render.empty()) writeSimulatedAudio(c.render);
        const std::string report = collectDeviceReadiness(platformDeviceReadinessSources());
        EXPECT_NE(report.find(c.usb), std::string::npos) << report;
        EXPECT_NE(report.find(c.audio), std::string::npos) << report;
    }
}

TEST(DeviceReadinessSources, AudioInARemoteSessionIsRemote) {
    ScopedLinuxRoot root;
    SimulatedSession services;
    services.id = 0;
    services.state = SessionState::Disconnected;
    services.protocol = 2;  // the settings program's own session is an RDP one
    writeSimulatedSessions({services});
    const std::string report = collectDeviceReadiness(platformDeviceReadinessSources());
    EXPECT_NE(report.find(R"("audio":{"output":"remote"})"), std::string::npos) << report;
}

}  // namespace
}  // namespace host
