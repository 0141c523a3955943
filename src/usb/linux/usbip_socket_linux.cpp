// POSIX sockets for the USB/IP server; the peer lookup is the loopback table's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "usb/usbip_socket.h"

namespace host::usb {
namespace {

int fd(SocketValue s) { return static_cast<int>(s); }

}  // namespace

UsbIpSocketAccess linuxUsbIpSocketAccess(const LoopbackSocketAccess& loopback) {
    UsbIpSocketAccess a;
    a.listenLoopback = [](std::uint16_t& port, int& error) -> SocketValue {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            error = errno;
            return kNoSocket;
        }
        // No SO_REUSEADDR: a bound port stays this socket's alone, as exclusive use asks.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 4) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            error = errno;
            ::close(s);
            return kNoSocket;
        }
        port = ntohs(address.sin_port);
        return s;
    };
    a.waitReadable = [](SocketValue s, int timeoutMs) {
        pollfd p{fd(s), POLLIN, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0) return errno == EINTR ? 0 : -1;
        if (r == 0) return 0;
        // A listener in error (or one not open) fails the wait: accepting from it fails at once.
        return (p.revents & (POLLERR | POLLNVAL)) != 0 ? -1 : 1;
    };
    a.accept = [](SocketValue listener) -> SocketValue {
        const int s = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
        return s < 0 ? kNoSocket : s;
    };
    a.setTimeouts = [](SocketValue s, int receiveMs, int sendMs) {
        timeval r{receiveMs / 1000, (receiveMs % 1000) * 1000};
        timeval w{sendMs / 1000, (sendMs % 1000) * 1000};
        ::setsockopt(fd(s), SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
        ::setsockopt(fd(s), SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w);
    };
    a.setNoDelay = [](SocketValue s) {
        const int on = 1;
        ::setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    };
    a.receive = [](SocketValue s, std::uint8_t* buffer, int size) {
        for (;;) {
            const ssize_t n = ::recv(fd(s), buffer, static_cast<std::size_t>(size), 0);
            if (n < 0 && errno == EINTR) continue;
            return n < 0 ? -1 : static_cast<int>(n);
        }
    };
    a.send = [](SocketValue s, const std::uint8_t* data, int size) {
        for (;;) {
            const ssize_t n = ::send(fd(s), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            return n < 0 ? -1 : static_cast<int>(n);
        }
    };
    a.shutdownBoth = [](SocketValue s) { ::shutdown(fd(s), SHUT_RDWR); };
    a.close = [](SocketValue s) { ::close(fd(s)); };
    a.peerProcessId = [loopback](SocketValue s) { return loopbackPeerProcessId(loopback, s); };
    a.peerIs = [loopback](SocketValue s, std::uint32_t processId, LoopbackOwnerBatch* owners) {
        return loopbackPeerIs(loopback, s, processId, owners);
    };
    a.systemProcessId = [] { return static_cast<std::uint32_t>(::getpid()); };
    return a;
}

UsbIpSocketAccess platformUsbIpSocketAccess(const LoopbackSocketAccess& loopback) {
    return linuxUsbIpSocketAccess(loopback);
}

}  // namespace host::usb
