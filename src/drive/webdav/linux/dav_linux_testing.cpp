#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "drive/webdav/dav_testing.h"

namespace host::drive::webdav::testing {

std::uint32_t thisProcessId() { return static_cast<std::uint32_t>(::getpid()); }

SocketValue connectLoopback(std::uint16_t port, bool ipv6) {
    const int s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return kNoSocket;
    int rc;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(0x7F000001);
        rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(s);
        return kNoSocket;
    }
    return s;
}

bool clientSend(SocketValue socket, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(static_cast<int>(socket), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string clientReceive(SocketValue socket, const std::string& until, std::size_t times) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!until.empty() && occurrences(got, until) >= times) break;
        pollfd p{static_cast<int>(socket), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::recv(static_cast<int>(socket), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

bool clientEnded(SocketValue socket, std::uint32_t waitMs, std::string& got) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    do {
        pollfd p{static_cast<int>(socket), POLLIN, 0};
        if (::poll(&p, 1, waitMs < 10 ? static_cast<int>(waitMs) : 10) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(static_cast<int>(socket), buffer, sizeof buffer, 0);
        if (n <= 0) return true;
        got.append(buffer, static_cast<std::size_t>(n));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

void clientClose(SocketValue socket) { ::close(static_cast<int>(socket)); }

}  // namespace host::drive::webdav::testing
