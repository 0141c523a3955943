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

namespace host {
namespace {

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

    // Another process: python3 connects, says its process id and waits for us to close.
    const std::string command = "/usr/bin/python3 -c \"import socket,os,sys; s=socket.create_connection(('127.0.0.1'," +
                                std::to_string(port) + ")); s.sendall(str(os.getpid()).encode()+b'\\n'); s.recv(1)\"";
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(a.waitReadable(listener, 20000), 1);
    const SocketValue connection = a.accept(listener);
    ASSERT_NE(connection, kNoSocket);
    std::string said;
    char c = 0;
    while (a.receive(connection, &c, 1) == 1 && c != '\n') said += c;
    EXPECT_EQ(loopbackPeerProcessId(connection), static_cast<std::uint32_t>(std::stoul(said)));
    a.shutdownBoth(connection);
    a.close(connection);
    ::pclose(child);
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
    const std::string command = "/usr/bin/python3 -c \"import socket,os; s=socket.create_connection(('::1'," +
                                std::to_string(ntohs(bound.sin6_port)) +
                                ")); s.sendall(str(os.getpid()).encode()+b'\\n'); s.recv(1)\"";
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(a.waitReadable(listener, 20000), 1);
    const SocketValue connection = a.accept(listener);
    ASSERT_NE(connection, kNoSocket);
    std::string said;
    char c = 0;
    while (a.receive(connection, &c, 1) == 1 && c != '\n') said += c;
    Ipv4End local4;
    Ipv4End peer4;
    EXPECT_FALSE(a.ends(connection, local4, peer4)) << "an IPv6 connection has no IPv4 ends";
    Ipv6End local;
    Ipv6End peer;
    ASSERT_TRUE(a.ends6(connection, local, peer));
    EXPECT_EQ(peer.address, kLoopbackAddress6);
    EXPECT_EQ(local.port, ntohs(bound.sin6_port));
    EXPECT_EQ(loopbackPeerProcessId(connection), static_cast<std::uint32_t>(std::stoul(said)));
    a.shutdownBoth(connection);
    a.close(connection);
    ::pclose(child);
    a.close(listener);
}

}  // namespace
}  // namespace host
