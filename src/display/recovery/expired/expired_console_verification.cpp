#include "display/recovery/expired/expired_console_verification.h"

#include <algorithm>
#include <stdexcept>

#include "display/journals/journal_values.h"
#include "display/recovery/expired/expired_console_build.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/console_profile/stream_profile_layout.h"
#include "display/topology/path_fingerprints.h"
#include "display/topology/topology_baseline.h"
#include "foundation/time/clocks.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr std::uint64_t kObservationFreshnessMs = 3000;

void unverified(bool holds) {
    if (!holds) throw std::runtime_error("native_stream_expired_console_unverified");
}

bool leaseEqual(const NativeDisplayLease& a, const NativeDisplayLease& b) { return sameDisplayLease(a, b); }

bool present(const std::vector<NativeStreamExpiredConsolePrivateSnapshot>& snapshots, std::int32_t id) {
    return std::any_of(snapshots.begin(), snapshots.end(), [id](const auto& s) { return s.kind == id; });
}

// The kind's own story must fit the profile: which journals explain its current lease.
bool kindFits(const NativeStreamExpiredConsoleSnapshot& s) {
    const NativeStreamProfileRecord& p = s.profile;
    const NativeStreamExpiredConsoleLedger& g = s.ledger;
    const bool pending = p.resize.has_value();
    const bool emptyPair = g.pendingOperation.empty() && g.pendingRequestSha256.empty();
    const bool matchingPair =
        pending && g.pendingOperation == p.resize->operation && g.pendingRequestSha256 == p.resize->requestSha256;
    const auto has = [&](std::int32_t id) { return present(s.privateSnapshots, id); };
    if (g.kind == 0) {
        return !pending && p.resizeSequence == 0 && leaseEqual(p.current, s.launch.entry) &&
               leaseEqual(g.current, s.launch.entry) && emptyPair;
    }
    if (!has(kPrivateRuntime) || !has(kPrivateIdentity)) return false;
    switch (g.kind) {
        case 1:
            return !pending && emptyPair && leaseEqual(g.current, p.current) && has(kPrivateViewportReceipt) &&
                   p.resizeSequence != 0;
        case 2:
            return pending && matchingPair && has(kPrivateViewportReceipt) &&
                   g.current.servicePid == p.current.servicePid && g.current.generation >= p.current.generation &&
                   g.current.targets.size() == p.current.targets.size();
        case 3:
            return !pending && emptyPair && leaseEqual(g.current, p.current) && has(kPrivateReclaim) &&
                   (p.resizeSequence == 0 || has(kPrivateViewportReceipt));
        case 4: return pending && matchingPair && leaseEqual(g.current, p.current) && has(kPrivateBaseline);
        case 5: return pending && p.resizeSequence != 0 && matchingPair && leaseEqual(g.current, p.current);
        default: return false;
    }
}

bool consolePathOf(const DisplayConfigPath& path, const DisplayV2Console& console) { return pathIsConsole(path, console); }

bool foreignEntryIsConsole(const NativeForeignBinding& f, const DisplayV2Console& c) {
    return f.sourceAdapterLow == c.sourceAdapter.LowPart && f.sourceAdapterHigh == c.sourceAdapter.HighPart &&
           f.source == c.source && f.targetAdapterLow == c.targetAdapter.LowPart &&
           f.targetAdapterHigh == c.targetAdapter.HighPart && f.target == c.target;
}

bool usesConsoleSourceOrTarget(const DisplayConfigPath& p, const DisplayV2Console& c) {
    return (sameLuid(p.sourceInfo.adapterId, c.sourceAdapter) && p.sourceInfo.id == c.source) ||
           (sameLuid(p.targetInfo.adapterId, c.targetAdapter) && p.targetInfo.id == c.target);
}

// The mode a path's word names must be of the kind and of the path's own adapter and id.
void requireOwnMode(const NativeCcdData& ccd, std::uint32_t index, std::uint32_t kind, DisplayConfigLuid adapter,
                    std::uint32_t id) {
    if (index >= ccd.modes.size()) throw std::runtime_error("native_topology_mode_invalid");
    const DisplayConfigMode& mode = ccd.modes[index];
    if (mode.infoType != kind || mode.id != id || !sameLuid(mode.adapterId, adapter))
        throw std::runtime_error("native_topology_mode_invalid");
}

}  // namespace

std::uint64_t NativeStreamExpiredConsoleTransactionAccess::defaultTick() { return machineTickMilliseconds(); }

std::uint64_t expiredPrivateSnapshotBound(std::int32_t id) {
    switch (id) {
        case kPrivateRuntime: return 4096;
        case kPrivateIdentity: return 8192;
        case kPrivateViewportReceipt: return kViewportReceiptCap;
        case kPrivateReclaim: return 32768;
        case kPrivateBaseline: return 65536;
        default: return 0;
    }
}

NativeStreamExpiredConsoleSnapshot captureExpiredConsoleSnapshot(const NativeStreamExpiredConsoleTransactionAccess& access) {
    try {
        NativeStreamExpiredConsoleSnapshot s;
        requireJournalValid(access.profileJournal.read && access.launchJournal.read);
        auto profileText = access.profileJournal.read();
        auto launchText = access.launchJournal.read();
        requireJournalValid(profileText && launchText);
        s.profileText = std::move(*profileText);
        s.launchText = std::move(*launchText);
        s.profile = parseNativeStreamProfile(s.profileText);
        s.launch = parseNativeStreamLaunch(s.launchText);
        requireJournalValid(launchMatchesProfile(s.launch, s.profile));
        requireJournalValid(s.profile.phase != NativeStreamProfilePhase::restored);
        requireJournalValid(access.privateJournals.size() <= 5);

        std::vector<std::int32_t> seen;
        for (const auto& [id, journal] : access.privateJournals) {
            requireJournalValid(id >= 0 && id <= 4 && std::find(seen.begin(), seen.end(), id) == seen.end() &&
                                static_cast<bool>(journal.read));
            seen.push_back(id);
            auto text = journal.read();
            if (text) {
                requireJournalValid(!text->empty() && text->size() <= expiredPrivateSnapshotBound(id));
                s.privateSnapshots.push_back({id, std::move(*text)});
            } else {
                requireJournalValid(id != kPrivateRuntime && id != kPrivateIdentity);
                s.absentPrivateIds.push_back(id);
            }
        }
        if (!access.privateJournals.empty()) {
            requireJournalValid(present(s.privateSnapshots, kPrivateRuntime) && present(s.privateSnapshots, kPrivateIdentity));
        }

        if (access.privateJournals.empty()) {
            requireJournalValid(!s.profile.resize && s.profile.resizeSequence == 0 &&
                                sameDisplayLease(s.profile.current, s.launch.entry));
            s.ledger.kind = 0;
            s.ledger.profileSha256 = sha256Hex(s.profileText);
            s.ledger.launchSha256 = sha256Hex(s.launchText);
            s.ledger.current = s.launch.entry;
            s.ledger.leases = {{s.launch.lease, s.launch.outputs}};
        } else {
            requireJournalValid(static_cast<bool>(access.buildLedger));
            auto ledger = access.buildLedger(s.profile, s.launch, s.privateSnapshots);
            requireJournalValid(ledger.has_value());
            s.ledger = std::move(*ledger);
        }
        requireJournalValid(s.ledger.profileSha256 == sha256Hex(s.profileText) &&
                            s.ledger.launchSha256 == sha256Hex(s.launchText));
        requireJournalValid(kindFits(s));

        std::size_t withLaunchLease = 0;
        for (const NativeStreamExpiredConsoleLease& lease : s.ledger.leases) {
            if (lease.lease != s.launch.lease) continue;
            ++withLaunchLease;
            for (const NativeStreamLaunchOutput& output : s.launch.outputs) {
                requireJournalValid(std::count(lease.outputs.begin(), lease.outputs.end(), output) == 1);
            }
        }
        requireJournalValid(withLaunchLease == 1);
        expiredConsoleLedgerJson(s.ledger, s.privateSnapshots);

        NativeStreamExpiredConsoleRestoreTarget& t = s.target;
        t.restoreCcd = s.profile.profile.topology;
        t.streamCcd = s.profile.profile.layout;
        t.targets = s.profile.profile.targets;
        t.consolePath = s.profile.profile.suppressedConsole;
        t.scope = s.profile.scope;
        t.binding = s.profile.console;
        t.deviceInstanceId = s.profile.deviceInstanceId;
        return s;
    } catch (...) {
        throw std::runtime_error("native_stream_journal_invalid");
    }
}

bool expiredConsoleJournalsUnchanged(const NativeStreamExpiredConsoleTransactionAccess& access,
                                     const NativeStreamExpiredConsoleSnapshot& snapshot) {
    try {
        if (!access.profileJournal.read || !access.launchJournal.read) return false;
        if (access.profileJournal.read() != std::optional<std::string>(snapshot.profileText)) return false;
        if (access.launchJournal.read() != std::optional<std::string>(snapshot.launchText)) return false;
        if (access.privateJournals.size() != snapshot.privateSnapshots.size() + snapshot.absentPrivateIds.size())
            return false;
        const auto journalOf = [&](std::int32_t id) -> const NativeRuntimeJournalAccess* {
            for (const auto& [i, journal] : access.privateJournals)
                if (i == id) return journal.read ? &journal : nullptr;
            return nullptr;
        };
        for (const NativeStreamExpiredConsolePrivateSnapshot& s : snapshot.privateSnapshots) {
            const NativeRuntimeJournalAccess* journal = journalOf(s.kind);
            if (journal == nullptr || journal->read() != std::optional<std::string>(s.text)) return false;
        }
        for (const std::int32_t id : snapshot.absentPrivateIds) {
            const NativeRuntimeJournalAccess* journal = journalOf(id);
            if (journal == nullptr || journal->read().has_value()) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

NativeStreamExpiredConsoleTopology checkExpiredConsoleTopology(const NativeStreamExpiredConsoleTransactionAccess& access,
                                                               const NativeStreamExpiredConsoleRestoreTarget& target,
                                                               const NativeStreamExpiredConsoleObservation& observation,
                                                               std::uint64_t now) {
    unverified(target.consolePath.has_value() && isRootDisplayInstanceId(target.deviceInstanceId) &&
               static_cast<bool>(access.adapterIdentity) && static_cast<bool>(access.foreignBinding));
    const DisplayV2Console& console = *target.consolePath;
    const std::span<const NativeDisplayTarget> targets(target.targets);

    const auto bindingUuid = normalizeGuidText(target.binding.machineUuid);
    const auto observedUuid = normalizeGuidText(observation.machineUuid);
    unverified(bindingUuid && observedUuid && *bindingUuid == *observedUuid);
    unverified(canonicalStreamConsoleIdentity(target.binding).has_value());

    const NativeRecoveryScope& seen = observation.scope;
    unverified(target.scope.matches(seen) && target.scope.foreignComplete() && seen.foreignComplete());
    unverified(seen.tick != 0 && seen.tick <= now && now - seen.tick <= kObservationFreshnessMs);
    unverified(observation.ccd.paths.size() <= 4096 && observation.ccd.modes.size() <= 16384);

    const NativeConsoleBinding& b = target.binding;
    unverified(sameLuid(console.sourceAdapter, b.sourceAdapter) && console.source == b.source &&
               sameLuid(console.targetAdapter, b.targetAdapter) && console.target == b.target);

    const NativeTopologyBaseline baseline = validateTopologyBaseline(target.restoreCcd, targets, "0");
    target.scope.validate(baseline.ccd, targets);

    const DisplayConfigPath* restoreConsole = nullptr;
    for (const DisplayConfigPath& p : target.restoreCcd.paths)
        if (consolePathOf(p, console)) restoreConsole = &p;
    unverified(restoreConsole != nullptr);
    const DisplayConfigSourceMode& consoleMode = ccdSourceMode(target.restoreCcd, *restoreConsole);
    unverified(consoleMode.position.x == 0 && consoleMode.position.y == 0);
    const NativeForeignBinding* consoleEntry = nullptr;
    for (const NativeForeignBinding& f : target.scope.foreign)
        if (foreignEntryIsConsole(f, console)) consoleEntry = &f;
    unverified(consoleEntry != nullptr && consoleEntry->complete);

    const auto refreshed = access.adapterIdentity(console.targetAdapter);
    unverified(refreshed.has_value());
    NativeConsoleBinding rebound = b;
    rebound.adapter = *refreshed;
    unverified(sameStreamConsoleIdentity(b, rebound));

    const auto virtualDevice = normalizeDevicePath(toWide(target.deviceInstanceId), 200);
    unverified(virtualDevice.has_value());

    const NativeCcdData observed = compactActiveCcd(observation.ccd);
    seen.validate(observed, {});
    unverified(observed.paths.size() <= 64 && observed.modes.size() <= 256);

    const auto adapterAllowed = [&](DisplayConfigLuid luid) {
        const auto identity = access.adapterIdentity(luid);
        const auto canonical = identity ? canonicalAdapterIdentity(*identity) : std::nullopt;
        return canonical.has_value() && canonical->instanceId != *virtualDevice;
    };
    for (std::size_t i = 0; i < observed.paths.size(); ++i) {
        const DisplayConfigPath& p = observed.paths[i];
        unverified(p.targetInfo.targetAvailable != 0);
        for (std::size_t j = 0; j < i; ++j) unverified(!sameTarget(observed.paths[j], p));
        unverified(!pathEndsAtTarget(p, targets));
        requireOwnMode(observed, sourceModeIndex(p), kModeSource, p.sourceInfo.adapterId, p.sourceInfo.id);
        requireOwnMode(observed, targetModeIndex(p), kModeTarget, p.targetInfo.adapterId, p.targetInfo.id);
        unverified(adapterAllowed(p.sourceInfo.adapterId) && adapterAllowed(p.targetInfo.adapterId));
    }

    const DisplayConfigPath* fullConsole = nullptr;
    std::size_t consolePaths = 0;
    for (const DisplayConfigPath& p : observation.ccd.paths) {
        if (!consolePathOf(p, console)) continue;
        ++consolePaths;
        fullConsole = &p;
    }
    unverified(consolePaths == 1 && fullConsole->targetInfo.targetAvailable != 0);
    unverified(access.foreignBinding(*fullConsole) == *consoleEntry);

    NativeStreamExpiredConsoleTopology result;
    result.observed = observed;
    result.observedScope = seen;
    result.targetScope = target.scope;
    result.targetScope.tick = seen.tick;
    const std::vector<PathFingerprint> reference = foreignPathFingerprints(target.restoreCcd, targets);

    if (!pathActive(*fullConsole)) {
        NativeRecoveryScope withoutConsole = result.targetScope;
        std::erase_if(withoutConsole.foreign, [&](const NativeForeignBinding& f) { return foreignEntryIsConsole(f, console); });
        unverified(withoutConsole.equivalent(seen));
        unverified(foreignPathFingerprints(target.streamCcd, targets) == foreignPathFingerprints(observed, targets));
        for (const DisplayConfigPath& p : observed.paths) unverified(!usesConsoleSourceOrTarget(p, console));
        const DisplayConfigPath* first = nullptr;
        for (const DisplayConfigPath& p : target.restoreCcd.paths)
            if (first == nullptr && pathEndsAtTarget(p, targets.first(1))) first = &p;
        unverified(first != nullptr);
        const DisplayConfigSourceMode& at = ccdSourceMode(target.restoreCcd, *first);
        const NativeCcdData shifted = NativeCcdData::shiftedCopy(observed, at.position.x, at.position.y);
        StreamProfileLayout payload;
        payload.topology = target.restoreCcd;
        payload.layout = target.streamCcd;
        payload.targets = target.targets;
        payload.suppressedConsole = console;
        NativeCcdData plan = reinsertSuppressedConsole(payload, observation.ccd, shifted);
        for (const DisplayConfigPath& p : plan.paths) {
            const bool found = std::any_of(observation.ccd.paths.begin(), observation.ccd.paths.end(), [&](const auto& q) {
                return samePathIdentity(p, q) && q.targetInfo.targetAvailable != 0;
            });
            unverified(found);
        }
        unverified(foreignPathFingerprints(plan, targets) == reference);
        result.targetScope.validate(plan, targets);
        result.plan = std::move(plan);
        result.restored = false;
        return result;
    }
    unverified(result.targetScope.equivalent(seen));
    unverified(foreignPathFingerprints(observed, targets) == reference);
    result.plan = observed;
    result.restored = true;
    return result;
}

NativeStreamExpiredConsoleTopology verifyExpiredConsoleTopology(const NativeStreamExpiredConsoleTransactionAccess& access,
                                                                const NativeStreamExpiredConsoleSnapshot& snapshot) {
    requireJournalValid(expiredConsoleJournalsUnchanged(access, snapshot));
    unverified(static_cast<bool>(access.observe) && static_cast<bool>(access.now));
    const NativeStreamExpiredConsoleObservation observation = access.observe();
    const std::uint64_t now = access.now();
    NativeStreamExpiredConsoleTopology topology = checkExpiredConsoleTopology(access, snapshot.target, observation, now);
    const std::span<const NativeDisplayTarget> targets(snapshot.target.targets);
    const std::string beforePrint = topologyFingerprintSha256(ccdWithoutTargets(snapshot.target.streamCcd, targets));
    const std::string restoredPrint = topologyFingerprintSha256(ccdWithoutTargets(snapshot.target.restoreCcd, targets));
    requireJournalValid(topologyFingerprintSha256(topology.plan) == restoredPrint);
    requireJournalValid(topologyFingerprintSha256(topology.observed) == (topology.restored ? restoredPrint : beforePrint));
    requireJournalValid(expiredConsoleJournalsUnchanged(access, snapshot));
    return topology;
}

bool requestExpiredConsoleAuthority(const NativeStreamExpiredConsoleTransactionAccess& access,
                                    const NativeStreamExpiredConsoleSnapshot& snapshot,
                                    const NativeStreamExpiredConsoleRecord& record,
                                    const NativeStreamExpiredConsoleExecutor& executor,
                                    const std::optional<NativeStreamExpiredConsoleExecutor>& previous,
                                    NativeStreamExpiredConsoleStage stage, std::string& token) {
    if (!access.authority) return false;
    NativeStreamExpiredConsoleAuthorityRequest request;
    request.record = record;
    request.launch = snapshot.launch;
    request.profile = snapshot.profile;
    request.ledger = snapshot.ledger;
    request.executor = executor;
    request.previous = previous;
    request.stage = stage;
    ExpiredAuthorityAccess check;
    check.authority = access.authority;
    check.now = access.now;
    check.journalsUnchanged = [&] { return expiredConsoleJournalsUnchanged(access, snapshot); };
    return requestExpiredConsoleAuthority(check, request, token);
}

NativeStreamExpiredConsoleRecord prepareExpiredConsoleRecord(const NativeStreamExpiredConsoleSnapshot& snapshot,
                                                             const std::string& operation,
                                                             const NativeStreamExpiredConsoleExecutor& executor) {
    NativeStreamExpiredConsoleInputs inputs;
    inputs.profileText = snapshot.profileText;
    inputs.launchText = snapshot.launchText;
    inputs.profile = snapshot.profile;
    inputs.snapshots = snapshot.privateSnapshots;
    inputs.absentKinds = snapshot.absentPrivateIds;
    inputs.ledger = snapshot.ledger;
    NativeStreamExpiredConsoleRecord source;
    source.operation = operation;
    return buildExpiredConsoleRecord(inputs, source, executor);
}

}  // namespace host
