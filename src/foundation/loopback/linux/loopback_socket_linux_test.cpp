// The Linux socket binding end to end: a listener on 127.0.0.1 (and ::1) and the owner of the
// other end of an accepted connection, from another process (python3), which says who it is.
#include "foundation/loopback/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace host {
namespace {

// Another process (python3) on the other end of an accepted connection, with the process id it
// said; the connection closes and the process ends with the scope.
struct PythonPeer {
    explicit PythonPeer(const LoopbackSocketAccess& access) : a(access) {}
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    const LoopbackSocketAccess& a;
    FILE* child = nullptr;
    SocketValue connection = kNoSocket;
    std::string said;

    ~PythonPeer() {
        if (connection != kNoSocket) {
            a.shutdownBoth(connection);
            a.close(connection);
        }
        if (child) ::pclose(child);
    }
};

// Starts it: python3 connects to `host`:`port`, says its process id and waits for the close.
void acceptPythonPeer(SocketValue listener, const char* host, std::uint16_t port, PythonPeer& peer) {
    const LoopbackSocketAccess& a = peer.a;
    const std::string command = std::string("/usr/bin/python3 -c \"import socket,os; s=socket.create_connection(('") +
                                host + "'," + std::to_string(port) +
                                ")); s.sendall(str(os.getpid()).encode()+b'\\n'); s.recv(1)\"";
    peer.child = ::popen(command.c_str(), "r");
    ASSERT_NE(peer.child, nullptr);
    ASSERT_EQ(a.waitReadable(listener, 20000), 1);
    peer.connection = a.accept(listener);
    ASSERT_NE(peer.connection, kNoSocket);
    char c = 0;
    while (a.receive(peer.connection, &c, 1) == 1 && c != '\n') peer.said += c;
}

// Whether one process holds the other end is asked of that connection alone: it holds with the
// tables unreadable (as a table over its byte bound is) and for no other process.
void expectPeerIsOnlyThatProcess(const PythonPeer& peer) {
    const auto pid = static_cast<std::uint32_t>(std::stoul(peer.said));
    LoopbackSocketAccess unreadable = peer.a;
    unreadable.connections = [](std::vector<TcpOwnerRow>&) { return false; };
    unreadable.connections6 = [](std::vector<Tcp6OwnerRow>&) { return false; };
    for (const LoopbackSocketAccess* access : {&peer.a, static_cast<const LoopbackSocketAccess*>(&unreadable)}) {
        EXPECT_TRUE(loopbackPeerIs(*access, peer.connection, pid));
        EXPECT_FALSE(loopbackPeerIs(*access, peer.connection, static_cast<std::uint32_t>(::getpid())));
        EXPECT_FALSE(loopbackPeerIs(*access, peer.connection, 0));
    }
    EXPECT_TRUE(peer.a.processExists(pid));
    EXPECT_FALSE(peer.a.processExists(0));
}

TEST(LoopbackSocketLinux, PeerProcessOfAcceptedConnections) {
    const LoopbackSocketAccess& a = sharedLoopbackSocketAccess();
    std::uint32_t error = 0;
    const SocketValue listener = a.listen(0, 4, error);
    ASSERT_NE(listener, kNoSocket) << error;
    const std::uint16_t port = a.localPort(listener);
    ASSERT_NE(port, 0);
    std::uint32_t second = 0;
    EXPECT_EQ(a.listen(port, 4, second), kNoSocket);  // the address is held exclusively
    EXPECT_NE(second, 0u);

    {
        PythonPeer other(a);
        ASSERT_NO_FATAL_FAILURE(acceptPythonPeer(listener, "127.0.0.1", port, other));
        EXPECT_EQ(loopbackPeerProcessId(other.connection), static_cast<std::uint32_t>(std::stoul(other.said)));
        expectPeerIsOnlyThatProcess(other);
    }
    a.close(listener);
}

TEST(LoopbackSocketLinux, PeerProcessOverIpv6) {
    const LoopbackSocketAccess& a = sharedLoopbackSocketAccess();
    std::uint32_t error = 0;
    const SocketValue listener = a.listen6(0, 4, error);
    if (listener == kNoSocket) GTEST_SKIP() << "no IPv6 loopback here (" << error << ")";
    sockaddr_in6 bound{};
    socklen_t size = sizeof bound;
    ASSERT_EQ(::getsockname(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&bound), &size), 0);
    PythonPeer other(a);
    ASSERT_NO_FATAL_FAILURE(acceptPythonPeer(listener, "::1", ntohs(bound.sin6_port), other));
    const SocketValue connection = other.connection;
    Ipv4End local4;
    Ipv4End peer4;
    EXPECT_FALSE(a.ends(connection, local4, peer4)) << "an IPv6 connection has no IPv4 ends";
    Ipv6End local;
    Ipv6End peer;
    ASSERT_TRUE(a.ends6(connection, local, peer));
    EXPECT_EQ(peer.address, kLoopbackAddress6);
    EXPECT_EQ(local.port, ntohs(bound.sin6_port));
    EXPECT_EQ(loopbackPeerProcessId(connection), static_cast<std::uint32_t>(std::stoul(other.said)));
    expectPeerIsOnlyThatProcess(other);
    a.close(listener);
}

}  // namespace
}  // namespace host
