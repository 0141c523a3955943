// A UDP leg on Linux: a non-blocking IPv4 UDP socket, eventfd for the Windows events, timerfd
// for the waitable timer and epoll for the wait. errno becomes the Winsock code of the same
// condition, so the leg's receive pass reads one vocabulary.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "broker/udp/udp_socket.h"

namespace host {
namespace {

enum class Kind { manualEvent, autoEvent, socket, timer };

struct WaitObject {
    int fd = -1;
    Kind kind = Kind::manualEvent;
    bool owned = true;
    ~WaitObject() {
        if (owned && fd >= 0) ::close(fd);
    }
};

WaitObject* objectOf(const UdpWaitHandle& h) { return static_cast<WaitObject*>(h.get()); }

UdpWaitHandle make(int fd, Kind kind, bool owned = true) {
    auto object = std::make_shared<WaitObject>();
    object->fd = fd;
    object->kind = kind;
    object->owned = owned;
    return object;
}

std::uint32_t wsaError(int error) {
    switch (error) {
        case EAGAIN:
            return kWsaEWouldBlock;
        case EMSGSIZE:
            return kWsaEMsgSize;
        case ENETUNREACH:
            return kWsaENetUnreach;
        case ENETRESET:
            return kWsaENetReset;
        case ECONNREFUSED:  // an ICMP port unreachable, which Winsock calls a reset
        case ECONNRESET:
            return kWsaEConnReset;
        case EHOSTUNREACH:
            return kWsaEHostUnreach;
        default:
            return 10000u + static_cast<std::uint32_t>(error);
    }
}

void drain(int fd) {
    std::uint64_t value = 0;
    while (::read(fd, &value, sizeof value) == sizeof value) {
    }
}

}  // namespace

UdpSocketAccess linuxUdpSocketAccess() {
    UdpSocketAccess access;
    access.startup = [] { return true; };
    access.cleanup = [] {};
    access.openSocket = [](std::uint32_t& error) {
        error = 0;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0) {
            error = wsaError(errno);
            return kInvalidUdpSocket;
        }
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            error = wsaError(errno);
            ::close(fd);
            return kInvalidUdpSocket;
        }
        return static_cast<UdpSocket>(fd);
    };
    access.closeSocket = [](UdpSocket socket) {
        if (socket != kInvalidUdpSocket) ::close(static_cast<int>(socket));
    };
    access.socketEvent = [](UdpSocket socket) {
        // The socket's own readability is the event; the leg keeps the socket open longer.
        return make(static_cast<int>(socket), Kind::socket, false);
    };
    access.receiveFrom = [](UdpSocket socket, std::span<std::uint8_t> buffer, Ipv4Endpoint& from,
                            std::uint32_t& error) -> std::int32_t {
        error = 0;
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t n = ::recvfrom(static_cast<int>(socket), buffer.data(), buffer.size(), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0) {
            error = wsaError(errno);
            return -1;
        }
        from.address = ntohl(sender.sin_addr.s_addr);
        from.port = ntohs(sender.sin_port);
        if (static_cast<std::size_t>(n) > buffer.size()) {
            // Winsock reports a datagram cut to the buffer as an error.
            error = kWsaEMsgSize;
            return -1;
        }
        return static_cast<std::int32_t>(n);
    };
    access.sendTo = [](UdpSocket socket, std::span<const std::uint8_t> datagram,
                       const Ipv4Endpoint& to) -> std::int32_t {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(to.address);
        target.sin_port = htons(to.port);
        const ssize_t n = ::sendto(static_cast<int>(socket), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                   reinterpret_cast<sockaddr*>(&target), sizeof target);
        return n < 0 ? -1 : static_cast<std::int32_t>(n);
    };
    access.resolve = [](const std::string& host, std::uint16_t port) -> std::optional<Ipv4Endpoint> {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_UDP;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
        std::optional<Ipv4Endpoint> result;
        if (found->ai_addrlen >= sizeof(sockaddr_in) && found->ai_addr->sa_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
            result = Ipv4Endpoint{ntohl(address->sin_addr.s_addr), port};
        }
        ::freeaddrinfo(found);
        return result;
    };
    access.createEvent = [](bool manualReset) -> UdpWaitHandle {
        const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) return nullptr;
        return make(fd, manualReset ? Kind::manualEvent : Kind::autoEvent);
    };
    access.setEvent = [](const UdpWaitHandle& event) {
        if (!event) return;
        const std::uint64_t one = 1;
        // A counter already set stays readable; overflow cannot happen with one writer per set.
        [[maybe_unused]] const ssize_t n = ::write(objectOf(event)->fd, &one, sizeof one);
    };
    access.resetEvent = [](const UdpWaitHandle& event) {
        if (!event) return;
        WaitObject* object = objectOf(event);
        if (object->kind != Kind::socket) drain(object->fd);
    };
    access.isSet = [](const UdpWaitHandle& event) {
        if (!event) return false;
        pollfd p{objectOf(event)->fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
    };
    access.createTimer = []() -> UdpWaitHandle {
        const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) return nullptr;
        return make(fd, Kind::timer);
    };
    access.setTimer = [](const UdpWaitHandle& timer, std::uint64_t dueUs) {
        if (!timer) return false;
        drain(objectOf(timer)->fd);
        itimerspec due{};
        // A zero value would disarm the timer instead of firing at once.
        const std::uint64_t us = dueUs == 0 ? 1 : dueUs;
        due.it_value.tv_sec = static_cast<time_t>(us / 1000000);
        due.it_value.tv_nsec = static_cast<long>(us % 1000000 * 1000);
        return ::timerfd_settime(objectOf(timer)->fd, 0, &due, nullptr) == 0;
    };
    access.waitAny = [](std::span<const UdpWaitHandle> handles, std::uint32_t timeoutMs) -> std::uint32_t {
        const int set = ::epoll_create1(EPOLL_CLOEXEC);
        if (set < 0) return kUdpWaitFailed;
        for (std::size_t i = 0; i < handles.size(); ++i) {
            epoll_event interest{};
            interest.events = EPOLLIN;
            interest.data.u64 = i;
            if (!handles[i] || ::epoll_ctl(set, EPOLL_CTL_ADD, objectOf(handles[i])->fd, &interest) != 0) {
                ::close(set);
                return kUdpWaitFailed;
            }
        }
        const int timeout = timeoutMs == kUdpWaitInfinite ? -1 : static_cast<int>(timeoutMs);
        std::vector<epoll_event> ready(handles.size() == 0 ? 1 : handles.size());
        int n = 0;
        do {
            n = ::epoll_wait(set, ready.data(), static_cast<int>(ready.size()), timeout);
        } while (n < 0 && errno == EINTR);
        ::close(set);
        if (n < 0) return kUdpWaitFailed;
        if (n == 0) return kUdpWaitTimeout;
        // As WaitForMultipleObjects: the lowest signalled index wins.
        std::size_t index = handles.size();
        for (int i = 0; i < n; ++i) {
            const std::uint64_t at = ready[i].data.u64;  // epoll_event is packed: no reference into it
            index = std::min<std::size_t>(index, at);
        }
        WaitObject* object = objectOf(handles[index]);
        if (object->kind == Kind::autoEvent || object->kind == Kind::timer) drain(object->fd);
        return static_cast<std::uint32_t>(index);
    };
    return access;
}

UdpSocketAccess platformUdpSocketAccess() { return linuxUdpSocketAccess(); }

}  // namespace host
