// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "foundation/loopback/loopback_socket.h"
#include "foundation/platform/filled_table_testing.h"
#include "transport/channel_table_testing.h"
#include "usb/usb_controller.h"
#include "usb/usb_driver.h"
#include "usb/usb_redirection_session.h"
#include "usb/usb_relay.h"
#include "usb/usb_system.h"
#include "usb/usbip_server.h"
#include "usb/usbip_socket.h"

using host::testing::expectTableFilled;

TEST(UsbTables, DriverAccess) {
    const auto table = host::usb::nativeDriverAccess(host::usb::platformUsbSystemAccess());
    expectTableFilled("nativeDriverAccess",
                      {
                          ZORVANE_MEMBER(table, packagePresent),
                          ZORVANE_MEMBER(table, packageTrusted),
                          ZORVANE_MEMBER(table, platformSupported),
                          ZORVANE_MEMBER(table, controllerStatus),
                          ZORVANE_MEMBER(table, installDriver),
                          ZORVANE_MEMBER(table, protectController),
                          ZORVANE_MEMBER(table, controllerProtected),
                          ZORVANE_MEMBER(table, detachStaleDevices),
                          ZORVANE_MEMBER(table, adoptController),
                      },
                      {},
                      sizeof(table));
}

TEST(UsbTables, ReplacementAccess) {
    const auto table = host::usb::nativeReplacementAccess(host::usb::platformUsbSystemAccess());
    expectTableFilled("nativeReplacementAccess",
                      {
                          ZORVANE_MEMBER(table, platformSupported),
                          ZORVANE_MEMBER(table, packagePresent),
                          ZORVANE_MEMBER(table, packageTrusted),
                          ZORVANE_MEMBER(table, owner),
                          ZORVANE_MEMBER(table, removeOthers),
                          ZORVANE_MEMBER(table, installDriver),
                          ZORVANE_MEMBER(table, controllerStatus),
                      },
                      {},
                      sizeof(table));
}

TEST(UsbTables, UsbIpSocketAccess) {
    const auto table = host::usb::platformUsbIpSocketAccess(host::platformLoopbackSocketAccess());
    expectTableFilled("platformUsbIpSocketAccess",
                      {
                          ZORVANE_MEMBER(table, listenLoopback),
                          ZORVANE_MEMBER(table, waitReadable),
                          ZORVANE_MEMBER(table, accept),
                          ZORVANE_MEMBER(table, setTimeouts),
                          ZORVANE_MEMBER(table, setNoDelay),
                          ZORVANE_MEMBER(table, receive),
                          ZORVANE_MEMBER(table, send),
                          ZORVANE_MEMBER(table, shutdownBoth),
                          ZORVANE_MEMBER(table, close),
                          ZORVANE_MEMBER(table, peerProcessId),
                          ZORVANE_MEMBER(table, peerIs),
                          ZORVANE_MEMBER(table, systemProcessId),
                      },
                      {},
                      sizeof(table));
}

TEST(UsbTables, UsbRedirectionEnvironment) {
    const auto table = host::usb::nativeUsbRedirectionEnvironment();
    expectTableFilled("nativeUsbRedirectionEnvironment",
                      {
                          ZORVANE_FIELD(table, relay),
                          ZORVANE_CHANNEL_PARTS(table, relay.channel),
                          ZORVANE_PART(table, relay.healthCheck),
                          ZORVANE_FIELD(table, sockets),
                          ZORVANE_PART(table, sockets.listenLoopback),
                          ZORVANE_PART(table, sockets.waitReadable),
                          ZORVANE_PART(table, sockets.accept),
                          ZORVANE_PART(table, sockets.setTimeouts),
                          ZORVANE_PART(table, sockets.setNoDelay),
                          ZORVANE_PART(table, sockets.receive),
                          ZORVANE_PART(table, sockets.send),
                          ZORVANE_PART(table, sockets.shutdownBoth),
                          ZORVANE_PART(table, sockets.close),
                          ZORVANE_PART(table, sockets.peerProcessId),
                          ZORVANE_PART(table, sockets.peerIs),
                          ZORVANE_PART(table, sockets.systemProcessId),
                          ZORVANE_MEMBER(table, events),
                          ZORVANE_FIELD(table, core),
                          ZORVANE_PART(table, core.clockNs),
                          ZORVANE_PART(table, core.events),
                          ZORVANE_FIELD(table, core.windowWait),
                          ZORVANE_FIELD(table, core.frameIdStart),
                          ZORVANE_MEMBER(table, credentials),
                          ZORVANE_MEMBER(table, options),
                      },
                      {
                          {"core.clockNs", "empty: the session core reads the steady clock itself"},
#ifdef _WIN32
                          {"relay.channel.sendFragments", host::testing::kChannelSendFragmentsEmpty},
#endif
                      },
                      sizeof(table));
}

TEST(UsbTables, UsbRedirectionOptions) {
    const auto table = host::usb::nativeUsbRedirectionOptions();
    expectTableFilled("nativeUsbRedirectionOptions",
                      {
                          ZORVANE_FIELD(table, driver),
                          ZORVANE_PART(table, driver.packagePresent),
                          ZORVANE_PART(table, driver.packageTrusted),
                          ZORVANE_PART(table, driver.platformSupported),
                          ZORVANE_PART(table, driver.controllerStatus),
                          ZORVANE_PART(table, driver.installDriver),
                          ZORVANE_PART(table, driver.protectController),
                          ZORVANE_PART(table, driver.controllerProtected),
                          ZORVANE_PART(table, driver.detachStaleDevices),
                          ZORVANE_PART(table, driver.adoptController),
                          ZORVANE_MEMBER(table, attachDevice),
                          ZORVANE_MEMBER(table, detachDevice),
                          ZORVANE_MEMBER(table, resetController),
                          ZORVANE_MEMBER(table, deviceState),
                          ZORVANE_MEMBER(table, serverAccess),
                      },
                      {},
                      sizeof(table));
}

TEST(UsbTables, UsbRelayPlatform) {
    const auto table = host::usb::nativeUsbRelayPlatform();
    expectTableFilled("nativeUsbRelayPlatform",
                      {
                          ZORVANE_CHANNEL_PARTS(table, channel),
                          ZORVANE_MEMBER(table, healthCheck),
                      },
                      {
#ifdef _WIN32
                          {"channel.sendFragments", host::testing::kChannelSendFragmentsEmpty},
#endif
                      },
                      sizeof(table));
}

TEST(UsbTables, UsbSystemAccess) {
    const auto table = host::usb::platformUsbSystemAccess();
    expectTableFilled("platformUsbSystemAccess",
                      {
                          ZORVANE_MEMBER(table, executableDirectory),
                          ZORVANE_MEMBER(table, fileExists),
                          ZORVANE_MEMBER(table, readVerifiableFile),
                          ZORVANE_MEMBER(table, authenticodeSigner),
                          ZORVANE_MEMBER(table, catalogHasMember),
                          ZORVANE_MEMBER(table, osVersion),
                          ZORVANE_MEMBER(table, readString),
                          ZORVANE_MEMBER(table, writeString),
                          ZORVANE_MEMBER(table, setDwordIfKeyExists),
                          ZORVANE_MEMBER(table, rootNodes),
                          ZORVANE_MEMBER(table, nodeStatus),
                          ZORVANE_MEMBER(table, nodeExists),
                          ZORVANE_MEMBER(table, nodeInfPath),
                          ZORVANE_MEMBER(table, driverStoreLocation),
                          ZORVANE_MEMBER(table, removeNode),
                          ZORVANE_MEMBER(table, setNodeSecurity),
                          ZORVANE_MEMBER(table, presentInterfaces),
                          ZORVANE_MEMBER(table, presentUsbDeviceIds),
                          ZORVANE_MEMBER(table, deviceStatus),
                          ZORVANE_MEMBER(table, installDriverPackage),
                          ZORVANE_MEMBER(table, installControllerNode),
                          ZORVANE_MEMBER(table, deviceIoControl),
                          ZORVANE_MEMBER(table, openReadWrite),
                          ZORVANE_MEMBER(table, protectInterface),
                          ZORVANE_MEMBER(table, restrictedOpenError),
                      },
                      {},
                      sizeof(table));
}
