// The settings RPC's actions bound to the Windows build's subsystems, run as the settings
// program reaches them: the USB controller replacement through the device manager's binding.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "ui/settings_rpc.h"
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

}  // namespace
}  // namespace host
