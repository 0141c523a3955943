// POSIX sockets for the USB/IP server. The peer lookup reads the kernel's TCP table
// (/proc/net/tcp) for the peer's socket inode and finds the process holding it in /proc/*/fd.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "usb/usbip_socket.h"

namespace host::usb {
namespace {

int fd(SocketValue s) { return static_cast<int>(s); }

// The inode of the connection whose local end is `local` and remote end `remote`, 0 if none.
unsigned long tcpInode(const sockaddr_in& local, const sockaddr_in& remote) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0;
        unsigned long inode = 0;
        int slot = 0;
        unsigned state = 0;
        char rest[256];
        if (std::sscanf(line.c_str(), " %d: %8X:%4X %8X:%4X %2X %255[^\n]", &slot, &localAddress, &localPort,
                        &remoteAddress, &remotePort, &state, rest) < 7)
            continue;
        // Columns after the state: tx:rx queues, tr:tm, retrnsmt, uid, timeout, inode.
        std::istringstream more(rest);
        std::string queues, timer, retransmits, uid, timeout;
        more >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (localAddress == local.sin_addr.s_addr && localPort == ntohs(local.sin_port) &&
            remoteAddress == remote.sin_addr.s_addr && remotePort == ntohs(remote.sin_port))
            return inode;
    }
    return 0;
}

std::uint32_t processOfInode(unsigned long inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    std::uint32_t found = 0;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string folder = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = opendir(folder.c_str());
        if (fds == nullptr) continue;
        while (dirent* f = readdir(fds)) {
            char target[64];
            const std::string link = folder + "/" + f->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (wanted == target) {
                found = static_cast<std::uint32_t>(pid);
                break;
            }
        }
        closedir(fds);
        if (found != 0) break;
    }
    closedir(proc);
    return found;
}

}  // namespace

UsbIpSocketAccess linuxUsbIpSocketAccess() {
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
        return r > 0 ? 1 : 0;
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
    a.peerProcessId = [](SocketValue s) -> std::uint32_t {
        sockaddr_in local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (::getsockname(fd(s), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            ::getpeername(fd(s), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
            return 0;
        if (peer.sin_family != AF_INET || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return 0;
        // The peer's own socket: its local end is our peer, its remote end is us.
        const unsigned long inode = tcpInode(peer, local);
        return inode == 0 ? 0 : processOfInode(inode);
    };
    a.systemProcessId = [] { return static_cast<std::uint32_t>(::getpid()); };
    return a;
}

UsbIpSocketAccess platformUsbIpSocketAccess() { return linuxUsbIpSocketAccess(); }

}  // namespace host::usb
