// Loopback sockets over Winsock (the process has started Winsock 2.2); the owner of a
// connection comes from GetExtendedTcpTable.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/loopback/loopback_socket.h"
#include "foundation/platform/win32/handles.h"

namespace host {
namespace {

SOCKET sock(SocketValue s) { return static_cast<SOCKET>(s); }

// Winsock must be started before any socket call; the service starts it, tests and tools may
// not have, so start it once here (a second WSAStartup only counts up).
void ensureWinsock() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

Ipv4End endOf(const sockaddr_in& a) { return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)}; }

Ipv6End endOf(const UCHAR (&address)[16], DWORD port) {
    Ipv6End end;
    std::memcpy(end.address.data(), address, 16);
    end.port = ntohs(static_cast<u_short>(port));
    return end;
}

// One family's connection table with owners, grown as Windows asks (at most four calls). The
// first call already brings a buffer that holds a few hundred rows: every accepted WebDAV
// connection asks, and building the table is the call's whole cost.
template <typename Table, typename Row, typename Convert>
bool ownerTable(ULONG family, std::vector<Row>& rows, Convert convert) {
    rows.clear();
    std::vector<unsigned char> buffer(16384, 0);
    DWORD size = static_cast<DWORD>(buffer.size());
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD result =
            ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (result == NO_ERROR) {
            const auto* table = reinterpret_cast<const Table*>(buffer.data());
            for (DWORD i = 0; i < table->dwNumEntries; ++i) rows.push_back(convert(table->table[i]));
            return true;
        }
        if (result != ERROR_INSUFFICIENT_BUFFER) return false;
        if (size == 0 || size > kTcpTableMaxBytes) return false;
        buffer.assign(static_cast<std::size_t>(size) + 4096, 0);
        size = static_cast<DWORD>(buffer.size());
    }
    return false;
}

// An open handle of a process: while it is open Windows gives the process's id to no other
// process, so the id names this one until the hold goes, ended or not.
class HandleHold : public ProcessHold {
public:
    explicit HandleHold(WinHandle process) : process_(std::move(process)) {}
    bool ended() const override { return ::WaitForSingleObject(process_.get(), 0) != WAIT_TIMEOUT; }

private:
    const WinHandle process_;
};

}  // namespace

LoopbackSocketAccess windowsLoopbackSocketAccess() {
    LoopbackSocketAccess a;
    a.listen = [](std::uint16_t port, int backlog, std::uint32_t& error) -> SocketValue {
        ensureWinsock();
        error = 0;
        // Overlapped, as socket() makes them: on a socket made without it (and on the connections
        // it accepts) SO_RCVTIMEO and SO_SNDTIMEO never take effect, and a silent peer would hold
        // a receive for ever.
        SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            error = static_cast<std::uint32_t>(::WSAGetLastError());
            return kNoSocket;
        }
        BOOL exclusive = TRUE;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(kLoopbackAddress);
        if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                         sizeof exclusive) != 0 ||
            ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, backlog) != 0) {
            error = static_cast<std::uint32_t>(::WSAGetLastError());
            ::closesocket(s);
            return kNoSocket;
        }
        return static_cast<SocketValue>(s);
    };
    a.localPort = [](SocketValue s) -> std::uint16_t {
        sockaddr_in address{};
        int size = sizeof address;
        if (::getsockname(sock(s), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
        return ntohs(address.sin_port);
    };
    a.waitReadable = [](SocketValue s, std::uint32_t timeoutMs) {
        WSAPOLLFD p{};
        p.fd = sock(s);
        p.events = POLLRDNORM;
        const int n = ::WSAPoll(&p, 1, static_cast<INT>(timeoutMs));
        if (n == SOCKET_ERROR) return -1;
        if (n == 0) return 0;
        return (p.revents & (POLLERR | POLLNVAL)) != 0 ? -1 : 1;
    };
    a.accept = [](SocketValue listener) -> SocketValue {
        SOCKET s = ::accept(sock(listener), nullptr, nullptr);
        if (s == INVALID_SOCKET) return kNoSocket;
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        return static_cast<SocketValue>(s);
    };
    a.setReceiveTimeout = [](SocketValue s, std::uint32_t timeoutMs) {
        DWORD t = timeoutMs;
        return ::setsockopt(sock(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&t), sizeof t) == 0;
    };
    a.receive = [](SocketValue s, void* buffer, std::size_t size) -> std::int64_t {
        const int n = ::recv(sock(s), static_cast<char*>(buffer), static_cast<int>(size > 0x40000000 ? 0x40000000 : size), 0);
        return n == SOCKET_ERROR ? -1 : n;
    };
    a.send = [](SocketValue s, const void* data, std::size_t size) -> std::int64_t {
        const int n = ::send(sock(s), static_cast<const char*>(data), static_cast<int>(size > 0x40000000 ? 0x40000000 : size), 0);
        return n == SOCKET_ERROR ? -1 : n;
    };
    a.shutdownBoth = [](SocketValue s) { ::shutdown(sock(s), SD_BOTH); };
    a.close = [](SocketValue s) { ::closesocket(sock(s)); };
    a.lastError = [] { return static_cast<std::uint32_t>(::WSAGetLastError()); };
    a.ends = [](SocketValue s, Ipv4End& local, Ipv4End& peer) {
        sockaddr_in l{};
        sockaddr_in p{};
        int ls = sizeof l;
        int ps = sizeof p;
        if (::getsockname(sock(s), reinterpret_cast<sockaddr*>(&l), &ls) != 0 ||
            ::getpeername(sock(s), reinterpret_cast<sockaddr*>(&p), &ps) != 0)
            return false;
        if (l.sin_family != AF_INET || p.sin_family != AF_INET) return false;
        local = endOf(l);
        peer = endOf(p);
        return true;
    };
    a.connections = [](std::vector<TcpOwnerRow>& rows) {
        return ownerTable<MIB_TCPTABLE_OWNER_PID>(AF_INET, rows, [](const MIB_TCPROW_OWNER_PID& r) {
            TcpOwnerRow row;
            row.local = {ntohl(r.dwLocalAddr), ntohs(static_cast<u_short>(r.dwLocalPort))};
            row.remote = {ntohl(r.dwRemoteAddr), ntohs(static_cast<u_short>(r.dwRemotePort))};
            row.processId = r.dwOwningPid;
            return row;
        });
    };
    a.ends6 = [](SocketValue s, Ipv6End& local, Ipv6End& peer) {
        sockaddr_in6 l{};
        sockaddr_in6 p{};
        int ls = sizeof l;
        int ps = sizeof p;
        if (::getsockname(sock(s), reinterpret_cast<sockaddr*>(&l), &ls) != 0 ||
            ::getpeername(sock(s), reinterpret_cast<sockaddr*>(&p), &ps) != 0)
            return false;
        if (l.sin6_family != AF_INET6 || p.sin6_family != AF_INET6) return false;
        std::memcpy(local.address.data(), &l.sin6_addr, 16);
        std::memcpy(peer.address.data(), &p.sin6_addr, 16);
        local.port = ntohs(l.sin6_port);
        peer.port = ntohs(p.sin6_port);
        return true;
    };
    a.holdProcess = [](std::uint32_t processId) -> std::shared_ptr<const ProcessHold> {
        if (processId == 0) return nullptr;
        // SYNCHRONIZE alone: what the wait needs, and what a protected process still grants.
        WinHandle process(::OpenProcess(SYNCHRONIZE, FALSE, processId));
        if (!process) return nullptr;
        auto hold = std::make_shared<HandleHold>(std::move(process));
        if (hold->ended()) return nullptr;
        return hold;
    };
    a.connections6 = [](std::vector<Tcp6OwnerRow>& rows) {
        return ownerTable<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, rows, [](const MIB_TCP6ROW_OWNER_PID& r) {
            Tcp6OwnerRow row;
            row.local = endOf(r.ucLocalAddr, r.dwLocalPort);
            row.remote = endOf(r.ucRemoteAddr, r.dwRemotePort);
            row.processId = r.dwOwningPid;
            return row;
        });
    };
    a.listen6 = [](std::uint16_t port, int backlog, std::uint32_t& error) -> SocketValue {
        ensureWinsock();
        error = 0;
        SOCKET s = ::WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            error = static_cast<std::uint32_t>(::WSAGetLastError());
            return kNoSocket;
        }
        BOOL exclusive = TRUE;
        DWORD only = 1;
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
        address.sin6_addr = loopback;
        if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                         sizeof exclusive) != 0 ||
            ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only) != 0 ||
            ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, backlog) != 0) {
            error = static_cast<std::uint32_t>(::WSAGetLastError());
            ::closesocket(s);
            return kNoSocket;
        }
        return static_cast<SocketValue>(s);
    };
    a.addressInUseError = WSAEADDRINUSE;
    a.waitAnyReadable = [](const std::vector<SocketValue>& sockets, std::uint32_t timeoutMs, std::vector<bool>& ready) {
        std::vector<WSAPOLLFD> polled(sockets.size());
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            polled[i].fd = sock(sockets[i]);
            polled[i].events = POLLRDNORM;
        }
        ready.assign(sockets.size(), false);
        const int n = ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), static_cast<INT>(timeoutMs));
        if (n == SOCKET_ERROR) return -1;
        for (std::size_t i = 0; i < polled.size(); ++i) ready[i] = (polled[i].revents & POLLRDNORM) != 0;
        return n == 0 ? 0 : 1;
    };
    a.setSendTimeout = [](SocketValue s, std::uint32_t timeoutMs) {
        DWORD t = timeoutMs;
        return ::setsockopt(sock(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&t), sizeof t) == 0;
    };
    a.setNoDelay = [](SocketValue s) {
        BOOL on = TRUE;
        return ::setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == 0;
    };
    a.shutdownSend = [](SocketValue s) { ::shutdown(sock(s), SD_SEND); };
    return a;
}

LoopbackSocketAccess platformLoopbackSocketAccess() { return windowsLoopbackSocketAccess(); }

}  // namespace host
