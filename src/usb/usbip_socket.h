// The loopback TCP calls of the USB/IP server as a platform table, mirroring Winsock (Windows)
// and POSIX sockets (Linux): the listener, the readiness wait, accept, receive and send, the
// time-outs, shutdown and close, and the lookup of the process that owns a loopback peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "foundation/loopback/loopback_socket.h"

namespace host::usb {

using host::kNoSocket;
using host::SocketValue;

struct UsbIpSocketAccess {
    // A non-inheritable IPv4 TCP socket with exclusive address use, bound to 127.0.0.1 port 0,
    // listening with a backlog of 4; `port` is the assigned port (host order). kNoSocket with
    // `error` (the socket error) on failure.
    std::function<SocketValue(std::uint16_t& port, int& error)> listenLoopback;
    // select for readability: 1 readable, 0 time-out, -1 failure.
    std::function<int(SocketValue socket, int timeoutMs)> waitReadable;
    std::function<SocketValue(SocketValue listener)> accept;
    // Receive and send time-outs (0: none), and TCP_NODELAY.
    std::function<void(SocketValue socket, int receiveMs, int sendMs)> setTimeouts;
    std::function<void(SocketValue socket)> setNoDelay;
    // Bytes received (0 at the end of the stream), or -1.
    std::function<int(SocketValue socket, std::uint8_t* buffer, int size)> receive;
    // Bytes sent, or 0 / -1 on failure.
    std::function<int(SocketValue socket, const std::uint8_t* data, int size)> send;
    std::function<void(SocketValue socket)> shutdownBoth;
    std::function<void(SocketValue socket)> close;
    // The process that owns the other end of a loopback connection, 0 when unknown: the
    // foundation's lookup over the loopback table the table was made with.
    std::function<std::uint32_t(SocketValue socket)> peerProcessId;
    // Whether that process owns the other end: the foundation's `loopbackPeerIs`, which asks of
    // the one connection where the system can, else reads the tables from `owners` where given.
    std::function<bool(SocketValue socket, std::uint32_t processId, LoopbackOwnerBatch* owners)> peerIs;
    // The process that owns the connections of kernel-mode drivers: the System process (4) on
    // Windows; on the simulated machine the process the simulated controller runs in (this one).
    std::function<std::uint32_t()> systemProcessId;
};

UsbIpSocketAccess windowsUsbIpSocketAccess(const LoopbackSocketAccess& loopback = sharedLoopbackSocketAccess());
UsbIpSocketAccess linuxUsbIpSocketAccess(const LoopbackSocketAccess& loopback = sharedLoopbackSocketAccess());
UsbIpSocketAccess platformUsbIpSocketAccess(const LoopbackSocketAccess& loopback = sharedLoopbackSocketAccess());

}  // namespace host::usb
