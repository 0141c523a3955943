// A UDP leg on Windows: Winsock 2.2 with an event-selected socket, kernel events, a
// high-resolution waitable timer and WaitForMultipleObjects.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <vector>

#include "broker/udp/udp_socket.h"
#include "foundation/time/win32/waitable_timer.h"


namespace host {
namespace {

enum class Kind { event, socketEvent, timer };

struct WaitObject {
    HANDLE handle = nullptr;
    Kind kind = Kind::event;
    ~WaitObject() {
        if (handle == nullptr) return;
        if (kind == Kind::socketEvent) {
            WSACloseEvent(handle);
        } else {
            CloseHandle(handle);
        }
    }
};

WaitObject* objectOf(const UdpWaitHandle& h) { return static_cast<WaitObject*>(h.get()); }

UdpWaitHandle make(HANDLE handle, Kind kind) {
    auto object = std::make_shared<WaitObject>();
    object->handle = handle;
    object->kind = kind;
    return object;
}

SOCKET socketOf(UdpSocket s) { return static_cast<SOCKET>(s); }

}  // namespace

UdpSocketAccess windowsUdpSocketAccess() {
    UdpSocketAccess access;
    access.startup = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    };
    access.cleanup = [] { WSACleanup(); };
    access.openSocket = [](std::uint32_t& error) {
        error = 0;
        const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            error = static_cast<std::uint32_t>(WSAGetLastError());
            return kInvalidUdpSocket;
        }
        // An ICMP port-unreachable answer must not surface as a receive error.
        BOOL report = FALSE;
        DWORD returned = 0;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = 0;
        if (WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr) != 0 ||
            bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            error = static_cast<std::uint32_t>(WSAGetLastError());
            closesocket(s);
            return kInvalidUdpSocket;
        }
        return static_cast<UdpSocket>(s);
    };
    access.closeSocket = [](UdpSocket socket) {
        if (socket != kInvalidUdpSocket) closesocket(socketOf(socket));
    };
    access.socketEvent = [](UdpSocket socket) -> UdpWaitHandle {
        WSAEVENT event = WSACreateEvent();
        if (event == WSA_INVALID_EVENT) return nullptr;
        UdpWaitHandle handle = make(event, Kind::socketEvent);
        if (WSAEventSelect(socketOf(socket), event, FD_READ) != 0) return nullptr;
        return handle;
    };
    access.receiveFrom = [](UdpSocket socket, std::span<std::uint8_t> buffer, Ipv4Endpoint& from,
                            std::uint32_t& error) -> std::int32_t {
        error = 0;
        sockaddr_in sender{};
        int length = sizeof sender;
        const int n = recvfrom(socketOf(socket), reinterpret_cast<char*>(buffer.data()),
                               static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n == SOCKET_ERROR) {
            error = static_cast<std::uint32_t>(WSAGetLastError());
            return -1;
        }
        from.address = ntohl(sender.sin_addr.s_addr);
        from.port = ntohs(sender.sin_port);
        return n;
    };
    access.sendTo = [](UdpSocket socket, std::span<const std::uint8_t> datagram,
                       const Ipv4Endpoint& to) -> std::int32_t {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(to.address);
        target.sin_port = htons(to.port);
        const int n = sendto(socketOf(socket), reinterpret_cast<const char*>(datagram.data()),
                             static_cast<int>(datagram.size()), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
        return n == SOCKET_ERROR ? -1 : n;
    };
    access.resolve = [](const std::string& host, std::uint16_t port) -> std::optional<Ipv4Endpoint> {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_UDP;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
        std::optional<Ipv4Endpoint> result;
        if (found->ai_addrlen >= sizeof(sockaddr_in) && found->ai_addr->sa_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
            result = Ipv4Endpoint{ntohl(address->sin_addr.s_addr), port};
        }
        freeaddrinfo(found);
        return result;
    };
    access.createEvent = [](bool manualReset) -> UdpWaitHandle {
        HANDLE event = CreateEventW(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
        if (event == nullptr) return nullptr;
        return make(event, Kind::event);
    };
    access.setEvent = [](const UdpWaitHandle& event) {
        if (event) SetEvent(objectOf(event)->handle);
    };
    access.resetEvent = [](const UdpWaitHandle& event) {
        if (!event) return;
        if (objectOf(event)->kind == Kind::socketEvent) {
            WSAResetEvent(objectOf(event)->handle);
        } else {
            ResetEvent(objectOf(event)->handle);
        }
    };
    access.isSet = [](const UdpWaitHandle& event) {
        return event && WaitForSingleObject(objectOf(event)->handle, 0) == WAIT_OBJECT_0;
    };
    access.createTimer = []() -> UdpWaitHandle {
        HANDLE timer = createHighResolutionTimer();
        if (timer == nullptr) return nullptr;
        return make(timer, Kind::timer);
    };
    access.setTimer = [](const UdpWaitHandle& timer, std::uint64_t dueUs) {
        if (!timer) return false;
        LARGE_INTEGER due{};
        due.QuadPart = -static_cast<LONGLONG>(dueUs * 10);  // relative, 100 ns units
        return SetWaitableTimer(objectOf(timer)->handle, &due, 0, nullptr, nullptr, FALSE) != FALSE;
    };
    access.waitAny = [](std::span<const UdpWaitHandle> handles, std::uint32_t timeoutMs) -> std::uint32_t {
        std::vector<HANDLE> raw;
        for (const auto& h : handles) {
            if (!h) return kUdpWaitFailed;
            raw.push_back(objectOf(h)->handle);
        }
        const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(raw.size()), raw.data(), FALSE,
                                                    timeoutMs == kUdpWaitInfinite ? INFINITE : timeoutMs);
        if (result == WAIT_TIMEOUT) return kUdpWaitTimeout;
        if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + raw.size()) return result - WAIT_OBJECT_0;
        return kUdpWaitFailed;
    };
    return access;
}

UdpSocketAccess platformUdpSocketAccess() { return windowsUdpSocketAccess(); }

}  // namespace host
