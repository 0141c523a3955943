// The Windows bindings of the USB redirection: the Winsock USB/IP server against a Winsock
// client, the System-process admission, the registry value and the device manager's listing.
// Driver installation, the controller's requests and the restricted-token proof need the
// usbip-win2 controller, which neither Wine nor a test machine has: those skip with the reason.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "foundation/platform/program_runner_testing.h"
#include "usb/usb_controller.h"
#include "usb/usb_controller_interface.h"
#include "usb/usb_driver.h"
#include "usb/usb_testing.h"
#include "usb/usbip_server.h"

namespace host::usb {
namespace {

SOCKET connectLoopback(std::uint16_t port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    DWORD wait = 10000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
    return s;
}

std::string roundTrip(std::uint16_t port, const std::string& request) {
    SOCKET s = connectLoopback(port);
    send(s, request.data(), static_cast<int>(request.size()), 0);
    std::string out;
    char buffer[1024];
    for (;;) {
        const int n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    closesocket(s);
    return out;
}

TEST(UsbIpServerWin32, DeviceListImportAndAdmission) {
    testing::CoreHarness h;
    h.makeReady(testing::readyMessage("session-1"));
    ASSERT_EQ(h.core().attach(testing::attachMessage(1, testing::bulkDevice())), UsbVerdict::Taken);
    ASSERT_TRUE(h.waitAttached(1));
    UsbIpServer server(windowsUsbIpSocketAccess(), {});
    const std::uint16_t port = server.start(&h.core(), [](SocketValue, LoopbackOwnerBatch*) { return true; });
    ASSERT_NE(port, 0);
    EXPECT_EQ(roundTrip(port, std::string("\x01\x11\x80\x05\0\0\0\0", 8)), std::string("\x01\x11\x00\x05\0\0\0\0\0\0\0\0", 12));
    EXPECT_EQ(roundTrip(port, std::string("\x01\x11\x80\x03\0\0\0\0", 8) + std::string("9-9") + std::string(29, '\0')),
              std::string("\x01\x11\x00\x03\0\0\0\x04", 8));
    const std::string reply =
        roundTrip(port, std::string("\x01\x11\x80\x03\0\0\0\0", 8) + std::string("1-1") + std::string(29, '\0'));
    ASSERT_EQ(reply.size(), 320u);
    EXPECT_EQ(reply.substr(8 + 256, 4), std::string("1-1\0", 4));
    server.stop();

    // The default admission wants the System process; this test's own connection is refused.
    UsbIpServer guarded(windowsUsbIpSocketAccess(), {});
    const std::uint16_t guardedPort = guarded.start(&h.core(), UsbIpServer::systemPeerOnly(windowsUsbIpSocketAccess()));
    ASSERT_NE(guardedPort, 0);
    EXPECT_EQ(roundTrip(guardedPort, std::string("\x01\x11\x80\x05\0\0\0\0", 8)), "");
}

TEST(UsbSystemWin32, RegistryDeviceManagerAndPlatform) {
    const UsbSystemAccess system = windowsUsbSystemAccess();
    const std::u16string key = u"SOFTWARE\\Zorvane\\HostTests\\Usb";
    if (!system.writeString(key, u"Instance", u"ROOT\\USB\\0042")) GTEST_SKIP() << "no write access to HKLM";
    EXPECT_EQ(system.readString(key, u"Instance"), std::optional<std::u16string>(u"ROOT\\USB\\0042"));
    EXPECT_FALSE(system.readString(key, u"Missing").has_value());
    // Enumeration works everywhere; a machine without the controller has no node and no interface.
    const auto nodes = findUsbIpUdeDevices(system);
    ASSERT_TRUE(nodes.has_value());
    if (nodes->empty()) {
        EXPECT_EQ(usbControllerState(system), kOwnerNone);
        EXPECT_EQ(usbControllerStatus(system), 0);
        EXPECT_TRUE(usbControllerInterfacePath(system).empty());
        EXPECT_EQ(pluginUsbDevice(system, "127.0.0.1", 1, "1-1"), 0);
        EXPECT_TRUE(importedUsbPorts(system).empty());
    }
    const OsVersion version = system.osVersion();
    EXPECT_TRUE(version.ok);
    EXPECT_GE(version.major, 5u);
    EXPECT_TRUE(usbDriverPackagePresent(system, usbDriverDirectory(system)) == false);
}

TEST(UsbSystemWin32, DriverInstallationAndControllerRequests) {
    if (runningUnderWine()) GTEST_SKIP() << "Wine has no usbip-win2 controller, DiInstallDriverW or WinVerifyTrust catalogs";
    GTEST_SKIP() << "needs the usbip-win2 driver package in usb-driver beside the test and an administrator";
}

}  // namespace
}  // namespace host::usb
