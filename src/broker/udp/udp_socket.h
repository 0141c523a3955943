// The operating system as a UDP leg reaches it: one IPv4 UDP socket, name lookup, the leg's
// events and its pacing timer, and the wait on all of them. The members mirror Winsock 2.2 and
// the Windows event and waitable-timer calls (Windows: those calls; Linux: a non-blocking socket,
// eventfd, timerfd and epoll, with errno reported as the WSA codes the leg acts on).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace host {

// Winsock errors the receive pass tells apart.
inline constexpr std::uint32_t kWsaEWouldBlock = 10035;
inline constexpr std::uint32_t kWsaEMsgSize = 10040;
inline constexpr std::uint32_t kWsaENetUnreach = 10051;
inline constexpr std::uint32_t kWsaENetReset = 10052;
inline constexpr std::uint32_t kWsaEConnReset = 10054;
inline constexpr std::uint32_t kWsaEHostUnreach = 10065;

inline constexpr std::uint32_t kUdpWaitTimeout = 258;          // WAIT_TIMEOUT
inline constexpr std::uint32_t kUdpWaitFailed = 0xFFFFFFFFu;   // WAIT_FAILED
inline constexpr std::uint32_t kUdpWaitInfinite = 0xFFFFFFFFu;  // INFINITE

// An IPv4 address and port, both in host byte order.
struct Ipv4Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    bool operator==(const Ipv4Endpoint&) const = default;
};

// A kernel object of the binding (event, socket event, timer); the last holder closes it.
using UdpWaitHandle = std::shared_ptr<void>;
using UdpSocket = std::uint64_t;
inline constexpr UdpSocket kInvalidUdpSocket = ~std::uint64_t{0};

struct UdpSocketAccess {
    // WSAStartup(2.2) and the WSACleanup that balances a successful one.
    std::function<bool()> startup;
    std::function<void()> cleanup;
    // WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP) without handle inheritance, SIO_UDP_CONNRESET off,
    // bound to 0.0.0.0 port 0. kInvalidUdpSocket with the error on failure.
    std::function<UdpSocket(std::uint32_t& error)> openSocket;
    std::function<void(UdpSocket socket)> closeSocket;
    // WSACreateEvent and WSAEventSelect(FD_READ); null on failure.
    std::function<UdpWaitHandle(UdpSocket socket)> socketEvent;
    // recvfrom: the datagram's length, or -1 with the WSA error (kWsaEWouldBlock when none waits,
    // kWsaEMsgSize for a datagram larger than the buffer).
    std::function<std::int32_t(UdpSocket socket, std::span<std::uint8_t> buffer, Ipv4Endpoint& from,
                               std::uint32_t& error)>
        receiveFrom;
    // sendto: the bytes handed to the socket, or -1.
    std::function<std::int32_t(UdpSocket socket, std::span<const std::uint8_t> datagram, const Ipv4Endpoint& to)>
        sendTo;
    // getaddrinfo(host, no service, IPv4, datagram, UDP): the first result with `port`.
    std::function<std::optional<Ipv4Endpoint>(const std::string& host, std::uint16_t port)> resolve;

    // CreateEventW, initially clear; null on failure.
    std::function<UdpWaitHandle(bool manualReset)> createEvent;
    std::function<void(const UdpWaitHandle& event)> setEvent;
    // ResetEvent, or WSAResetEvent for a socket event.
    std::function<void(const UdpWaitHandle& event)> resetEvent;
    // A zero wait on a manual-reset event.
    std::function<bool(const UdpWaitHandle& event)> isSet;
    // A high-resolution waitable timer (createHighResolutionTimer); null where there is none.
    std::function<UdpWaitHandle()> createTimer;
    // SetWaitableTimer, relative, once.
    std::function<bool(const UdpWaitHandle& timer, std::uint64_t dueUs)> setTimer;
    // WaitForMultipleObjects for any: the index of the signalled handle (an auto-reset event or
    // the timer is taken by the wait), kUdpWaitTimeout or kUdpWaitFailed.
    std::function<std::uint32_t(std::span<const UdpWaitHandle> handles, std::uint32_t timeoutMs)> waitAny;
};

UdpSocketAccess windowsUdpSocketAccess();
UdpSocketAccess linuxUdpSocketAccess();
UdpSocketAccess platformUdpSocketAccess();

}  // namespace host
