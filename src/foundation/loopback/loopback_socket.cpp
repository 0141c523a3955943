#include "foundation/loopback/loopback_socket.h"

namespace host {

std::uint32_t loopbackPeerProcessId(const LoopbackSocketAccess& access, SocketValue socket) {
    try {
        Ipv4End local;
        Ipv4End peer;
        if (!access.ends || !access.connections || !access.ends(socket, local, peer)) return 0;
        if (peer.address != kLoopbackAddress) return 0;
        std::vector<TcpOwnerRow> rows;
        if (!access.connections(rows)) return 0;
        for (const TcpOwnerRow& row : rows) {
            if (row.local.address == peer.address && row.local.port == peer.port &&
                row.remote.address == local.address && row.remote.port == local.port)
                return row.processId;
        }
    } catch (...) {
    }
    return 0;
}

std::uint32_t loopbackPeerProcessId(SocketValue socket) {
    return loopbackPeerProcessId(sharedLoopbackSocketAccess(), socket);
}

const LoopbackSocketAccess& sharedLoopbackSocketAccess() {
    static const LoopbackSocketAccess access = platformLoopbackSocketAccess();
    return access;
}

}  // namespace host
