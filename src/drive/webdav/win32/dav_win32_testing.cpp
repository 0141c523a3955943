/*
 * Gives the WebDAV tests a plain TCP client over Winsock: connect to a loopback port, send,
 * collect the answer and see whether the server ended the connection. connectLoopback comes first
 * because it also starts Winsock. The socket it returns belongs to the caller until clientClose.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>

#include "drive/webdav/dav_testing.h"

namespace host::drive::webdav::testing {

std::uint32_t thisProcessId() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

SocketValue connectLoopback(std::uint16_t port, bool ipv6) {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kNoSocket;
    int rc;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
        a.sin6_addr = loopback;
        rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        // The IPv4 loopback address in host order; htonl turns it to network order.
        a.sin_addr.s_addr = htonl(0x7F000001);
        rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::closesocket(s);
        return kNoSocket;
    }
    return static_cast<SocketValue>(s);
}

bool clientSend(SocketValue socket, const std::string& bytes) {
    std::size_t done = 0;
    // send may take only a part, so the loop goes on from `done`. Empty bytes succeed without a
    // call.
    while (done < bytes.size()) {
        const int n = ::send(static_cast<SOCKET>(socket), bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Returns what has arrived once `until` was seen `times` times, the peer closed, recv failed or 10
// seconds passed, so the caller must check the text itself. An empty `until` reads to the end or
// the deadline.
std::string clientReceive(SocketValue socket, const std::string& until, std::size_t times) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!until.empty() && occurrences(got, until) >= times) break;
        WSAPOLLFD p{};
        p.fd = static_cast<SOCKET>(socket);
        p.events = POLLRDNORM;
        // Short polls let the loop see the deadline while no data comes.
        if (::WSAPoll(&p, 1, 100) <= 0) continue;
        char buffer[65536];
        const int n = ::recv(static_cast<SOCKET>(socket), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Even a waitMs of 0 polls once, because `continue` in a do-while goes on to the deadline test.
// Bytes that come before the end are added to `got`; a failed recv counts as ended too.
bool clientEnded(SocketValue socket, std::uint32_t waitMs, std::string& got) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    do {
        WSAPOLLFD p{};
        p.fd = static_cast<SOCKET>(socket);
        p.events = POLLRDNORM;
        if (::WSAPoll(&p, 1, waitMs < 10 ? static_cast<INT>(waitMs) : 10) <= 0) continue;
        char buffer[4096];
        const int n = ::recv(static_cast<SOCKET>(socket), buffer, sizeof buffer, 0);
        if (n <= 0) return true;
        got.append(buffer, static_cast<std::size_t>(n));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

void clientClose(SocketValue socket) { ::closesocket(static_cast<SOCKET>(socket)); }

}  // namespace host::drive::webdav::testing
