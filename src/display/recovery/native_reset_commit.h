// The service's side of a native reset: whether the native display service may be reset now
// (nothing pending, no controller, no reservation, and the driver holds none of the recorded
// leases), and the commit that moves every native display journal of the private folder into a
// time-stamped archive and returns the service's native display state to unbound.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display/journals/journal_file_access.h"
#include "display/profile/native_reset_preflight.h"
#include "display/recovery/lease_release_checks.h"
#include "display/recovery/recovery_files.h"

namespace host {

class NativeDisplayService;

// The journals a reset archives, in this order; the owner record and the state file stay.
inline constexpr const char* kNativeResetJournals[] = {
    "native-stream-profile.json",       "native-stream-launch.json",     "native-stream-viewport-commit.json",
    "native-stream-reclaim.json",       "native-stream-expired-console.json", "native-stream-retirement.json",
    "native-display-baseline.json",     "native-display-runtime.json"};

struct NativeResetLeaseSet {
    std::vector<std::uint64_t> leaseIds;   // in the order found, without duplicates
    std::array<std::uint64_t, 2> ownerIds{};  // the owner record's two display ids
};

// The owner record's current lease and display ids, then the leases the launch, reclaim and
// retirement records name (at or above the lease floor). Nothing when the owner record is absent
// or unreadable; an unreadable record of the others only leaves its ids out.
std::optional<NativeResetLeaseSet> readNativeResetLeases(const std::u16string& privateFolder);

// "absent" only when the driver confirms, in windows of up to 4 lease ids, that every lease is
// free and no output of its list belongs to a recorded lease or display; "present" otherwise
// (also for an empty list and any failure).
std::string nativeResetDriverLeaseState(const DriverLeaseQueries& driver, const NativeResetLeaseSet& leases);

// "YYYYMMDDThhmmssZ-" and 8 lower-case hex digits, from the UTC time now.
std::string nativeResetArchiveId();

// Moves the journals present into <folder>\native-recovery-reset\<id>\ under their own names:
// "moved", "nothing_to_move", "backup_failed" (nothing moved) or "move_partial". `moved` counts
// the completed moves.
std::string archiveNativeJournals(const std::u16string& privateFolder, const std::string& archiveId,
                                  std::uint64_t& moved, const JournalTrust& trusted, const JournalFileSystem& files,
                                  const RecoveryFileSystem& folders);
std::string archiveNativeJournals(const std::u16string& privateFolder, const std::string& archiveId,
                                  std::uint64_t& moved, const JournalTrust& trusted);

// The three reset operations bound to the configured device (the service's mutex is held).
struct NativeResetIo {
    std::function<std::optional<NativeResetLeaseSet>()> readLeases;
    std::function<std::string(const NativeResetLeaseSet& leases)> driverLeaseState;
    std::function<std::string(std::uint64_t& moved)> archive;
};
// The real files and driver: the host data directory's private folder and the control device of
// the "deviceInstanceId" of native-display.json.
NativeResetIo nativeResetIo(const std::string& deviceInstanceId);

// Both take the service's mutex; the commit holds it throughout.
using NativeResetIoFactory = std::function<NativeResetIo(const std::string& deviceInstanceId)>;
NativeResetPreflight nativeResetServicePreflight(NativeDisplayService& service, const NativeResetIoFactory& io);
NativeResetCommit commitNativeReset(NativeDisplayService& service, const NativeResetIoFactory& io);

}  // namespace host
