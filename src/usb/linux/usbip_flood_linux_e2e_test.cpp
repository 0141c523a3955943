// A neighbour's connect flood against the USB/IP server while the owner of each connection comes
// from the connection table, as on Windows, and each reading of it is slow (5 ms on top of
// reading the kernel's rows of the server's port, which the flood itself grows): the connections
// that wait meanwhile share the next reading, so the controller's own (this process stands for
// the System process) are still answered in time during the flood and after it.
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/loopback/linux/loopback_flood_testing.h"
#include "foundation/loopback/loopback_socket.h"
#include "usb/usb_testing.h"
#include "usb/usbip_server.h"

namespace host::usb {
namespace {

// The kernel's IPv4 rows of connections to 127.0.0.1:port (the flood's TIME_WAITs among them),
// owned by this process where one of its descriptors is the row's socket and by none otherwise:
// what a Windows table names for them, without reading the rows of the whole machine.
bool rowsOfThePort(std::uint16_t port, std::vector<TcpOwnerRow>& rows) {
    rows.clear();
    std::set<unsigned long> mine;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        unsigned long inode = 0;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) mine.insert(inode);
    }
    // 127.0.0.1 as the kernel prints its word on this (little-endian) machine, and the port.
    char end[32];
    std::snprintf(end, sizeof end, "0100007F:%04X ", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    if (!std::getline(table, line)) return false;  // the heading
    while (std::getline(table, line)) {
        if (line.find(end) == std::string::npos) continue;
        unsigned long localAddress = 0, remoteAddress = 0, inode = 0;
        unsigned localPort = 0, remotePort = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), " %*s %lx:%x %lx:%x %*s %*s %*s %*s %*s %*s %lu", &localAddress, &localPort,
                        &remoteAddress, &remotePort, &inode) != 5)
            continue;
        rows.push_back(TcpOwnerRow{{ntohl(static_cast<std::uint32_t>(localAddress)), static_cast<std::uint16_t>(localPort)},
                                   {ntohl(static_cast<std::uint32_t>(remoteAddress)), static_cast<std::uint16_t>(remotePort)},
                                   mine.count(inode) != 0 ? static_cast<std::uint32_t>(::getpid()) : 0u});
    }
    return true;
}

TEST(UsbIpServerFlood, SystemPeerIsAnsweredThroughAFloodWhileTheTableReadsSlowly) {
    std::atomic<std::uint16_t> port{0};
    LoopbackSocketAccess slow = sharedLoopbackSocketAccess();
    slow.peerHeldBy = nullptr;
    slow.connections = [&port](std::vector<TcpOwnerRow>& rows) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return rowsOfThePort(port.load(), rows);
    };
    testing::CoreHarness h;
    h.makeReady(testing::readyMessage("session-1"));
    const UsbIpSocketAccess sockets = platformUsbIpSocketAccess(slow);
    UsbIpServer server{sockets, {}};
    port = server.start(&h.core(), UsbIpServer::systemPeerOnly(sockets));
    ASSERT_NE(port.load(), 0);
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
