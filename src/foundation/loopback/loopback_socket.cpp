#include "foundation/loopback/loopback_socket.h"

#include <map>
#include <memory>
#include <optional>
#include <tuple>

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

// A row's ends as one key: its local address and port, then its remote ones.
template <typename End>
auto endsKey(const End& rowLocal, const End& rowRemote) {
    return std::make_tuple(rowLocal.address, rowLocal.port, rowRemote.address, rowRemote.port);
}
template <typename End>
using EndsKey = decltype(endsKey(std::declval<End>(), std::declval<End>()));
template <typename End>
using Owners = std::map<EndsKey<End>, std::uint32_t>;

}  // namespace

struct LoopbackOwnerBatch::Readings {
    // What one table's connection tables held when first read in the batch, by row ends; the
    // first row of equal ends wins, as the lookup without a batch takes it.
    struct Reading {
        const LoopbackSocketAccess* access = nullptr;
        std::optional<Owners<Ipv4End>> v4;
        std::optional<Owners<Ipv6End>> v6;
    };
    std::vector<Reading> readings;

    Reading& of(const LoopbackSocketAccess& access) {
        for (Reading& reading : readings) {
            if (reading.access == &access) return reading;
        }
        readings.push_back(Reading{&access, std::nullopt, std::nullopt});
        return readings.back();
    }
};

namespace {

template <typename End, typename Row>
std::uint32_t ownerFromReading(std::optional<Owners<End>>& reading, const std::function<bool(std::vector<Row>&)>& read,
                               const End& local, const End& peer) {
    if (!reading) {
        std::vector<Row> rows;
        if (!read(rows)) return 0;
        Owners<End> owners;
        for (const Row& row : rows) owners.emplace(endsKey(row.local, row.remote), row.processId);
        reading = std::move(owners);
    }
    const auto found = reading->find(endsKey(peer, local));
    return found == reading->end() ? 0 : found->second;
}

}  // namespace

LoopbackOwnerBatch::LoopbackOwnerBatch() : readings_(std::make_unique<Readings>()) {}

LoopbackOwnerBatch::~LoopbackOwnerBatch() = default;

std::uint32_t loopbackPeerProcessId(const LoopbackSocketAccess& access, SocketValue socket, LoopbackOwnerBatch* owners) {
    try {
        Ipv4End local;
        Ipv4End peer;
        if (access.ends && access.connections && access.ends(socket, local, peer)) {
            if (peer.address != kLoopbackAddress) return 0;
            if (owners != nullptr)
                return ownerFromReading(owners->readings().of(access).v4, access.connections, local, peer);
            std::vector<TcpOwnerRow> rows;
            return access.connections(rows) ? ownerOfRow(local, peer, rows) : 0;
        }
        Ipv6End local6;
        Ipv6End peer6;
        if (access.ends6 && access.connections6 && access.ends6(socket, local6, peer6)) {
            if (peer6.address != kLoopbackAddress6) return 0;
            if (owners != nullptr)
                return ownerFromReading(owners->readings().of(access).v6, access.connections6, local6, peer6);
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

bool loopbackPeerIs(const LoopbackSocketAccess& access, SocketValue socket, std::uint32_t processId,
                    LoopbackOwnerBatch* owners) {
    if (processId == 0) return false;
    try {
        if (access.peerHeldBy) return access.peerHeldBy(socket, processId);
    } catch (...) {
        return false;
    }
    return loopbackPeerProcessId(access, socket, owners) == processId;
}

bool loopbackPeerIs(SocketValue socket, std::uint32_t processId) {
    return loopbackPeerIs(sharedLoopbackSocketAccess(), socket, processId);
}

const LoopbackSocketAccess& sharedLoopbackSocketAccess() {
    static const LoopbackSocketAccess access = platformLoopbackSocketAccess();
    return access;
}

}  // namespace host
