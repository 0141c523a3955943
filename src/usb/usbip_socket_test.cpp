// The USB/IP server's peer lookup is the loopback table's: its rows, its refusals (a table over
// its byte bound), its checks of the ends.
#include <gtest/gtest.h>

#include "usb/usbip_socket.h"

namespace host::usb {
namespace {

TEST(UsbIpSocketAccess, PeerLookupReadsTheLoopbackTable) {
    constexpr Ipv4End kServer{kLoopbackAddress, 50000};
    constexpr Ipv4End kClient{kLoopbackAddress, 50001};
    struct Case {
        const char* name;
        Ipv4End peer;
        bool tableRead;
        std::vector<TcpOwnerRow> rows;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"the peer's row", kClient, true, {{kServer, kClient, 11}, {kClient, kServer, 77}}, 77},
        {"a table over its byte bound", kClient, false, {{kClient, kServer, 77}}, 0},
        {"no row for the peer", kClient, true, {{kServer, kClient, 11}}, 0},
        {"a peer on another address", {0x7F000002u, 50001}, true, {{{0x7F000002u, 50001}, kServer, 77}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackSocketAccess loopback;
        loopback.ends = [&](SocketValue, Ipv4End& local, Ipv4End& peer) {
            local = kServer;
            peer = c.peer;
            return true;
        };
        loopback.connections = [&](std::vector<TcpOwnerRow>& rows) {
            rows = c.rows;
            return c.tableRead;
        };
        const UsbIpSocketAccess sockets = platformUsbIpSocketAccess(loopback);
        EXPECT_EQ(sockets.peerProcessId(3), c.expected);
        EXPECT_EQ(sockets.peerIs(3, 77, nullptr), c.expected == 77);
        EXPECT_FALSE(sockets.peerIs(3, 11, nullptr));
    }
}

// A wait on a listener that is not open fails, as select does on Windows: accepting from it would
// fail at once and the accept thread would try again without a pause.
TEST(UsbIpSocketAccess, AWaitOnAListenerThatIsNotOpenFails) {
    const UsbIpSocketAccess sockets = platformUsbIpSocketAccess();
    std::uint16_t port = 0;
    int error = 0;
    const SocketValue listener = sockets.listenLoopback(port, error);
    ASSERT_NE(listener, kNoSocket) << error;
    EXPECT_EQ(sockets.waitReadable(listener, 0), 0);
    sockets.close(listener);
    EXPECT_EQ(sockets.waitReadable(listener, 0), -1);
}

}  // namespace
}  // namespace host::usb
