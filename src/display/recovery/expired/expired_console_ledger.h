// What the private journals said when an expired-console restore was planned: the snapshots of
// the journals as read, the ledger derived from them (the leases the displays are under and the
// owner leases with their outputs) and its canonical text, whose digest the expired-console
// record keeps. Also the topology digest of the record's before and restored topologies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display/journals/display_lease.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/topology/ccd/ccd_records.h"

namespace host {

// The private journals in the order they are read.
enum NativePrivateJournalKind : std::int32_t {
    kPrivateRuntime = 0,
    kPrivateIdentity = 1,
    kPrivateViewportReceipt = 2,
    kPrivateReclaim = 3,
    kPrivateBaseline = 4,
};

struct NativeStreamExpiredConsolePrivateSnapshot {
    std::int32_t kind = 0;
    std::string text;  // the file as read; never empty
};

struct NativeStreamExpiredConsoleLease {
    std::uint64_t lease = 0;
    std::vector<NativeStreamLaunchOutput> outputs;
};

struct NativeStreamExpiredConsoleLedger {
    std::int32_t kind = 0;
    std::string profileSha256;
    std::string launchSha256;
    std::string pendingOperation;
    std::string pendingRequestSha256;
    NativeDisplayLease current;
    std::vector<NativeStreamExpiredConsoleLease> leases;
};

// The digest that pins one private journal: a journal is pinned up to its own file's cap (the
// viewport receipt's 131072 bytes), so a large receipt never keeps the ledger from being written.
std::string privateSnapshotSha256(const NativeStreamExpiredConsolePrivateSnapshot& snapshot);

// Throws "native_stream_journal_invalid", or the lease writer's reason for current.
std::string expiredConsoleLedgerJson(const NativeStreamExpiredConsoleLedger& ledger,
                                     const std::vector<NativeStreamExpiredConsolePrivateSnapshot>& snapshots);

// SHA-256 of the sorted foreign fingerprints of every active path; independent of path order.
std::string topologyFingerprintSha256(const NativeCcdData& snapshot);

}  // namespace host
