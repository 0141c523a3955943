/*
 * Decides whether the native display state may be reset, then carries the reset out. The preflight
 * first looks for a hold in the service, then collects the recorded lease ids and asks the driver
 * about them, giving one word for each half. The commit repeats that preflight under its own hold
 * of the service's mutex and goes on only for "none" and "absent". From there the order matters:
 * the runtime record is read before the archive takes it away, its successor is written after, and
 * the service is unbound last. Identity, driver and archive work goes through the functions of
 * NativeResetIo, so the sequence can run on substitutes.
 */
#include "display/recovery/native_reset_commit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "display/journals/journal_values.h"
#include "display/journals/owner_identity.h"
#include "display/journals/runtime_journal.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/recovery/reclaim_record.h"
#include "display/recovery/retirement/retirement_record.h"
#include "display/virtual/driver/control_client.h"
#include "display/virtual/driver/control_transport.h"
#include "display/virtual/native/native_display_service.h"
#include "foundation/files/data_dir.h"
#include "foundation/text/text.h"

namespace host {
namespace {

// Five ids make two windows, of 4 and 1.
constexpr std::size_t kLeaseWindow = 4;
// An exclusive bound: a record at 0xFFFFFFFD is followed by 0xFFFFFFFE, while one already at
// 0xFFFFFFFE gets no successor.
constexpr std::uint32_t kLastRenewableGeneration = 0xFFFFFFFEu;

std::u16string childOf(const std::u16string& folder, std::string_view name) {
    return (std::filesystem::path(folder) / std::string(name)).u16string();
}

// Ids below the floor and repeats are dropped silently, so a lease named by two records is asked
// about once per pass.
void addLease(NativeResetLeaseSet& set, std::uint64_t id) {
    if (id >= kMinimumOwnerLease && std::find(set.leaseIds.begin(), set.leaseIds.end(), id) == set.leaseIds.end())
        set.leaseIds.push_back(id);
}

// Each record in its own guarded block: an unreadable one only leaves its ids out.
template <typename Read>
void addLeasesOf(NativeResetLeaseSet& set, Read read) {
    // read() builds its whole vector before the loop starts, so a record that fails to parse adds
    // none of its ids rather than some.
    try {
        for (const std::uint64_t id : read()) addLease(set, id);
    } catch (...) {
    }
}

// An absent file gives an empty list, which is no failure; an exception from the parser passes
// through to the guarded block in addLeasesOf.
std::vector<std::uint64_t> recordedLeases(const NativeRuntimeJournalAccess& access,
                                          const std::function<std::vector<std::uint64_t>(const std::string&)>& ids) {
    const std::optional<std::string> text = access.read();
    return text ? ids(*text) : std::vector<std::uint64_t>{};
}

// The output list is read between two passes over the leases, so a lease taken up while the list
// was being fetched still shows in the second pass.
bool windowClear(const DriverLeaseQueries& driver, const std::vector<std::uint64_t>& window,
                 const std::array<std::uint64_t, 2>& owners) {
    // Zero or equal ids cannot name two displays, so the comparison with the outputs would prove
    // nothing; this is refused before the driver is asked.
    if (owners[0] == 0 || owners[1] == 0 || owners[0] == owners[1]) return false;
    if (!driver.hello().ok() || !allLeasesReleased(window, driver)) return false;
    const virtual_display::driver::StateReply state = driver.outputs();
    // The reply must agree with itself before its entries count as evidence. The sum is taken in
    // 64 bits so that large counts cannot wrap to a matching total, as 0xFFFFFFFF + 2 would become
    // 1 in 32 bits.
    if (!state.ok() || state.flags != 0 || state.entryCount > 16 || state.entries.size() != state.entryCount ||
        std::uint64_t{state.kind1Count} + state.kind2Count != state.entryCount) {
        return false;
    }
    // Indexed by kind; slot 0 stays unused because other kinds return before the increment.
    std::uint32_t kinds[3] = {};
    for (const auto& entry : state.entries) {
        if (entry.kind != 1 && entry.kind != 2) return false;
        ++kinds[entry.kind];
        if (entry.outputId == owners[0] || entry.outputId == owners[1]) return false;
        // Only this window's ids are compared. An output holding the fifth lease passes while the
        // first four are examined and is caught in the second window.
        if (entry.leaseId != 0 && std::find(window.begin(), window.end(), entry.leaseId) != window.end()) return false;
    }
    // The per-kind tally catches what the sum misses: one entry of kind 2 reported as kind1Count 1
    // has the right total but the wrong kind.
    return kinds[1] == state.kind1Count && kinds[2] == state.kind2Count && allLeasesReleased(window, driver);
}

// The id becomes one path component. The allowed characters include no dot, slash or backslash, so
// it cannot lead out of the archive folder; generated ids have 25 characters.
bool archiveIdValid(const std::string& id) {
    return !id.empty() && id.size() <= 40 && id.find_first_not_of("0123456789TZabcdef-") == std::string::npos;
}

// A folder made in place (or found) that is a real, trusted folder.
bool trustedFolder(const std::u16string& path, const JournalTrust& trusted, const JournalFileSystem& files,
                   const RecoveryFileSystem& folders) {
    // Creation succeeding is not enough, since the folder may have been there before: its
    // attributes must show a directory that is no reparse point, and the predicate must accept it.
    if (!folders.createDirectory(path)) return false;
    std::uint32_t attributes = 0;
    return files.attributes(path, attributes) == 0 && (attributes & kJournalAttributeDirectory) != 0 &&
           (attributes & kJournalAttributeReparsePoint) == 0 && trusted(path);
}

std::string configuredDevice(const Json& config) {
    const Json& id = jsonMember(&config, "deviceInstanceId");
    return id.isString() ? std::get<std::string>(id) : std::string();
}

// Only an explicit false turns the mode off; an object without "enabled", or with a value that is
// not a boolean, counts as on.
bool modeEnabled(const Json& config) {
    if (!config.isObject()) return false;
    const Json& enabled = jsonMember(&config, "enabled");
    return !(enabled.isBool() && !std::get<bool>(enabled));
}

// Under the service's mutex.
NativeResetPreflight preflightLocked(NativeDisplayService& service, const NativeResetIoFactory& io) {
    // "present" is the starting value, so a return on a hold reports it without the driver having
    // been asked.
    NativeResetPreflight result{"none", "present"};
    const NativeDisplayService::RecoveryView view = service.recoveryViewLocked();
    // The first match wins, so a service with both a pending change and a reservation reports only
    // "change_pending".
    if (view.changePending) result.pendingHold = "change_pending";
    else if (view.controllerActive) result.pendingHold = "controller_active";
    else if (!view.reservation.empty() || view.authority.pending) result.pendingHold = "reservation_held";
    if (result.pendingHold != "none") return result;
    const Json config = service.accessLocked().readConfig ? service.accessLocked().readConfig() : Json();
    const std::string device = configuredDevice(config);
    // The factory below is reached only with a device id that passed this check.
    if (!modeEnabled(config) || !isRootDisplayInstanceId(device)) {
        result.sdk = "not_selected";
        return result;
    }
    const NativeResetIo bound = io(device);
    const std::optional<NativeResetLeaseSet> leases = bound.readLeases();
    result.sdk = leases ? bound.driverLeaseState(*leases) : "identity_unavailable";
    return result;
}

}  // namespace

// The identity file is required and decides the result; the three journals after it can only add
// ids.
std::optional<NativeResetLeaseSet> readNativeResetLeases(const std::u16string& privateFolder) {
    NativeResetLeaseSet set;
    try {
        const JournalTrust trusted = trustedSystemPathPredicate();
        const std::optional<std::string> bytes =
            nativeDisplayIdentityFileAccess(childOf(privateFolder, "native-display.dpapi"), trusted).read();
        if (!bytes) return std::nullopt;
        NativeDisplayIdentity identity = unprotectNativeDisplayIdentity(*bytes);
        // Built first, because the next line empties the string it is built from.
        const HeldOwnerRecord owner(identity.owner);
        identity.owner.clear();
        // Added without the floor check of addLease, so a returned set has at least this id, and
        // it stands first.
        set.leaseIds.push_back(owner->ownerLease());
        set.ownerIds = {owner->ownerInstance(0), owner->ownerInstance(1)};
    } catch (...) {
        return std::nullopt;
    }
    const JournalTrust trusted = trustedSystemPathPredicate();
    addLeasesOf(set, [&] {
        return recordedLeases(nativeStreamLaunchFileAccess(childOf(privateFolder, "native-stream-launch.json"), trusted),
                              [](const std::string& text) { return std::vector<std::uint64_t>{parseNativeStreamLaunch(text).lease}; });
    });
    // Both leases of a reclaim are added, so the reset is refused while either one is still held.
    addLeasesOf(set, [&] {
        return recordedLeases(nativeStreamReclaimFileAccess(childOf(privateFolder, "native-stream-reclaim.json"), trusted),
                              [](const std::string& text) {
                                  const NativeStreamReclaimRecord record = parseNativeStreamReclaim(text);
                                  return std::vector<std::uint64_t>{record.previous, record.replacement};
                              });
    });
    addLeasesOf(set, [&] {
        return recordedLeases(
            nativeStreamRetirementMarkerAccess(childOf(privateFolder, "native-stream-retirement.json"), trusted),
            [](const std::string& text) { return std::vector<std::uint64_t>{parseNativeStreamRetirement(text).replacement}; });
    });
    return set;
}

std::string nativeResetDriverLeaseState(const DriverLeaseQueries& driver, const NativeResetLeaseSet& leases) {
    try {
        // Without this an empty list would skip the loop and come out as "absent" with the driver
        // never asked.
        if (leases.leaseIds.empty()) return "present";
        for (std::size_t at = 0; at < leases.leaseIds.size(); at += kLeaseWindow) {
            // Keeps the last window inside the list: with five ids the second runs from 4 to 5,
            // not to 8.
            const std::size_t end = std::min(at + kLeaseWindow, leases.leaseIds.size());
            const std::vector<std::uint64_t> window(leases.leaseIds.begin() + static_cast<std::ptrdiff_t>(at),
                                                    leases.leaseIds.begin() + static_cast<std::ptrdiff_t>(end));
            if (!windowClear(driver, window, leases.ownerIds)) return "present";
        }
        return "absent";
    } catch (...) {
        return "present";
    }
}

// For 09:00:00 UTC on 19 December 2026 the time part is "20261219T090000Z".
std::string nativeResetArchiveId() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{floor<seconds>(now - day)};
    char text[32];
    std::snprintf(text, sizeof text, "%04u%02u%02uT%02u%02u%02uZ", static_cast<unsigned>(static_cast<int>(date.year())),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<unsigned>(time.hours().count()), static_cast<unsigned>(time.minutes().count()),
                  static_cast<unsigned>(time.seconds().count()));
    // The random tail keeps apart two ids made within the same second.
    return std::string(text) + "-" + toUtf8(randomHexToken()).substr(0, 8);
}

// Works in two passes: the first inspects every journal and moves nothing, the second moves them.
// A bad journal late in the list therefore refuses the archive while the earlier ones are still in
// place.
std::string archiveNativeJournals(const std::u16string& privateFolder, const std::string& archiveId,
                                  std::uint64_t& moved, const JournalTrust& trusted, const JournalFileSystem& files,
                                  const RecoveryFileSystem& folders) {
    moved = 0;
    try {
        if (std::filesystem::path(privateFolder).filename() != "private" || !trusted(privateFolder) ||
            !archiveIdValid(archiveId)) {
            return "backup_failed";
        }
        std::vector<std::string> present;
        for (const char* name : kNativeResetJournals) {
            const std::u16string path = childOf(privateFolder, name);
            std::uint32_t attributes = 0;
            const std::uint32_t status = files.attributes(path, attributes);
            // Only a missing file is skipped; another error leaves unknown whether a journal is
            // there, so it refuses the archive.
            if (status == kJournalErrorFileNotFound) continue;
            if (status != 0 || (attributes & (kJournalAttributeDirectory | kJournalAttributeReparsePoint)) != 0 ||
                !trusted(path)) {
                return "backup_failed";
            }
            present.push_back(name);
        }
        // Returning here, before the folders are made, leaves no empty archive behind.
        if (present.empty()) return "nothing_to_move";
        const std::u16string archives = childOf(privateFolder, "native-recovery-reset");
        const std::u16string archive = childOf(archives, archiveId);
        if (!trustedFolder(archives, trusted, files, folders) || !trustedFolder(archive, trusted, files, folders))
            return "backup_failed";
        for (const std::string& name : present) {
            const std::u16string from = childOf(privateFolder, name);
            const std::u16string to = childOf(archive, name);
            std::uint32_t attributes = 0;
            // Called with replace off. A move counts once the source is confirmed missing and the
            // target passes the predicate; the first that does not ends the loop and leaves the
            // later journals where they are.
            if (!files.move(from, to, false) || files.attributes(from, attributes) != kJournalErrorFileNotFound ||
                !trusted(to)) {
                break;
            }
            ++moved;
        }
        if (moved == present.size()) return "moved";
    } catch (...) {
    }
    // Also reached after an exception, where the count tells the two outcomes apart: two of five
    // moved gives "move_partial".
    return moved != 0 ? "move_partial" : "backup_failed";
}

std::string archiveNativeJournals(const std::u16string& privateFolder, const std::string& archiveId,
                                  std::uint64_t& moved, const JournalTrust& trusted) {
    return archiveNativeJournals(privateFolder, archiveId, moved, trusted, platformJournalFileSystem(),
                                 platformRecoveryFileSystem());
}

// The lambdas capture the folder and the device id by value, so they stay usable after this call
// returns.
NativeResetIo nativeResetIo(const std::string& deviceInstanceId) {
    const std::u16string folder = (hostDataDirectory() / "private").u16string();
    NativeResetIo io;
    io.readLeases = [folder] { return readNativeResetLeases(folder); };
    io.driverLeaseState = [deviceInstanceId](const NativeResetLeaseSet& leases) -> std::string {
        // The client works on the raw pointer, so the transport is declared first and destroyed
        // last.
        std::unique_ptr<virtual_display::driver::ControlTransport> transport =
            virtual_display::driver::openNativeControlTransport(toWide(deviceInstanceId));
        // Any word but "absent" makes the commit refuse, so a driver that cannot be reached blocks
        // the reset.
        if (!transport) return "transport_unavailable";
        virtual_display::driver::ControlClient client(transport.get());
        return nativeResetDriverLeaseState(leaseQueriesOf(client), leases);
    };
    io.archive = [folder](std::uint64_t& moved) {
        return archiveNativeJournals(folder, nativeResetArchiveId(), moved, trustedSystemPathPredicate());
    };
    return io;
}

NativeResetPreflight nativeResetServicePreflight(NativeDisplayService& service, const NativeResetIoFactory& io) {
    std::lock_guard<std::mutex> lock(service.mutex());
    return preflightLocked(service, io);
}

// Calls preflightLocked rather than nativeResetServicePreflight, which would lock the same
// non-recursive mutex again.
NativeResetCommit commitNativeReset(NativeDisplayService& service, const NativeResetIoFactory& io) {
    std::lock_guard<std::mutex> lock(service.mutex());
    NativeResetCommit commit;
    const NativeResetPreflight again = preflightLocked(service, io);
    if (again.pendingHold != "none") commit.steps.push_back({"pending", again.pendingHold, false});
    if (again.sdk != "absent") commit.steps.push_back({"sdk", again.sdk, false});
    // Up to here nothing has been moved or written, so a refusal leaves the journals and the
    // service as they were.
    if (!commit.steps.empty()) return commit;
    try {
        const NativeDisplayServiceAccess& access = service.accessLocked();
        const std::string device = configuredDevice(access.readConfig ? access.readConfig() : Json());
        std::optional<NativeDisplayRuntimeRecord> kept;
        // Must come before the archive, which moves this record away. An unreadable record does
        // not stop the reset; it only means that no successor is written.
        try {
            kept = NativeRuntimeJournal(access.runtimeFile).bindDevice(device);
        } catch (...) {
            kept.reset();
        }
        const std::string archived = io(device).archive(commit.moved);
        // Finding no journals counts as success, so the service is still unbound.
        const bool archivedOk = archived == "moved" || archived == "nothing_to_move";
        commit.steps.push_back({"archive", archived, archivedOk});
        if (!archivedOk) {
            // The service is not unbound after a failed archive. The reason is set before the
            // state is published.
            service.setRecoveryReasonLocked("native_stream_profile_recovery_required");
            service.publishStateLocked(false, true);
            return commit;
        }
        // Generations never repeat across a reset: the next runtime record starts one above.
        if (kept && kept->generation < kLastRenewableGeneration) {
            try {
                NativeRuntimeJournal fresh(access.runtimeFile);
                // Writes only where no record is found for the device; one that is still there is
                // left alone. Generation 6 is followed by 7, with the same outputs.
                if (!fresh.bindDevice(device)) {
                    NativeDisplayRuntimeRecord next;
                    next.deviceInstanceId = device;
                    next.phase = "stopped";
                    next.generation = kept->generation + 1;
                    next.outputs = kept->outputs;
                    (void)fresh.write(next);
                }
            } catch (...) {
            }
        }
        service.resetToUnboundLocked();
        commit.steps.push_back({"reinitialize", "reinitialized", true});
        commit.ready = true;
        service.publishStateLocked(false, false);
    } catch (...) {
        // The archive step may already be listed as done. Publishing can throw after ready was
        // set, so it is cleared here.
        commit.steps.push_back({"reinitialize", "failed", false});
        commit.ready = false;
    }
    return commit;
}

}  // namespace host
