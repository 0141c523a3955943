/*
 * Takes a stream profile whose processes are gone out of use, step by step and under proof.
 * reserveExpiredConsoleRestore may first reserve the display for a new worker, and
 * expiredConsoleAuthority turns that reservation into a proof. retireStreamProfile writes or
 * resumes the marker, commits it and has the service adopt the stopped runtime;
 * completeStreamProfileRetirement frees the reservation once the worker is gone. The functions
 * that take the service hold its mutex from start to end, so checks and state changes form one
 * step, and they turn exceptions into a refusal.
 */
#include "display/recovery/retirement/stream_retirement.h"

#include <algorithm>
#include <cstring>

#include "display/journals/journal_values.h"
#include "display/journals/runtime_journal.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/profile/process_identity.h"
#include "display/recovery/expired/expired_console_proof.h"
#include "display/recovery/expired/expired_console_ledger.h"
#include "display/recovery/expired/expired_console_record.h"
#include "display/recovery/lease_release_checks.h"
#include "display/recovery/recovery_trace.h"
#include "display/virtual/driver/control_client.h"
#include "display/virtual/native/native_display_service.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/windows_error.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using State = NativeStreamProcessState;

// Service and worker are left out of the match on purpose of the callers: a marker prepared by an
// earlier process still belongs to this profile and can be taken over.
bool retires(const NativeStreamRetirementRecord& record, const NativeStreamProfileRecord& profile) {
    return record.stream == profile.stream && record.profileOperation == profile.operation &&
           record.deviceInstanceId == profile.deviceInstanceId && record.session == profile.session;
}

// Only a null configuration or a boolean false switches the mode off; an "enabled" value of
// another type counts as on.
bool modeEnabled(const Json& config) {
    if (config.isNull()) return false;
    const Json& enabled = jsonMember(&config, "enabled");
    return !(enabled.isBool() && !std::get<bool>(enabled));
}

// A value that is not a string gives an empty name, so the callers' comparison with the profile's
// device fails instead of throwing.
std::string configuredDevice(const Json& config) {
    const Json& id = jsonMember(&config, "deviceInstanceId");
    return id.isString() ? std::get<std::string>(id) : std::string();
}

std::u16string inFolder(const std::u16string& folder, const char16_t* name) { return folder + u"/" + name; }

// The factory picks the journal's own access, while folder and trust predicate come from one place
// for each read. An absent file gives an empty optional.
std::optional<std::string> readPrivate(const StreamRecoveryAccess& access, const char16_t* name,
                                       NativeRuntimeJournalAccess (*make)(const std::u16string&, JournalTrust)) {
    return make(inFolder(access.privateFolder, name), access.trusted).read();
}

// An io hook replaces the marker, journal and history operations together. readPrivate does not go
// through it and still reads access.privateFolder.
NativeStreamRetirementIo retirementIo(const StreamRecoveryAccess& access) {
    return access.io ? access.io() : nativeStreamRetirementFileAccess(access.privateFolder, access.trusted);
}

// The driver holds none of the leases, and its table names neither display nor any of them.
bool driverLeasesGone(virtual_display::driver::ControlClient& client, const std::vector<std::uint64_t>& leases,
                      const std::vector<std::uint64_t>& displays) {
    // An empty lease list would pass the later tests with nothing proved, so one to four leases
    // are required, together with exactly two distinct, nonzero displays.
    if (leases.empty() || leases.size() > 4 || displays.size() != 2 || displays[0] == 0 || displays[1] == 0 ||
        displays[0] == displays[1]) {
        return false;
    }
    const DriverLeaseQueries driver = leaseQueriesOf(client);
    if (!driver.hello().ok() || !allLeasesReleased(leases, driver)) return false;
    const virtual_display::driver::StateReply table = driver.outputs();
    // The table has to agree with itself before its entries count as evidence. The sum is taken in
    // 64 bits because 0xFFFFFFFF + 2 would wrap to 1 in 32 bits and could match a one-entry table.
    if (!table.ok() || table.flags != 0 || table.entryCount > 16 || table.entries.size() != table.entryCount ||
        std::uint64_t{table.kind1Count} + table.kind2Count != table.entryCount) {
        return false;
    }
    // The kinds are counted again from the entries, so a table whose totals agree but whose split
    // is wrong is still refused.
    std::uint32_t kind1 = 0;
    std::uint32_t kind2 = 0;
    for (const auto& entry : table.entries) {
        if (entry.kind != 1 && entry.kind != 2) return false;
        (entry.kind == 1 ? kind1 : kind2) += 1;
        if (entry.outputId == displays[0] || entry.outputId == displays[1]) return false;
        // An entry with lease 0 is not looked up among the leases; its display was already
        // compared above.
        if (entry.leaseId != 0 && std::find(leases.begin(), leases.end(), entry.leaseId) != leases.end()) return false;
    }
    // The leases are asked for a second time after the table was read, so one that came back in
    // the meantime is noticed.
    return kind1 == table.kind1Count && kind2 == table.kind2Count && allLeasesReleased(leases, driver);
}

// The expired-console record this retirement may rely on: a completed record of this profile
// whose restored topology the observation shows.
std::optional<NativeStreamRetirementExpiredConsoleProof> readExpiredConsoleProof(
    const StreamRecoveryAccess& access, const NativeStreamRetirementIo& io, const NativeStreamProfileRecord& profile,
    const NativeStreamRetirementObservation& observation) {
    const auto expired = readPrivate(access, u"native-stream-expired-console.json", nativeStreamExpiredConsoleFileAccess);
    if (!expired) return std::nullopt;
    // A commit that stopped partway may already have removed the live launch journal. Its text is
    // then taken from history index 1 under the operation the marker names, so the proof can still
    // be built on a later attempt. Without a live file, a marker and a copy there is no proof.
    std::optional<std::string> launch = readPrivate(access, u"native-stream-launch.json", nativeStreamLaunchFileAccess);
    if (!launch) {
        const auto marker = io.marker.read();
        if (!marker) return std::nullopt;
        launch = io.readHistory(parseNativeStreamRetirement(*marker).operation, 1);
        if (!launch) return std::nullopt;
    }
    return verifyExpiredConsoleProof(profile, observation, *launch, *expired);
}

}  // namespace

// Throws when there is no random source or it fails. retireStreamProfile draws the lease before it
// prepares a marker, so such a failure leaves no new marker behind.
std::uint64_t freshReplacementLease(const CryptoAccess& crypto) {
    std::uint8_t bytes[8] = {};
    // A missing generator is given status -1 and so takes the same throwing path as a generator
    // that fails.
    const std::int32_t status = crypto.genRandom ? crypto.genRandom(std::span<std::uint8_t>(bytes, 8)) : -1;
    if (status != 0) throw WindowsOperationError("Create fresh display lease", static_cast<std::uint32_t>(status));
    std::uint64_t value = 0;
    std::memcpy(&value, bytes, 8);
    // Setting the bits of the minimum keeps the result at or above it whatever was drawn: eight
    // zero bytes give exactly kMinimumOwnerLease, and other bits can only add to it.
    return value | kMinimumOwnerLease;
}

namespace {

using Probe = std::function<NativeStreamProcessState(const NativeStreamProcessIdentity&)>;

// The driver's word that the ledger's leases and its private displays are gone.
std::optional<ReleasedLeaseInventory> ledgerReleased(const NativeDisplayServiceAccess& platform,
                                                     const NativeStreamProfileRecord& profile,
                                                     const NativeStreamExpiredConsolePrivateState& state) {
    // The client works on the raw transport pointer, so the transport is declared first and
    // destroyed last.
    const auto transport = platform.openTransport ? platform.openTransport(profile.deviceInstanceId) : nullptr;
    if (!transport) return std::nullopt;
    const auto client = virtual_display::driver::makeControlClient(transport.get());
    std::vector<RecordedLease> leases;
    for (const auto& lease : state.ledger.leases) {
        // Displays stay grouped under the lease that owned them, while the two private displays
        // are passed separately below.
        RecordedLease recorded{lease.lease, {}};
        for (const auto& output : lease.outputs) recorded.displays.push_back(output.display);
        leases.push_back(std::move(recorded));
    }
    return releasedLeaseInventory(leaseQueriesOf(*client), leases, {state.privateDisplays[0], state.privateDisplays[1]});
}

// Reads the journals anew at each call, so the reservation and the later proof each rest on the
// files as they are at that moment.
std::optional<NativeStreamExpiredConsolePrivateState> privateState(const StreamRecoveryAccess& access,
                                                                   const NativeStreamProfileRecord& profile,
                                                                   const NativeStreamLaunchReceipt& launch) {
    return expiredConsolePrivateSnapshots(profile, launch, privateJournalAccesses(access.privateFolder, access.trusted),
                                          nullptr);
}

}  // namespace

// Reserves the display for a worker that is to restore an expired console. All checks come before
// the first change to the service. A refusal can still have archived a completed expired-console
// record of another profile, because that happens on the way.
bool reserveExpiredConsoleRestore(NativeDisplayService& service, const StreamRecoveryAccess& access,
                                  const NativeStreamProfileRecord& profile, const NativeStreamProcessIdentity& worker,
                                  const Probe& probe, const std::function<bool(const NativeRecoveryScope&)>& scopeCheck) {
    std::lock_guard<std::mutex> lock(service.mutex());
    try {
        const NativeDisplayServiceAccess& platform = service.accessLocked();
        const Json config = platform.readConfig ? platform.readConfig() : Json();
        const NativeDisplayService::RecoveryView view = service.recoveryViewLocked();
        // The two callbacks are tested for presence before scopeCheck is called at the end of the
        // condition; calling an empty std::function would throw.
        if (!modeEnabled(config) || view.controllerActive || !view.reservation.empty() || view.changePending || !probe ||
            !scopeCheck || !access.self || !scopeCheck(profile.scope)) {
            return false;
        }
        if (configuredDevice(config) != profile.deviceInstanceId) return false;
        const std::string profileText = nativeStreamProfileJson(profile);
        if (const auto expired =
                readPrivate(access, u"native-stream-expired-console.json", nativeStreamExpiredConsoleFileAccess)) {
            // A record of another profile occupies the file this restore will use, so it must be
            // archived first, and the restore is refused if that fails. A record of this same
            // profile stays, so that an interrupted restore can go on.
            if (parseNativeStreamExpiredConsole(*expired).profileSha256 != sha256Hex(profileText) &&
                !archiveCompletedExpiredConsole(access.privateFolder, access.trusted)) {
                return false;
            }
        }
        const auto liveProfile = readPrivate(access, u"native-stream-profile.json", nativeStreamProfileFileAccess);
        const auto launchText = readPrivate(access, u"native-stream-launch.json", nativeStreamLaunchFileAccess);
        // The live profile must equal the caller's byte for byte; an absent file compares unequal
        // to any text and is refused by the same test.
        if (liveProfile != profileText || !launchText) return false;
        const NativeStreamLaunchReceipt launch = parseNativeStreamLaunch(*launchText);
        const NativeStreamProcessIdentity self = access.self();
        // Both processes of the old launch must be gone and both new ones running. A state that is
        // neither is refused on either side.
        if (!launchMatchesProfile(launch, profile) || probe(launch.service) != State::gone ||
            probe(launch.worker) != State::gone || probe(self) != State::running || probe(worker) != State::running) {
            return false;
        }
        const auto state = privateState(access, profile, launch);
        // The scope is checked again because reading the journals and asking the driver takes time
        // in which the session may have changed.
        if (!state || !ledgerReleased(platform, profile, *state) || !scopeCheck(profile.scope)) return false;
        NativeDisplayService::ExpiredConsoleAuthority authority;
        authority.pending = true;
        authority.service = self;
        authority.worker = worker;
        // The random part gives each reservation its own digest, even two for the same profile.
        // expiredConsoleAuthority puts this digest into the proof as its reservation.
        authority.digest = sha256Hex(toUtf8(randomHexToken()) + profile.operation);
        service.setExpiredConsoleAuthorityLocked(authority);
        service.setReservationLocked(profile.stream);
        service.publishStateLocked(false, true);
        return true;
    } catch (...) {
        return false;
    }
}

// Proves that the pending reservation may act on the given record. Nothing is taken over from the
// time of the reservation except the authority itself: files, processes, leases and scope are
// examined again. The service is not changed, and a failure of any kind gives nullopt.
std::optional<NativeStreamExpiredConsoleAuthorityProof> expiredConsoleAuthority(
    NativeDisplayService& service, const StreamRecoveryAccess& access, const NativeStreamExpiredConsoleRecord& record,
    const Probe& probe, const std::function<bool(const NativeRecoveryScope&)>& scopeCheck) {
    std::lock_guard<std::mutex> lock(service.mutex());
    try {
        const NativeDisplayServiceAccess& platform = service.accessLocked();
        const NativeDisplayService::RecoveryView view = service.recoveryViewLocked();
        const NativeDisplayService::ExpiredConsoleAuthority& authority = view.authority;
        if (!authority.pending || authority.digest.empty() || view.controllerActive || view.changePending ||
            view.reservation.empty() || !probe || !scopeCheck) {
            return std::nullopt;
        }
        const auto profileText = readPrivate(access, u"native-stream-profile.json", nativeStreamProfileFileAccess);
        const auto launchText = readPrivate(access, u"native-stream-launch.json", nativeStreamLaunchFileAccess);
        // The digests tie the record to the exact bytes on disk before either text is parsed.
        if (!profileText || !launchText || sha256Hex(*profileText) != record.profileSha256 ||
            sha256Hex(*launchText) != record.launchSha256) {
            return std::nullopt;
        }
        const NativeStreamProfileRecord profile = parseNativeStreamProfile(*profileText);
        const NativeStreamLaunchReceipt launch = parseNativeStreamLaunch(*launchText);
        if (view.reservation != profile.stream || !launchMatchesProfile(launch, profile) || !scopeCheck(profile.scope)) {
            return std::nullopt;
        }
        const auto state = privateState(access, profile, launch);
        // The ledger is built again from the private journals and hashed, so a journal that
        // changed since the record was written no longer matches.
        if (!state || sha256Hex(expiredConsoleLedgerJson(state->ledger, state->snapshots)) != record.ledgerSha256) {
            return std::nullopt;
        }
        const NativeStreamExpiredConsoleExecutor executor{authority.service, authority.worker};
        std::optional<NativeStreamExpiredConsoleExecutor> previous;
        // A live record must equal the one being proved. If another executor wrote it, that
        // executor becomes previous: with a live record of executor A and a reservation held by B,
        // a record naming A is accepted, and A's processes are listed beside B's.
        if (const auto live = readPrivate(access, u"native-stream-expired-console.json", nativeStreamExpiredConsoleFileAccess)) {
            const NativeStreamExpiredConsoleRecord current = parseNativeStreamExpiredConsole(*live);
            if (!(current == record)) return std::nullopt;
            if (!(current.executor == executor)) previous = current.executor;
            // The record may name only the current executor or the one being taken over from.
            if (!(record.executor == executor) && !(previous && record.executor == *previous)) return std::nullopt;
        } else if (record.revision != 1 || record.phase != "prepared" || !(record.executor == executor)) {
            return std::nullopt;
        }
        NativeStreamExpiredConsoleAuthorityProof proof;
        // Each process is listed once, with its state at the time it is added. If only the worker
        // changed in a takeover, the previous service is already present and the list has five
        // entries, not six.
        const auto list = [&](const NativeStreamProcessIdentity& p) {
            for (const auto& entry : proof.processes) {
                if (entry.process == p) return;
            }
            proof.processes.push_back({p, probe(p)});
        };
        list(launch.service);
        list(launch.worker);
        list(executor.service);
        list(executor.worker);
        if (previous) {
            list(previous->service);
            list(previous->worker);
        }
        // The deciding processes are probed again, apart from the states just listed. The previous
        // executor's states are only reported in the proof and do not refuse it here.
        if (probe(launch.service) != State::gone || probe(launch.worker) != State::gone ||
            probe(executor.service) != State::running || probe(executor.worker) != State::running) {
            return std::nullopt;
        }
        const auto released = ledgerReleased(platform, profile, *state);
        if (!released || !scopeCheck(profile.scope)) return std::nullopt;
        proof.operation = record.operation;
        proof.profileSha256 = record.profileSha256;
        proof.launchSha256 = record.launchSha256;
        proof.reservation = authority.digest;
        proof.executor = executor;
        proof.session = profile.scope.session;
        proof.logon = profile.scope.logon;
        // The tick is read after the driver's answers and the scope check, so the evidence is
        // never newer than the time the proof carries.
        proof.tick = platform.tick();
        for (const auto& lease : released->leases) {
            // The casts here and below carry the state over by number, so the enumerators of both
            // types have to keep matching values.
            proof.leases.push_back({lease.owner, static_cast<NativeStreamExpiredConsolePresence>(lease.state),
                                    lease.temporaryDisplays, lease.pendingDepartures});
        }
        for (const auto& display : released->displays) {
            proof.displays.push_back(
                {display.owner, display.display, static_cast<NativeStreamExpiredConsolePresence>(display.state)});
        }
        // The text itself is dropped; the call is made for its checks, and a throw ends in the
        // nullopt below.
        expiredAuthorityProofJson(proof);
        return proof;
    } catch (...) {
        return std::nullopt;
    }
}

// Gives up a pending restore without retiring anything. It acts only on this stream's reservation,
// and only while no controller is active and the caller allows it.
bool abandonExpiredReservation(NativeDisplayService& service, const NativeStreamProfileRecord& profile, bool allowed) {
    std::lock_guard<std::mutex> lock(service.mutex());
    try {
        const NativeDisplayService::RecoveryView view = service.recoveryViewLocked();
        if (!allowed || !view.authority.pending || view.reservation != profile.stream || view.controllerActive) return false;
        // Works on a copy and clears only the pending flag and the digest, so the recorded service
        // and worker stay. Clearing them is enough for expiredConsoleAuthority to refuse from then
        // on.
        NativeDisplayService::ExpiredConsoleAuthority authority = view.authority;
        authority.pending = false;
        authority.digest.clear();
        service.setExpiredConsoleAuthorityLocked(authority);
        service.setReservationLocked("");
        service.publishStateLocked(false, true);
        return true;
    } catch (...) {
        return false;
    }
}

// Text that does not parse throws here; it is not reported as a phase.
std::string retirementMarkerPhase(const std::string& text) { return parseNativeStreamRetirement(text).phase; }

// Leaves the io hook unset, so retirementIo falls back to the file operations on the private
// folder.
StreamRecoveryAccess platformStreamRecoveryAccess() {
    StreamRecoveryAccess access;
    access.privateFolder = (hostDataDirectory() / "private").u16string();
    access.trusted = trustedSystemPathPredicate();
    access.self = [] { return currentProcessIdentity(); };
    access.probe = [](const NativeStreamProcessIdentity& p) { return processStateOf(p); };
    access.freshLease = [] { return freshReplacementLease(sharedCryptoAccess()); };
    return access;
}

// Can be called again after an interruption, because the marker on disk decides where to continue.
// Each refusal goes through traceRetirement with its own reason, which makes the order of the
// checks visible: the first one that fails is the one reported.
bool retireStreamProfile(NativeDisplayService& service, const StreamRecoveryAccess& access,
                         const NativeStreamProfileRecord& profile, const NativeStreamProcessIdentity& worker,
                         const NativeStreamRetirementObservation& observation,
                         const std::function<NativeStreamProcessState(const NativeStreamProcessIdentity&)>& processState,
                         const std::function<bool(const NativeRecoveryScope&)>& scopeCheck) {
    std::lock_guard<std::mutex> lock(service.mutex());
    try {
        const NativeDisplayServiceAccess& platform = service.accessLocked();
        const Json config = platform.readConfig ? platform.readConfig() : Json();
        if (!modeEnabled(config)) return traceRetirement("not_selected");
        const NativeDisplayService::RecoveryView view = service.recoveryViewLocked();
        if (view.controllerActive) return traceRetirement("controller_active");
        // Either nobody holds the display, or the holder is a pending restore of this same stream
        // by this same worker, which may go on to retire the profile.
        if (!view.reservation.empty() &&
            !(view.authority.pending && view.reservation == profile.stream && view.authority.worker == worker)) {
            return traceRetirement("reservation_conflict");
        }
        if (view.changePending) return traceRetirement("change_pending");
        if (!processState || !scopeCheck || !access.self || !access.freshLease) return traceRetirement("failed");
        if (configuredDevice(config) != profile.deviceInstanceId) return traceRetirement("instance_mismatch");
        // The transport has to outlive the client and the leases callback that uses it, so it is
        // held here until the function returns.
        const std::unique_ptr<virtual_display::driver::ControlTransport> transport =
            platform.openTransport ? platform.openTransport(profile.deviceInstanceId) : nullptr;
        if (!transport) return traceRetirement("transport_unavailable");
        const auto client = virtual_display::driver::makeControlClient(transport.get());

        const NativeStreamRetirementIo io = retirementIo(access);
        NativeStreamRetirementJournal journal(io);
        // The callbacks capture locals and parameters by reference, so they are valid only during
        // this call and must not be kept beyond it.
        NativeStreamRetirementAuthority authority;
        authority.processState = processState;
        authority.observation = [&observation] { return std::optional(observation); };
        // The configuration is read again at each call, so switching the mode off or choosing
        // another device during the retirement stops it at the next ownership check. The scope
        // tested is the fresh one in the record, not the profile's.
        authority.owner = [&](const NativeStreamRetirementRecord& record) {
            const Json now = platform.readConfig ? platform.readConfig() : Json();
            return modeEnabled(now) && retires(record, profile) && configuredDevice(now) == profile.deviceInstanceId &&
                   scopeCheck(record.fresh);
        };
        // The driver is asked each time the journal needs the answer; no earlier result is reused.
        authority.leases = [&](const std::vector<std::uint64_t>& leases, const std::vector<std::uint64_t>& displays) {
            return driverLeasesGone(*client, leases, displays);
        };
        authority.now = [&platform] { return platform.tick(); };
        authority.expiredConsoleProof = [&](const NativeStreamProfileRecord& p, const NativeStreamRetirementObservation& o) {
            return readExpiredConsoleProof(access, io, p, o);
        };

        const NativeStreamProcessIdentity self = access.self();
        std::optional<NativeStreamRetirementRecord> record;
        // Four cases follow. No marker, or one already retired, leads to a new preparation. A
        // prepared marker of this service and worker is resumed as it stands. One left by other
        // processes must be taken over, and one of another profile is a conflict.
        if (const auto marker = io.marker.read()) {
            const NativeStreamRetirementRecord existing = parseNativeStreamRetirement(*marker);
            if (existing.phase == "prepared") {
                if (!retires(existing, profile)) return traceRetirement("marker_conflict");
                if (existing.service == self && existing.worker == worker) {
                    record = existing;
                } else {
                    // takeOver gets the same authority as prepare and commit, so a handoff rests
                    // on current process and lease answers and not on the marker alone.
                    record = journal.takeOver(self, worker, authority);
                    if (!record) return traceRetirement("handoff_rejected");
                }
            }
        }
        if (!record) {
            // A new lease and operation are drawn only when there is no record to continue. A
            // marker resumed by its own processes keeps the values it already names.
            const std::uint64_t replacement = access.freshLease();
            const std::string operation = sha256Hex(toUtf8(randomHexToken()) + profile.operation);
            record = journal.prepare(operation, replacement, self, worker, authority);
            if (!record) return traceRetirement(journal.reason().empty() ? "failed" : journal.reason());
        }
        // Drops a reason left by the steps above, so that the one reported below comes from the
        // commit.
        journal.clearReason();
        if (!journal.commit(*record, authority)) {
            return traceRetirement(journal.reason().empty() ? "commit_failed" : journal.reason());
        }
        // The service has to read the runtime journal again after the commit. It is accepted only
        // if it is stopped and carries the generation in the record; otherwise the service would
        // adopt a state this retirement did not produce.
        const auto runtime = service.rebindRuntimeJournalLocked(profile.deviceInstanceId);
        if (!runtime || runtime->phase != "stopped" || runtime->generation != record->generation) {
            return traceRetirement("runtime_unverified");
        }
        nativeRecoveryTrace().record(kRecoveryRetirement, "ok");
        return service.adoptRetiredRuntimeLocked(profile.deviceInstanceId, *runtime, profile.stream);
    } catch (...) {
        // An exception may come after the marker was written or journals were removed. So, unlike
        // the refusals above, it also leaves a recovery reason in the service.
        service.setRecoveryReasonLocked("native_stream_profile_recovery_required");
        return traceRetirement("failed");
    }
}

// Frees the display after a retirement, once the worker has left. The caller's workerExited is
// only the first condition; the process is probed again below.
bool completeStreamProfileRetirement(NativeDisplayService& service, const StreamRecoveryAccess& access,
                                     const NativeStreamProfileRecord& profile, bool workerExited) {
    std::lock_guard<std::mutex> lock(service.mutex());
    try {
        const NativeDisplayService::RecoveryView view = service.recoveryViewLocked();
        if (!workerExited || view.controllerActive) return false;
        // The service must already have adopted the retired runtime: the same stream and device,
        // stopped, with no recovery outstanding.
        if (view.reservation != profile.stream || view.deviceInstanceId != profile.deviceInstanceId || !view.runtime ||
            view.runtime->phase != "stopped" || view.recoveryPending || view.recoveryRequired) {
            return false;
        }
        const NativeStreamRetirementIo io = retirementIo(access);
        const auto marker = io.marker.read();
        if (!marker || !access.self || !access.probe) return false;
        const NativeStreamRetirementRecord retired = parseNativeStreamRetirement(*marker);
        // Only the service process named in the marker completes here, and the generation must be
        // the one it adopted. After a restart the process identity differs, and
        // finishRetiredProfile covers the case where no reservation is held.
        if (retired.phase != "retired" || !retires(retired, profile) || retired.service != access.self() ||
            retired.generation != view.generation || access.probe(retired.worker) != State::gone) {
            return false;
        }
        // Profile and launch (0 and 1) must be gone from the live folder; while either remains,
        // the removal of the retired journals is not finished.
        if (io.journals[0].read() || io.journals[1].read()) return false;
        // Archiving comes before the reservation is dropped, so a failure here leaves the display
        // reserved and the call can be repeated.
        if (!archiveCompletedExpiredConsole(access.privateFolder, access.trusted)) return false;
        service.setReservationLocked("");
        if (!service.publishStateLocked(false, false)) {
            // If the freed state cannot be published, the reservation goes back. This needs
            // view.reservation to still hold the old name after the service's own was cleared.
            service.setReservationLocked(view.reservation);
            return false;
        }
        // The authority is reset last, after the publish succeeded, so a refused completion keeps
        // it.
        service.setExpiredConsoleAuthorityLocked({});
        return true;
    } catch (...) {
        return false;
    }
}

// Finishes the archiving for a retirement that was committed but not completed. nullopt means
// there is nothing here for it to do, true that the record was archived, and false that archiving
// failed or something threw.
std::optional<bool> finishRetiredProfile(NativeDisplayService& service, const StreamRecoveryAccess& access) {
    std::lock_guard<std::mutex> lock(service.mutex());
    try {
        const NativeStreamRetirementIo io = retirementIo(access);
        const auto marker = io.marker.read();
        if (!marker) return std::nullopt;
        const NativeStreamRetirementRecord retired = parseNativeStreamRetirement(*marker);
        if (retired.phase != "retired") return std::nullopt;
        const auto expired = readPrivate(access, u"native-stream-expired-console.json", nativeStreamExpiredConsoleFileAccess);
        if (!expired) return std::nullopt;
        // Only the completed restore of the retired profile; any other record is not this
        // completion's to move.
        const NativeStreamExpiredConsoleRecord record = parseNativeStreamExpiredConsole(*expired);
        // The marker's first two pins are the digests of the retired profile and launch texts, so
        // matching both ties the expired-console record to this very retirement.
        if (record.phase != "completed" || record.profileSha256 != retired.pins[0] ||
            record.launchSha256 != retired.pins[1]) {
            return std::nullopt;
        }
        // A run that still holds the display completes its own retirement.
        const NativeDisplayService::RecoveryView view = service.recoveryViewLocked();
        if (!view.reservation.empty() || view.authority.pending) return std::nullopt;
        const bool archived = archiveCompletedExpiredConsole(access.privateFolder, access.trusted);
        NativeRecoveryTrace& trace = nativeRecoveryTrace();
        // The path recorded depends on whether the retirement relied on an expired-console record:
        // an empty digest gives "retirement", a filled one "expired_retirement".
        trace.record(kRecoveryPath, retired.expiredConsoleSha256.empty() ? "retirement" : "expired_retirement");
        trace.record(kRecoveryRetirement, "ok");
        trace.record(kRecoveryWorker, archived ? "succeeded" : "complete_rejected");
        return archived;
    } catch (...) {
        return false;
    }
}

// Tells whether a profile's recovery has nothing left running in its way. It changes no
// reservation or authority, and the answer holds only for the moment of the call, since the mutex
// is released on return.
bool profileRecoveryQuiescent(NativeDisplayService& service, const StreamRecoveryAccess& access,
                              const NativeStreamProfileRecord& profile) {
    std::lock_guard<std::mutex> lock(service.mutex());
    try {
        const NativeDisplayServiceAccess& platform = service.accessLocked();
        const Json config = platform.readConfig ? platform.readConfig() : Json();
        if (!modeEnabled(config)) return traceQuiescent("not_selected");
        const NativeDisplayService::RecoveryView view = service.recoveryViewLocked();
        if (view.controllerActive) return traceQuiescent("controller_active");
        // Stricter than retireStreamProfile: a reservation refuses here even if it is a pending
        // restore of this same stream.
        if (!view.reservation.empty()) return traceQuiescent("reservation_held");
        if (view.changePending) return traceQuiescent("change_pending");
        if (configuredDevice(config) != profile.deviceInstanceId) return traceQuiescent("instance_mismatch");
        const auto launchText = readPrivate(access, u"native-stream-launch.json", nativeStreamLaunchFileAccess);
        const auto profileText = readPrivate(access, u"native-stream-profile.json", nativeStreamProfileFileAccess);
        if (!launchText || !profileText) return traceQuiescent("records_missing");
        // The caller's record is written out again and compared as text, so any difference from
        // the live file counts as a change.
        if (*profileText != nativeStreamProfileJson(profile)) return traceQuiescent("profile_changed");
        const auto state = expiredConsolePrivateSnapshots(profile, parseNativeStreamLaunch(*launchText),
                                                          privateJournalAccesses(access.privateFolder, access.trusted),
                                                          nullptr);
        if (!state) return traceQuiescent("ledger_unresolved");
        const auto transport = platform.openTransport ? platform.openTransport(profile.deviceInstanceId) : nullptr;
        if (!transport) return traceQuiescent("transport_unavailable");
        const auto client = virtual_display::driver::makeControlClient(transport.get());
        // Builds the same grouping as ledgerReleased, so a change to how leases and displays are
        // paired has to be made in both places.
        std::vector<RecordedLease> leases;
        for (const auto& lease : state->ledger.leases) {
            RecordedLease recorded{lease.lease, {}};
            for (const auto& output : lease.outputs) recorded.displays.push_back(output.display);
            leases.push_back(std::move(recorded));
        }
        if (!releasedLeaseInventory(leaseQueriesOf(*client), leases,
                                    {state->privateDisplays[0], state->privateDisplays[1]})) {
            return traceQuiescent("sdk_present");
        }
        nativeRecoveryTrace().record(kRecoveryQuiescent, "ok");
        return true;
    } catch (...) {
        // A journal that does not parse ends here too, so unreadable evidence is reported as
        // "failed" and never as quiescent.
        return traceQuiescent("failed");
    }
}

}  // namespace host
