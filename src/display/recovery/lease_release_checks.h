// Whether the driver itself confirms that recorded owner leases and their displays are gone:
// asked before a profile is retired, the native state is reset or an expired console is handed
// back. Only driver answers are compared; nothing is read from or written to a file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "display/virtual/driver/control_client.h"

namespace host {

// The three driver questions these checks ask; leaseQueriesOf binds them to a control client.
struct DriverLeaseQueries {
    std::function<virtual_display::driver::ProtocolReply()> hello;
    std::function<virtual_display::driver::LeaseReply(std::uint64_t owner)> lease;
    std::function<virtual_display::driver::StateReply()> outputs;
};
DriverLeaseQueries leaseQueriesOf(virtual_display::driver::ControlClient& client);

struct RecordedLease {
    std::uint64_t owner = 0;
    std::vector<std::uint64_t> displays;
};

inline constexpr std::uint32_t kLeaseStateAbsent = 1;

struct ReleasedLeaseEntry {
    std::uint64_t owner = 0;
    std::uint32_t state = kLeaseStateAbsent;
    std::uint32_t temporaryDisplays = 0;
    std::uint32_t pendingDepartures = 0;
    friend bool operator==(const ReleasedLeaseEntry&, const ReleasedLeaseEntry&) = default;
};

struct ReleasedDisplayEntry {
    std::uint64_t owner = 0;
    std::uint64_t display = 0;
    std::uint32_t state = kLeaseStateAbsent;
    friend bool operator==(const ReleasedDisplayEntry&, const ReleasedDisplayEntry&) = default;
};

struct ReleasedLeaseInventory {
    std::vector<ReleasedLeaseEntry> leases;
    std::vector<ReleasedDisplayEntry> displays;
};

// Every id at or above the service's lease floor and free in the driver; an id below the floor
// answers false before it or any later id is asked about.
bool allLeasesReleased(const std::vector<std::uint64_t>& owners, const DriverLeaseQueries& driver);
bool recordedLeasesReleased(const std::vector<RecordedLease>& leases, const DriverLeaseQueries& driver);
// The recorded leases and displays confirmed absent, or nothing.
std::optional<ReleasedLeaseInventory> releasedLeaseInventory(const DriverLeaseQueries& driver,
                                                             const std::vector<RecordedLease>& leases,
                                                             const std::vector<std::uint64_t>& absentDisplays);

}  // namespace host
