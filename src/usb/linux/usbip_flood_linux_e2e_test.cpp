// A neighbour's connect flood against the USB/IP server while the owner of each connection comes
// from the connection table, as on Windows, and each reading of it is slow (5 ms on top of the
// real read, which the flood itself grows): the connections that wait meanwhile share the next
// reading, so the controller's own (this process stands for the System process) are still
// answered in time during the flood and after it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/loopback/linux/loopback_flood_testing.h"
#include "foundation/loopback/loopback_socket.h"
#include "usb/usb_testing.h"
#include "usb/usbip_server.h"

namespace host::usb {
namespace {

TEST(UsbIpServerFlood, SystemPeerIsAnsweredThroughAFloodWhileTheTableReadsSlowly) {
    LoopbackSocketAccess slow = sharedLoopbackSocketAccess();
    slow.peerHeldBy = nullptr;
    slow.connections = [read = slow.connections](std::vector<TcpOwnerRow>& rows) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return read(rows);
    };
    testing::CoreHarness h;
    h.makeReady(testing::readyMessage("session-1"));
    const UsbIpSocketAccess sockets = platformUsbIpSocketAccess(slow);
    UsbIpServer server{sockets, {}};
    const std::uint16_t port = server.start(&h.core(), UsbIpServer::systemPeerOnly(sockets));
    ASSERT_NE(port, 0);
    const std::string devlist("\x01\x11\x80\x05\0\0\0\0", 8);
    const host::testing::FloodRun run = host::testing::floodWhileAsking(port, [&] {
        // The reply's head: version, code, status and the device count.
        return host::testing::timedExchange(
            port, devlist, false, [](const std::string& got, bool) { return got.size() >= 12; }, 5000);
    });
    host::testing::expectAnsweredThroughFlood(run);
    server.stop();
}

}  // namespace
}  // namespace host::usb
