#include "display/recovery/retirement/retirement_observe.h"

#include "display/journals/journal_values.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/recovery/expired/expired_console_proof.h"
#include "display/recovery/expired/expired_console_record.h"
#include "display/recovery/retirement/retirement_record.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using State = NativeStreamProcessState;

bool consolePath(const NativeConsoleAdapterIdentity& target) {
    const std::u16string& id = target.instanceId;
    if (target.enumerator != u"PCI" || id.size() <= 4 || id.compare(0, 4, u"PCI\\") != 0) return false;
    const std::size_t slash = id.find(u'\\', 4);
    if (slash == std::u16string::npos || slash + 1 >= id.size() ||
        !isQemuStandardVgaHardwareId(std::u16string_view(id).substr(0, slash))) {
        return false;
    }
    for (std::size_t i = slash + 1; i < id.size(); ++i) {
        const char16_t c = id[i];
        if (!((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'&' || c == u'_')) return false;
    }
    if (target.hardwareIds.empty()) return false;
    for (const std::u16string& hardware : target.hardwareIds) {
        if (!isQemuStandardVgaHardwareId(hardware)) return false;
    }
    return true;
}

std::string memberText(const Json& message, const char* key) {
    const Json& member = jsonMember(&message, key);
    return member.isString() ? std::get<std::string>(member) : std::string();
}

std::u16string inFolder(const std::u16string& folder, const char16_t* name) { return folder + u"/" + name; }

}  // namespace

NativeStreamRetirementObservation captureRetirementObservation(const NativeStreamProfileRecord& profile,
                                                               const std::string& machineUuid,
                                                               const std::string& configuredDeviceId,
                                                               const NativeCcdData& topology,
                                                               const NativeRecoveryScope& scope,
                                                               const NativeConsoleAdapterResolver& adapterIdentity,
                                                               bool expiredConsole) {
    requireJournalValid(isRootDisplayInstanceId(configuredDeviceId) && configuredDeviceId == profile.deviceInstanceId);
    const auto machine = normalizeGuidText(machineUuid);
    const auto recorded = normalizeGuidText(profile.console.machineUuid);
    requireJournalValid(machine && recorded && *machine == *recorded && static_cast<bool>(adapterIdentity));
    NativeStreamRetirementObservation observation;
    observation.scope = scope;
    observation.topology = compactActiveCcd(topology);
    const auto owned = normalizeDevicePath(toWide(configuredDeviceId), 200);
    requireJournalValid(owned.has_value());
    int consolePaths = 0;
    for (const DisplayConfigPath& path : observation.topology.paths) {
        const auto target = adapterIdentity(path.targetInfo.adapterId);
        const auto source = adapterIdentity(path.sourceInfo.adapterId);
        requireJournalValid(target && source);
        const auto targetCanonical = canonicalAdapterIdentity(*target);
        const auto sourceCanonical = canonicalAdapterIdentity(*source);
        requireJournalValid(targetCanonical && sourceCanonical);
        if (targetCanonical->instanceId == *owned || sourceCanonical->instanceId == *owned) {
            observation.ownedOutputActive = true;
        }
        if (!consolePath(*targetCanonical)) continue;
        requireJournalValid(sameLuid(path.sourceInfo.adapterId, path.targetInfo.adapterId) && ++consolePaths == 1);
        NativeConsoleBinding binding;
        binding.machineUuid = profile.console.machineUuid;
        binding.model = profile.console.model;
        binding.adapter = *targetCanonical;
        binding.sourceAdapter = path.sourceInfo.adapterId;
        binding.targetAdapter = path.targetInfo.adapterId;
        binding.source = path.sourceInfo.id;
        binding.target = path.targetInfo.id;
        const auto console = canonicalStreamConsoleIdentity(binding);
        requireJournalValid(console.has_value());
        observation.console = *console;
    }
    requireJournalValid(consolePaths == 1 &&
                        checkRetirementObservation(profile, observation, scope.tick, expiredConsole, nullptr));
    return observation;
}

std::optional<std::string> RetirementObserver::observe(const Json& message) {
    if (begun_) return std::nullopt;
    begun_ = true;
    try {
        if (!message.isObject()) return std::nullopt;
        const Json& digestMember = jsonMember(&message, "expiredConsoleSha256");
        const bool expired = !digestMember.isNull();
        const std::size_t members = std::get<JsonObject>(message).size();
        if (expired ? members != 7 || !digestMember.isString() || !isSha256Hex(std::get<std::string>(digestMember))
                    : members != 6) {
            return std::nullopt;
        }
        const Json& device = jsonMember(&message, "deviceInstanceId");
        const Json& nonceMember = jsonMember(&message, "nonce");
        if (!device.isString() || !nonceMember.isString()) return std::nullopt;
        const std::string& deviceInstanceId = std::get<std::string>(device);
        const std::string& nonce = std::get<std::string>(nonceMember);
        if (memberText(message, "type") != "worker.profile.retire.observe" || !isRootDisplayInstanceId(deviceInstanceId) ||
            !isSha256Hex(nonce)) {
            return std::nullopt;
        }
        const RetirementObserveAccess& a = access_;
        if (a.workerSession == 0 || a.workerSession == 0xFFFFFFFFu || !a.sessionReady || !a.retirementCheck ||
            !a.scopeFromBaseline || !a.readMachineUuid || !a.adapterIdentity || !a.configuredDeviceId ||
            !a.queryTopology || !a.boundProfile || !a.sessionReady(true)) {
            return std::nullopt;
        }
        std::optional<NativeStreamProfileRecord> record = a.boundProfile(deviceInstanceId);
        if (!record && a.retiredProfile) record = a.retiredProfile();
        if (!record) return std::nullopt;
        if (record->deviceInstanceId != deviceInstanceId || record->stream != memberText(message, "sessionId") ||
            record->operation != memberText(message, "operation") ||
            sha256Hex(nativeStreamProfileJson(*record)) != memberText(message, "journalSha256") ||
            record->phase == NativeStreamProfilePhase::restored || !a.retirementCheck(*record)) {
            return std::nullopt;
        }
        NativeTopologyBaseline baseline;
        baseline.ccd = compactActiveCcd(a.queryTopology());
        const NativeRecoveryScope scope = a.scopeFromBaseline(baseline);
        if (scope.session != a.workerSession) return std::nullopt;
        const NativeStreamRetirementObservation observation = captureRetirementObservation(
            *record, a.readMachineUuid(), a.configuredDeviceId(), baseline.ccd, scope, a.adapterIdentity, expired);
        if (expired) {
            const auto proof = a.expiredConsoleProof ? a.expiredConsoleProof(*record, observation) : std::nullopt;
            if (!proof || proof->expiredConsoleSha256 != std::get<std::string>(digestMember)) return std::nullopt;
        }
        if (!a.sessionReady(true) || !a.retirementCheck(*record)) return std::nullopt;
        return retirementObservedJson(*record, observation, nonce, expired);
    } catch (...) {
        return std::nullopt;
    }
}

RetirementJournalHooks retirementJournalHooks(RetirementHookFacts facts) {
    auto shared = std::make_shared<const RetirementHookFacts>(std::move(facts));
    const auto io = [shared] { return nativeStreamRetirementFileAccess(shared->privateFolder, shared->trusted); };
    const auto liveLaunch = [shared] {
        return nativeStreamLaunchFileAccess(inFolder(shared->privateFolder, u"native-stream-launch.json"), shared->trusted)
            .read();
    };
    RetirementJournalHooks hooks;
    hooks.retirementCheck = [shared, io, liveLaunch](const NativeStreamProfileRecord& record) {
        try {
            std::optional<std::string> launchText = liveLaunch();
            if (!launchText) {
                const NativeStreamRetirementIo files = io();
                const auto markerText = files.marker.read();
                if (!markerText) return false;
                const NativeStreamRetirementRecord marker = parseNativeStreamRetirement(*markerText);
                if (marker.phase != "prepared" || marker.stream != record.stream ||
                    marker.profileOperation != record.operation || marker.deviceInstanceId != record.deviceInstanceId ||
                    marker.session != record.session) {
                    return false;
                }
                launchText = files.readHistory(marker.operation, 1);
                if (!launchText || sha256Hex(*launchText) != marker.pins[1]) return false;
            }
            const NativeStreamLaunchReceipt launch = parseNativeStreamLaunch(*launchText);
            if (!shared->serviceStillBound || !shared->serviceStillBound()) return false;
            if (launch.service == shared->serviceIdentity || launch.worker == shared->workerIdentity) return false;
            if (!launchMatchesProfile(launch, record) || !shared->probe) return false;
            return shared->probe(launch.service) == State::gone && shared->probe(launch.worker) == State::gone;
        } catch (...) {
            return false;
        }
    };
    hooks.retiredProfile = [io]() -> std::optional<NativeStreamProfileRecord> {
        try {
            const NativeStreamRetirementIo files = io();
            const auto markerText = files.marker.read();
            if (!markerText) return std::nullopt;
            const NativeStreamRetirementRecord marker = parseNativeStreamRetirement(*markerText);
            if (marker.phase != "prepared") return std::nullopt;
            const auto text = files.readHistory(marker.operation, 0);
            if (!text || sha256Hex(*text) != marker.pins[0]) return std::nullopt;
            NativeStreamProfileRecord profile = parseNativeStreamProfile(*text);
            if (profile.stream != marker.stream || profile.operation != marker.profileOperation ||
                profile.deviceInstanceId != marker.deviceInstanceId || profile.session != marker.session) {
                return std::nullopt;
            }
            return profile;
        } catch (...) {
            return std::nullopt;
        }
    };
    hooks.expiredConsoleProof = [shared, io, liveLaunch](const NativeStreamProfileRecord& record,
                                                         const NativeStreamRetirementObservation& observation)
        -> std::optional<NativeStreamRetirementExpiredConsoleProof> {
        try {
            const auto expired = nativeStreamExpiredConsoleFileAccess(
                                     inFolder(shared->privateFolder, u"native-stream-expired-console.json"), shared->trusted)
                                     .read();
            if (!expired) return std::nullopt;
            std::optional<std::string> launchText = liveLaunch();
            if (!launchText) {
                const NativeStreamRetirementIo files = io();
                const auto markerText = files.marker.read();
                if (!markerText) return std::nullopt;
                launchText = files.readHistory(parseNativeStreamRetirement(*markerText).operation, 1);
                if (!launchText) return std::nullopt;
            }
            return verifyExpiredConsoleProof(record, observation, *launchText, *expired);
        } catch (...) {
            return std::nullopt;
        }
    };
    return hooks;
}

}  // namespace host
