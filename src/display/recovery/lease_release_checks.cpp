#include "display/recovery/lease_release_checks.h"

#include <algorithm>

#include "display/journals/owner_identity.h"

namespace host {
namespace {

bool leaseFree(std::uint64_t owner, const DriverLeaseQueries& driver) {
    const virtual_display::driver::LeaseReply reply = driver.lease(owner);
    return reply.ok() && reply.leaseId == owner && reply.leaseState == 0 && reply.outputCount == 0 &&
           reply.departingCount == 0;
}

bool contains(const std::vector<std::uint64_t>& list, std::uint64_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

DriverLeaseQueries leaseQueriesOf(virtual_display::driver::ControlClient& client) {
    DriverLeaseQueries queries;
    queries.hello = [&client] { return client.queryProtocol(); };
    queries.lease = [&client](std::uint64_t owner) { return client.queryLease(owner); };
    queries.outputs = [&client] { return client.queryState(); };
    return queries;
}

bool allLeasesReleased(const std::vector<std::uint64_t>& owners, const DriverLeaseQueries& driver) {
    try {
        for (const std::uint64_t owner : owners) {
            if (owner < kMinimumOwnerLease || !leaseFree(owner, driver)) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool recordedLeasesReleased(const std::vector<RecordedLease>& leases, const DriverLeaseQueries& driver) {
    try {
        for (const RecordedLease& lease : leases) {
            if (!leaseFree(lease.owner, driver)) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<ReleasedLeaseInventory> releasedLeaseInventory(const DriverLeaseQueries& driver,
                                                             const std::vector<RecordedLease>& leases,
                                                             const std::vector<std::uint64_t>& absentDisplays) {
    try {
        if (!driver.hello().ok() || !recordedLeasesReleased(leases, driver)) return std::nullopt;
        const virtual_display::driver::StateReply state = driver.outputs();
        if (!state.ok() || state.flags != 0 || state.entryCount > 16 || state.entries.size() != state.entryCount ||
            std::uint64_t{state.kind1Count} + state.kind2Count != state.entryCount) {
            return std::nullopt;
        }
        std::uint32_t kind1 = 0;
        std::uint32_t kind2 = 0;
        for (const auto& entry : state.entries) {
            if (entry.kind == 1) ++kind1;
            else if (entry.kind == 2) ++kind2;
            else return std::nullopt;
            if (contains(absentDisplays, entry.outputId)) return std::nullopt;
            for (const RecordedLease& lease : leases) {
                if (entry.leaseId == lease.owner || contains(lease.displays, entry.outputId)) return std::nullopt;
            }
        }
        if (kind1 != state.kind1Count || kind2 != state.kind2Count || !recordedLeasesReleased(leases, driver)) {
            return std::nullopt;
        }
        ReleasedLeaseInventory inventory;
        for (const RecordedLease& lease : leases) {
            inventory.leases.push_back({lease.owner, kLeaseStateAbsent, 0, 0});
            for (const std::uint64_t display : lease.displays) inventory.displays.push_back({lease.owner, display, kLeaseStateAbsent});
        }
        return inventory;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace host
