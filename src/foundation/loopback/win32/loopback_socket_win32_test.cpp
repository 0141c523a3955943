// The Winsock binding's listeners: a connection they accept honours its receive time-out (a
// socket made without the overlapped attribute never would), over IPv4 and IPv6; and the
// connection tables list both ends of such a connection as getsockname and getpeername see them.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "foundation/loopback/loopback_socket.h"

namespace host {
namespace {

SOCKET connectTo(std::uint16_t port, bool ipv6) {
    SOCKET client = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int connected = SOCKET_ERROR;
    if (ipv6) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(port);
        to.sin6_addr = in6addr_loopback;
        connected = ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(kLoopbackAddress);
        connected = ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (connected == 0) return client;
    ::closesocket(client);
    return INVALID_SOCKET;
}

// A connection from this process to a listener of the binding, accepted; `skip` says why not
// where the machine has no IPv6 loopback.
struct AcceptedConnection {
    const LoopbackSocketAccess& a = sharedLoopbackSocketAccess();
    SocketValue v4 = kNoSocket, listener = kNoSocket, accepted = kNoSocket;
    SOCKET client = INVALID_SOCKET;
    std::uint16_t port = 0;
    std::string skip;

    explicit AcceptedConnection(bool ipv6) {
        std::uint32_t error = 0;
        v4 = a.listen(0, 4, error);
        if (v4 == kNoSocket) throw std::runtime_error("listen failed: " + std::to_string(error));
        port = a.localPort(v4);
        listener = ipv6 ? a.listen6(port, 4, error) : v4;
        if (listener == kNoSocket) {
            skip = "no IPv6 loopback here (" + std::to_string(error) + ")";
            return;
        }
        client = connectTo(port, ipv6);
        if (client == INVALID_SOCKET) throw std::runtime_error("connect failed: " + std::to_string(::WSAGetLastError()));
        if (a.waitReadable(listener, 20000) != 1) throw std::runtime_error("nothing to accept");
        accepted = a.accept(listener);
        if (accepted == kNoSocket) throw std::runtime_error("accept failed");
    }
    ~AcceptedConnection() {
        if (client != INVALID_SOCKET) ::closesocket(client);
        if (accepted != kNoSocket) a.close(accepted);
        if (listener != kNoSocket && listener != v4) a.close(listener);
        if (v4 != kNoSocket) a.close(v4);
    }
};

TEST(LoopbackSocketWin32, AcceptedConnectionsHonourTheReceiveTimeOut) {
    const LoopbackSocketAccess& a = sharedLoopbackSocketAccess();
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        AcceptedConnection c(ipv6);
        if (!c.skip.empty()) GTEST_SKIP() << c.skip;
        const SocketValue accepted = c.accepted;
        ASSERT_TRUE(a.setReceiveTimeout(accepted, 500));
        // The client stays silent; should the time-out be ignored, closing the client ends the wait.
        auto received = std::async(std::launch::async, [&] {
            char byte = 0;
            return a.receive(accepted, &byte, 1);
        });
        const bool ended = received.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        ::closesocket(c.client);
        c.client = INVALID_SOCKET;
        EXPECT_TRUE(ended) << "the receive waited on past its time-out";
        EXPECT_LT(received.get(), 0) << "a time-out, not the peer's close";
    }
}

// The row of the connecting side: its local end is the accepted socket's peer, its remote end the
// accepted socket's own. The owner is this process where the table names one (Wine names none).
TEST(LoopbackSocketWin32, ConnectionTablesListTheConnectingEnd) {
    const LoopbackSocketAccess& a = sharedLoopbackSocketAccess();
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        AcceptedConnection c(ipv6);
        if (!c.skip.empty()) GTEST_SKIP() << c.skip;
        const SocketValue accepted = c.accepted;
        const std::uint16_t port = c.port;
        std::size_t found = 0;
        std::uint32_t owner = 0;
        // The rows whose ends are the accepted socket's, mirrored.
        const auto count = [&](const auto& local, const auto& peer, const auto& rows) {
            for (const auto& row : rows) {
                if (row.local.address == peer.address && row.local.port == peer.port &&
                    row.remote.address == local.address && row.remote.port == local.port) {
                    ++found;
                    owner = row.processId;
                }
            }
        };
        if (ipv6) {
            Ipv4End l4, p4;
            EXPECT_FALSE(a.ends(accepted, l4, p4));
            Ipv6End local, peer;
            ASSERT_TRUE(a.ends6(accepted, local, peer));
            EXPECT_EQ(peer.address, kLoopbackAddress6);
            EXPECT_EQ(local.port, port);
            std::vector<Tcp6OwnerRow> rows;
            ASSERT_TRUE(a.connections6(rows));
            count(local, peer, rows);
        } else {
            Ipv4End local, peer;
            ASSERT_TRUE(a.ends(accepted, local, peer));
            EXPECT_EQ(peer.address, kLoopbackAddress);
            EXPECT_EQ(local.port, port);
            std::vector<TcpOwnerRow> rows;
            ASSERT_TRUE(a.connections(rows));
            count(local, peer, rows);
        }
        EXPECT_EQ(found, 1u);
        if (owner != 0) {
            EXPECT_EQ(owner, ::GetCurrentProcessId());
        }
        // Windows has no question for one connection: whether a process holds the other end
        // comes from the table, so it holds exactly when the table names it (Wine's names none).
        EXPECT_FALSE(a.peerHeldBy);
        EXPECT_EQ(loopbackPeerIs(a, accepted, ::GetCurrentProcessId()), owner == ::GetCurrentProcessId());
    }
}

// A hold tells a running process from an ended one, and while it is held the ended process's id
// goes to no other process: opening that id still finds the ended process.
TEST(LoopbackSocketWin32, AHoldEndsWithItsProcessAndKeepsItsId) {
    const LoopbackSocketAccess& a = sharedLoopbackSocketAccess();
    const auto self = a.holdProcess(::GetCurrentProcessId());
    ASSERT_TRUE(self);
    EXPECT_FALSE(self->ended());
    EXPECT_FALSE(a.holdProcess(0));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    wchar_t command[] = L"cmd.exe /c exit 0";
    // Suspended, so that it is held before it can end.
    ASSERT_TRUE(::CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                                 nullptr, nullptr, &startup, &child));
    const auto held = a.holdProcess(child.dwProcessId);
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->ended());
    ::ResumeThread(child.hThread);
    ASSERT_EQ(::WaitForSingleObject(child.hProcess, 30000), WAIT_OBJECT_0);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    EXPECT_TRUE(held->ended());
    EXPECT_FALSE(a.holdProcess(child.dwProcessId)) << "an ended process is no process to hold";
    HANDLE again = ::OpenProcess(SYNCHRONIZE, FALSE, child.dwProcessId);
    ASSERT_NE(again, nullptr) << "the hold keeps the ended process, and its id, alive: " << ::GetLastError();
    EXPECT_EQ(::WaitForSingleObject(again, 0), WAIT_OBJECT_0) << "the id still names the ended process";
    ::CloseHandle(again);
}

}  // namespace
}  // namespace host
