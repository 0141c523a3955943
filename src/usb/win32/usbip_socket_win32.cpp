// Winsock for the USB/IP server; the peer lookup is the loopback table's.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>

#include "usb/usbip_socket.h"

namespace host::usb {
namespace {

SOCKET sock(SocketValue s) { return static_cast<SOCKET>(s); }

void startWinsock() {
    // The service starts Winsock itself; tests and tools may not have, so make sure once.
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

}  // namespace

UsbIpSocketAccess windowsUsbIpSocketAccess(const LoopbackSocketAccess& loopback) {
    startWinsock();
    UsbIpSocketAccess a;
    a.listenLoopback = [](std::uint16_t& port, int& error) -> SocketValue {
        SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            error = WSAGetLastError();
            return kNoSocket;
        }
        BOOL exclusive = TRUE;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                       sizeof exclusive) != 0 ||
            bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 4) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            error = WSAGetLastError();
            closesocket(s);
            return kNoSocket;
        }
        port = ntohs(address.sin_port);
        return static_cast<SocketValue>(s);
    };
    a.waitReadable = [](SocketValue s, int timeoutMs) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(sock(s), &set);
        timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        const int r = select(0, &set, nullptr, nullptr, &wait);
        if (r == SOCKET_ERROR) return -1;
        return r > 0 ? 1 : 0;
    };
    a.accept = [](SocketValue listener) -> SocketValue {
        SOCKET s = ::accept(sock(listener), nullptr, nullptr);
        if (s == INVALID_SOCKET) return kNoSocket;
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        return static_cast<SocketValue>(s);
    };
    a.setTimeouts = [](SocketValue s, int receiveMs, int sendMs) {
        const DWORD r = static_cast<DWORD>(receiveMs), w = static_cast<DWORD>(sendMs);
        setsockopt(sock(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&r), sizeof r);
        setsockopt(sock(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&w), sizeof w);
    };
    a.setNoDelay = [](SocketValue s) {
        BOOL on = TRUE;
        setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    };
    a.receive = [](SocketValue s, std::uint8_t* buffer, int size) {
        const int n = recv(sock(s), reinterpret_cast<char*>(buffer), size, 0);
        return n == SOCKET_ERROR ? -1 : n;
    };
    a.send = [](SocketValue s, const std::uint8_t* data, int size) {
        const int n = ::send(sock(s), reinterpret_cast<const char*>(data), size, 0);
        return n == SOCKET_ERROR ? -1 : n;
    };
    a.shutdownBoth = [](SocketValue s) { shutdown(sock(s), SD_BOTH); };
    a.close = [](SocketValue s) { closesocket(sock(s)); };
    a.peerProcessId = [loopback](SocketValue s) { return loopbackPeerProcessId(loopback, s); };
    a.peerIs = [loopback](SocketValue s, std::uint32_t processId, LoopbackOwnerBatch* owners) {
        return loopbackPeerIs(loopback, s, processId, owners);
    };
    a.systemProcessId = [] { return std::uint32_t{4}; };
    return a;
}

UsbIpSocketAccess platformUsbIpSocketAccess(const LoopbackSocketAccess& loopback) {
    return windowsUsbIpSocketAccess(loopback);
}

}  // namespace host::usb
