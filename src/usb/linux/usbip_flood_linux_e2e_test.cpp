// A neighbour's connect flood against the USB/IP server while the owner of each connection comes
// from the connection table, as on Windows, and each reading of it is slow (5 ms on top of
// reading the kernel's rows of the server's port, which the flood itself grows): the connections
// that wait meanwhile share the next reading, so the controller's own (this process stands for
// the System process) are still answered in time during the flood and after it.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// This process's IPv4 connections to or from 127.0.0.1:port, each named by the descriptor that
// holds it: exact, as a Windows table's rows of live connections are.
std::set<unsigned long> ownRows(std::uint16_t port, std::vector<TcpOwnerRow>& rows) {
    std::set<unsigned long> mine;
    std::error_code error;
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        unsigned long inode = 0;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (std::sscanf(target.c_str(), "socket:[%lu]", &inode) != 1) continue;
        mine.insert(inode);
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{};
        sockaddr_in remote{};
        socklen_t localSize = sizeof local;
        socklen_t remoteSize = sizeof remote;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0 || local.sin_family != AF_INET ||
            remote.sin_family != AF_INET)
            continue;
        const Ipv4End localEnd{ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)};
        const Ipv4End remoteEnd{ntohl(remote.sin_addr.s_addr), ntohs(remote.sin_port)};
        const auto isPort = [port](const Ipv4End& end) { return end.address == kLoopbackAddress && end.port == port; };
        if (isPort(localEnd) || isPort(remoteEnd)) rows.push_back(TcpOwnerRow{localEnd, remoteEnd, self});
    }
    return mine;
}

// The rows of 127.0.0.1:port as a Windows table names them: this process's own connections, then
// every other socket of the port (the flood's TIME_WAITs among them) owned by none. The others
// come from a sock_diag dump, whose cost grows with the machine's sockets as a Windows reading's
// does (the text table costs many times more on a machine whose other tests hold thousands of
// connections, and its reading, not the server, would then be what the test measures). A dump
// resumes each part by its place in a hash chain, so one of many parts may skip a row that moved
// meanwhile: this process's own rows come from its descriptors instead.
bool rowsOfThePort(std::uint16_t port, std::vector<TcpOwnerRow>& rows) {
    rows.clear();
    const std::set<unsigned long> mine = ownRows(port, rows);
    const int s = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (s < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    const timeval wait{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof request)) {
        ::close(s);
        return false;
    }
    alignas(nlmsghdr) char reply[64 * 1024];
    bool done = false;
    bool failed = false;
    while (!done && !failed) {
        const ssize_t n = ::recv(s, reply, sizeof reply, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(reply); left > 0 && NLMSG_OK(h, static_cast<unsigned>(left));
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                failed = true;
                break;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            const Ipv4End local{ntohl(m->id.idiag_src[0]), ntohs(m->id.idiag_sport)};
            const Ipv4End remote{ntohl(m->id.idiag_dst[0]), ntohs(m->id.idiag_dport)};
            const auto isPort = [port](const Ipv4End& end) {
                return end.address == kLoopbackAddress && end.port == port;
            };
            if ((!isPort(local) && !isPort(remote)) || mine.count(m->idiag_inode) != 0) continue;
            rows.push_back(TcpOwnerRow{local, remote, 0u});
        }
    }
    ::close(s);
    // A dump cut short costs less than a whole one; the rows that decide are there either way.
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
            port, devlist, false, [](const std::string& got, bool) { return got.size() >= 12; },
            host::testing::kFloodAnswerLimitMs);
    });
    host::testing::expectAnsweredThroughFlood(run);
    server.stop();
}

}  // namespace
}  // namespace host::usb
