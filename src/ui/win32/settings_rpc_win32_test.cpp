// The settings RPC's actions bound to the Windows build's subsystems, run as the settings
// program reaches them: the USB controller replacement through the device manager's binding.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ui/settings_rpc.h"
#include "ui/settings_status.h"
#include "usb/usb_driver.h"
#include "usb/usb_system.h"

namespace host {
namespace {

TEST(SettingsRpcWin32, UsbControllerReplacement) {
    const SettingsRpcAccess access = platformSettingsRpcAccess();
    if (!access.isAdministrator()) GTEST_SKIP() << "the replacement is an administrator's action";
    // Unconfirmed: nothing is looked at.
    std::string request = R"({"action":"replaceUsbController","confirmed":false})";
    EXPECT_EQ(serveSettingsRequest(access, request).line,
              "{\"ok\":true,\"usb\":{\"error\":\"confirmation_required\",\"restart\":false,\"removed\":0},"
              "\"capabilitiesRefreshRequested\":false}\n");
    // Confirmed: the platform and the package beside the program are checked first. Wine's
    // prefix answers RtlGetVersion as Windows 7 (6.1.7601), which the replacement does not
    // support; the test's folder has no usb-driver package; no host service runs to be asked
    // for a refresh.
    const usb::UsbSystemAccess& system = usb::sharedUsbSystemAccess();
    ASSERT_FALSE(usb::usbDriverPackagePresent(system, usb::usbDriverDirectory(system)));
    const std::string expected = usb::isUsbPlatformSupported(system) ? "usb_driver_missing" : "usb_platform_unsupported";
    request = R"({"action":"replaceUsbController","confirmed":true})";
    const SettingsRpcReply reply = serveSettingsRequest(access, request);
    EXPECT_EQ(reply.line, "{\"ok\":true,\"usb\":{\"error\":\"" + expected +
                              "\",\"restart\":false,\"removed\":0},\"capabilitiesRefreshRequested\":false}\n");
    EXPECT_EQ(reply.exitCode, 0);
}

// The device readiness sources of the Windows build, each bound to its subsystem's check.
TEST(SettingsRpcWin32, DeviceReadinessSourcesAreAllThere) {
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
    // What this machine answers through the real bindings: Wine's mmdevapi enumerates a default
    // render endpoint or says it has none; its device tree holds no USB/IP controller.
    const std::string audio = s.audioOutput();
    EXPECT_TRUE(audio == "present" || audio == "absent" || audio == "remote") << audio;
    const std::string report = collectDeviceReadiness(s);
    const std::string usb = std::string(R"("usb":{"supported":)") +
                            (usb::isUsbPlatformSupported(usb::sharedUsbSystemAccess()) ? "true" : "false") +
                            R"(,"package":false,"controller":"none"})";
    EXPECT_NE(report.find(usb), std::string::npos) << report;
}

}  // namespace
}  // namespace host
