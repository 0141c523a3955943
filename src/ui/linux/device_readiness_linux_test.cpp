// The settings' device readiness as the settings program builds it, on simulated machines: the
// USB group from the USB subsystem's platform, package and controller checks, and the audio
// output from the session and the render device.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/platform/filled_table_testing.h"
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
    const DeviceReadinessSources table = platformDeviceReadinessSources();
    testing::expectTableFilled("platformDeviceReadinessSources",
                               {
                                   ZORVANE_FIELD(table, drives),
                                   ZORVANE_PART(table, drives.winFspInstalled),
                                   ZORVANE_PART(table, drives.webClientState),
                                   ZORVANE_PART(table, drives.installerPath),
                                   ZORVANE_FIELD(table, usb),
                                   ZORVANE_PART(table, usb.platformSupported),
                                   ZORVANE_PART(table, usb.packagePresent),
                                   ZORVANE_PART(table, usb.controller),
                                   ZORVANE_MEMBER(table, audioOutput),
                               },
                               {}, sizeof(table));
}

// The usbip-win2 package beside the installed host, as setup lays it out.
void driverPackage(const ScopedLinuxRoot& root) {
    for (const char* name : {"usbip2_ude.inf", "usbip2_ude.sys", "usbip2_ude.cat", "usbip2_filter.inf",
                             "usbip2_filter.sys", "usbip2_filter.cat"})
        root.writeFile(std::string("ProgramFiles/Zorvane/Host/usb-driver/") + name, "package file");
}

// The host's own controller (the one it recorded), started with its interface or stopped.
void ownController(const ScopedLinuxRoot& root, bool started) {
    root.writeFile("machine/devices.json",
                   std::string(R"({"nodes":[{"instanceId":"ROOT\\USB\\0000",)") +
                       R"("hardwareIds":["ROOT\\USBIP_WIN2\\UDE"],)" +
                       R"("present":true,"started":)" + (started ? "true" : "false") + R"(,"problem":)" +
                       (started ? "0" : "28") +
                       R"(,"interfaces":[{"class":"{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}",)" +
                       R"("path":"\\\\?\\ROOT#USB#0000#{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}"}]}]})");
    writeSimulatedRegistryValue("HKLM\\SOFTWARE\\Zorvane\\Host\\Usb", "Instance", "REG_SZ", Json("ROOT\\USB\\0000"));
}

TEST(DeviceReadinessSources, UsbAndAudioOfTheMachine) {
    struct Case {
        const char* name;
        double major;
        std::string build;
        std::string productType;
        std::string render;  // machine/audio/render.json, empty: none
        std::function<void(const ScopedLinuxRoot&)> arrange;
        std::string usb;
        std::string audio;
    };
    const auto nothing = [](const ScopedLinuxRoot&) {};
    const std::vector<Case> cases = {
        // A machine whose render device was never set up does not say it has none.
        {"Windows 10 22H2", 10, "19045", "WinNT", "", nothing,
         R"("usb":{"supported":true,"package":false,"controller":"none"})", R"("audio":{"output":"unknown"})"},
        {"Windows 10 1809, the first supported", 10, "17763", "WinNT", R"({"present":true})", nothing,
         R"("usb":{"supported":true,"package":false,"controller":"none"})", R"("audio":{"output":"present"})"},
        {"Windows 10 1803", 10, "17134", "WinNT", R"({"present":false})", nothing,
         R"("usb":{"supported":false,"package":false,"controller":"none"})", R"("audio":{"output":"absent"})"},
        {"a server", 10, "20348", "ServerNT", R"({"present":true})", nothing,
         R"("usb":{"supported":false,"package":false,"controller":"none"})", R"("audio":{"output":"present"})"},
        {"the driver package beside the host", 10, "19045", "WinNT", R"({"present":true})", driverPackage,
         R"("usb":{"supported":true,"package":true,"controller":"none"})", R"("audio":{"output":"present"})"},
        {"the package and the host's own controller running", 10, "19045", "WinNT", R"({"present":true})",
         [](const ScopedLinuxRoot& root) {
             driverPackage(root);
             ownController(root, true);
         },
         R"("usb":{"supported":true,"package":true,"controller":"started"})", R"("audio":{"output":"present"})"},
        {"the host's own controller stopped, its package gone", 10, "19045", "WinNT", R"({"present":true})",
         [](const ScopedLinuxRoot& root) { ownController(root, false); },
         R"("usb":{"supported":true,"package":false,"controller":"stopped"})", R"("audio":{"output":"present"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLinuxRoot root;
        sessions();
        windowsVersion(c.major, c.build, c.productType);
        if (!c.render.empty()) writeSimulatedAudio(c.render);
        c.arrange(root);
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
