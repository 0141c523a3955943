#include "foundation/loopback/loopback_socket.h"

namespace host {

namespace {

template <typename End, typename Row>
std::uint32_t ownerOfRow(const End& local, const End& peer, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        if (row.local.address == peer.address && row.local.port == peer.port && row.remote.address == local.address &&
            row.remote.port == local.port)
            return row.processId;
    }
    return 0;
}

}  // namespace

std::uint32_t loopbackPeerProcessId(const LoopbackSocketAccess& access, SocketValue socket) {
    try {
        Ipv4End local;
        Ipv4End peer;
        if (access.ends && access.connections && access.ends(socket, local, peer)) {
            if (peer.address != kLoopbackAddress) return 0;
            std::vector<TcpOwnerRow> rows;
            return access.connections(rows) ? ownerOfRow(local, peer, rows) : 0;
        }
        Ipv6End local6;
        Ipv6End peer6;
        if (access.ends6 && access.connections6 && access.ends6(socket, local6, peer6)) {
            if (peer6.address != kLoopbackAddress6) return 0;
            std::vector<Tcp6OwnerRow> rows;
            return access.connections6(rows) ? ownerOfRow(local6, peer6, rows) : 0;
        }
    } catch (...) {
    }
    return 0;
}

std::uint32_t loopbackPeerProcessId(SocketValue socket) {
    return loopbackPeerProcessId(sharedLoopbackSocketAccess(), socket);
}

bool loopbackPeerIs(const LoopbackSocketAccess& access, SocketValue socket, std::uint32_t processId) {
    if (processId == 0) return false;
    try {
        if (access.peerHeldBy) return access.peerHeldBy(socket, processId);
    } catch (...) {
        return false;
    }
    return loopbackPeerProcessId(access, socket) == processId;
}

bool loopbackPeerIs(SocketValue socket, std::uint32_t processId) {
    return loopbackPeerIs(sharedLoopbackSocketAccess(), socket, processId);
}

const LoopbackSocketAccess& sharedLoopbackSocketAccess() {
    static const LoopbackSocketAccess access = platformLoopbackSocketAccess();
    return access;
}

}  // namespace host
