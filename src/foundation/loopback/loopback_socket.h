// The TCP sockets of the host's loopback servers (the print port, the USB/IP server, the WebDAV
// server) as one platform table: a listener on 127.0.0.1 (and ::1 for WebDAV), accept with a bounded wait, receive and
// send, and the system's IPv4 and IPv6 connection tables with the owning process of each row, from
// which `loopbackPeerProcessId` tells which process is on the other end of an accepted connection.
// Windows: Winsock and GetExtendedTcpTable; Linux: POSIX sockets and /proc/net/tcp and tcp6.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace host {

// A SOCKET (Windows) or a descriptor (Linux); kNoSocket is none.
using SocketValue = std::intptr_t;
inline constexpr SocketValue kNoSocket = -1;

// One IPv4 end: address and port as numbers in host order (127.0.0.1 is 0x7F000001).
struct Ipv4End {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

// One row of the IPv4 TCP connection table (MIB_TCPROW_OWNER_PID).
struct TcpOwnerRow {
    Ipv4End local;
    Ipv4End remote;
    std::uint32_t processId = 0;
};

// One IPv6 end: the address's 16 bytes in network order, the port in host order.
struct Ipv6End {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
};

// One row of the IPv6 TCP connection table (MIB_TCP6ROW_OWNER_PID).
struct Tcp6OwnerRow {
    Ipv6End local;
    Ipv6End remote;
    std::uint32_t processId = 0;
};

inline constexpr std::uint32_t kLoopbackAddress = 0x7F000001u;
inline constexpr std::array<std::uint8_t, 16> kLoopbackAddress6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// A connection table larger than this is refused, as its reader's buffer would be.
inline constexpr std::size_t kTcpTableMaxBytes = 16u * 1024u * 1024u;

// One process held by identity. Windows: an open handle, which keeps its id from being given to
// another process while it is open. Linux: a pidfd, or where the kernel has none the id with its
// start time (/proc/<id>/stat).
class ProcessHold {
public:
    virtual ~ProcessHold() = default;
    // True once the held process has ended (or become a zombie): its id may name another
    // process now, or soon. Never throws.
    virtual bool ended() const = 0;
};

struct LoopbackSocketAccess {
    // An IPv4 TCP socket that child processes do not inherit, with exclusive address use, whose
    // connections honour the receive and send time-outs, bound to 127.0.0.1:port and listening
    // with `backlog`; kNoSocket with the system's error.
    std::function<SocketValue(std::uint16_t port, int backlog, std::uint32_t& error)> listen;
    // The bound port of a socket; 0 on failure.
    std::function<std::uint16_t(SocketValue socket)> localPort;
    // 1 readable (a connection waits, or data), 0 the time passed, -1 failure.
    std::function<int(SocketValue socket, std::uint32_t timeoutMs)> waitReadable;
    // The accepted connection (not inherited) or kNoSocket.
    std::function<SocketValue(SocketValue listener)> accept;
    std::function<bool(SocketValue socket, std::uint32_t timeoutMs)> setReceiveTimeout;
    // Bytes received, 0 when the peer closed, negative on failure (the time-out included).
    std::function<std::int64_t(SocketValue socket, void* buffer, std::size_t size)> receive;
    // Bytes accepted, 0 or negative on failure.
    std::function<std::int64_t(SocketValue socket, const void* data, std::size_t size)> send;
    std::function<void(SocketValue socket)> shutdownBoth;
    std::function<void(SocketValue socket)> close;
    // The calling thread's last socket error (WSAGetLastError, errno).
    std::function<std::uint32_t()> lastError;
    // Both ends of a connected socket; false unless both are IPv4 and could be read.
    std::function<bool(SocketValue socket, Ipv4End& local, Ipv4End& peer)> ends;
    // The IPv4 TCP connections with their owning processes; false when the table cannot be read
    // (on Windows: a reported size of 0 or above kTcpTableMaxBytes, or four failed tries).
    std::function<bool(std::vector<TcpOwnerRow>& rows)> connections;
    // The same for IPv6: both ends of a connected IPv6 socket, and the IPv6 connection table.
    std::function<bool(SocketValue socket, Ipv6End& local, Ipv6End& peer)> ends6;
    std::function<bool(std::vector<Tcp6OwnerRow>& rows)> connections6;
    // Whether the process holds the other end of an accepted loopback connection, asked of that
    // one connection and that one process's descriptors, never of the machine's whole table (a
    // table any local user can grow). Empty where the system has no such question (Windows):
    // the owner then comes from the tables.
    std::function<bool(SocketValue socket, std::uint32_t processId)> peerHeldBy;
    // A hold on the process that has the id now (none when no process has it or it cannot be
    // held): a listener keeps the process it serves by this hold, never by the bare number,
    // which another process may take once that one has ended. Empty: no hold can be taken.
    std::function<std::shared_ptr<const ProcessHold>(std::uint32_t processId)> holdProcess;

    // The WebDAV server's extras. A listener on ::1 only (IPV6_V6ONLY), otherwise as listen.
    std::function<SocketValue(std::uint16_t port, int backlog, std::uint32_t& error)> listen6;
    // The error listen and listen6 give for a port another socket holds (WSAEADDRINUSE, EADDRINUSE).
    std::uint32_t addressInUseError = 0;
    // Which of the sockets are readable (a connection waits); 0 the time passed, -1 failure.
    std::function<int(const std::vector<SocketValue>& sockets, std::uint32_t timeoutMs, std::vector<bool>& ready)>
        waitAnyReadable;
    std::function<bool(SocketValue socket, std::uint32_t timeoutMs)> setSendTimeout;
    std::function<bool(SocketValue socket)> setNoDelay;
    std::function<void(SocketValue socket)> shutdownSend;
};

LoopbackSocketAccess windowsLoopbackSocketAccess();
LoopbackSocketAccess linuxLoopbackSocketAccess();
LoopbackSocketAccess platformLoopbackSocketAccess();
// The table of this build, made once.
const LoopbackSocketAccess& sharedLoopbackSocketAccess();

class LoopbackOwnerBatch;

// The process that owns the other end of an accepted connection: 0 unless both ends are of one
// family, the peer is exactly 127.0.0.1 (or ::1) and that family's connection table has the row
// whose local end is the peer and whose remote end is this socket. With `owners` the tables come
// from that batch's reading. Never throws.
std::uint32_t loopbackPeerProcessId(const LoopbackSocketAccess& access, SocketValue socket,
                                    LoopbackOwnerBatch* owners = nullptr);
std::uint32_t loopbackPeerProcessId(SocketValue socket);
// Whether `processId` (not 0) owns the other end of an accepted connection from 127.0.0.1 or ::1:
// `peerHeldBy` where the table has it, else `loopbackPeerProcessId` (with `owners`). Never throws.
bool loopbackPeerIs(const LoopbackSocketAccess& access, SocketValue socket, std::uint32_t processId,
                    LoopbackOwnerBatch* owners = nullptr);
bool loopbackPeerIs(SocketValue socket, std::uint32_t processId);

// The connection tables of one batch of owner lookups: each table's families are read at most
// once, at the batch's first lookup through it, and every later lookup given the batch is
// answered from that reading. For a batch of connections that were all accepted before it was
// made: their rows are in the reading. A reading that fails is not kept; the next lookup reads
// again. Lookups without it read afresh. For one thread at a time.
class LoopbackOwnerBatch {
public:
    LoopbackOwnerBatch();
    ~LoopbackOwnerBatch();
    LoopbackOwnerBatch(const LoopbackOwnerBatch&) = delete;
    LoopbackOwnerBatch& operator=(const LoopbackOwnerBatch&) = delete;

    struct Readings;  // the tables read so far, by table
    Readings& readings() { return *readings_; }

private:
    std::unique_ptr<Readings> readings_;
};

}  // namespace host
