#include "display/recovery/retirement/retirement_observation.h"

#include <set>
#include <tuple>
#include <utility>

#include "display/journals/journal_values.h"
#include "display/journals/stream_profile/console_binding.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/topology_baseline_record.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr std::uint32_t kVirtualModeFlag = 8;
constexpr std::int64_t kDesktopLimit = 2147483647;

std::tuple<std::uint32_t, std::uint32_t, std::int32_t> key(std::uint32_t id, const DisplayConfigLuid& adapter) {
    return {id, adapter.LowPart, adapter.HighPart};
}

// The rules after the cheap ones; an exception means the observation itself is unsound.
const char* topologyVerdict(const NativeStreamRetirementObservation& observation) {
    const NativeCcdData topology = compactActiveCcd(observation.topology);
    canonicalTopologyText(topology);
    observation.scope.validate(topology, {});
    if (!observation.scope.foreignComplete()) return "scope_incomplete";
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::int32_t>> targets;
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::int32_t>> primaries;
    int consolePaths = 0;
    const NativeConsoleBinding& console = observation.console;
    for (const DisplayConfigPath& path : topology.paths) {
        if (path.targetInfo.targetAvailable == 0) return "target_unavailable";
        if (!targets.insert(key(path.targetInfo.id, path.targetInfo.adapterId)).second) return "target_unavailable";
        const std::uint32_t index = (path.flags & kVirtualModeFlag) != 0 ? path.sourceInfo.modeInfoIdx >> 16
                                                                         : path.sourceInfo.modeInfoIdx;
        if (index >= topology.modes.size()) return "observation_invalid";
        const DisplayConfigMode& mode = topology.modes[index];
        if (mode.infoType != 1 || !sameLuid(mode.adapterId, path.sourceInfo.adapterId) || mode.id != path.sourceInfo.id) {
            return "observation_invalid";
        }
        const DisplayConfigSourceMode& source = mode.sourceMode;
        if (source.width == 0 || source.height == 0 ||
            std::int64_t{source.position.x} + source.width > kDesktopLimit ||
            std::int64_t{source.position.y} + source.height > kDesktopLimit) {
            return "observation_invalid";
        }
        const bool atOrigin = source.position.x == 0 && source.position.y == 0;
        if (atOrigin) primaries.insert(key(path.sourceInfo.id, path.sourceInfo.adapterId));
        if (sameLuid(path.sourceInfo.adapterId, console.sourceAdapter) &&
            sameLuid(path.targetInfo.adapterId, console.targetAdapter) && path.sourceInfo.id == console.source &&
            path.targetInfo.id == console.target) {
            if (!atOrigin) return "console_not_primary";
            ++consolePaths;
        }
    }
    if (consolePaths != 1) return "console_not_unique";
    if (primaries.size() != 1) return "primary_ambiguous";
    return nullptr;
}

}  // namespace

bool checkRetirementObservation(const NativeStreamProfileRecord& profile, const NativeStreamRetirementObservation& observation,
                                std::uint64_t nowTick, bool expiredConsole, std::string* reason) {
    const char* failed = nullptr;
    try {
        const NativeRecoveryScope& scope = observation.scope;
        if (observation.ownedOutputActive) {
            failed = "owned_output_active";
        } else if (scope.session == 0 || scope.session == 0xFFFFFFFFu || !isSha256Hex(scope.logon)) {
            failed = "observation_invalid";
        } else if (scope.logon == profile.scope.logon && !expiredConsole) {
            failed = "logon_same";
        } else if (scope.tick == 0 || nowTick < scope.tick || nowTick - scope.tick > kObservationFreshnessMs) {
            failed = "observation_stale";
        } else if (!sameConsoleBindingIdentity(profile.console, observation.console)) {
            failed = "console_hardware";
        } else {
            failed = topologyVerdict(observation);
        }
    } catch (...) {
        failed = "observation_invalid";
    }
    if (failed != nullptr && reason != nullptr) *reason = failed;
    return failed == nullptr;
}

std::string retirementObservedJson(const NativeStreamProfileRecord& profile, const NativeStreamRetirementObservation& observation,
                                   const std::string& nonce, bool expiredConsole) {
    requireJournalValid(isSha256Hex(nonce) &&
                        checkRetirementObservation(profile, observation, observation.scope.tick, expiredConsole, nullptr));
    const NativeCcdData topology = compactActiveCcd(observation.topology);
    std::string paths = "[";
    for (std::size_t i = 0; i < topology.paths.size(); ++i) {
        if (i != 0) paths += ',';
        paths += '[';
        const std::vector<std::int64_t> values = baselinePathValues(topology, topology.paths[i]);
        for (std::size_t j = 0; j < values.size(); ++j) paths += (j != 0 ? ",\"" : "\"") + journalDecimal(values[j]) + '"';
        paths += ']';
    }
    paths += ']';
    std::string text = "{\"type\":\"worker.profile.retirement.observed\",\"nonce\":" + jsonQuote(nonce) +
                       ",\"journalSha256\":" + jsonQuote(sha256Hex(nativeStreamProfileJson(profile))) +
                       ",\"scope\":" + recoveryScopeJson(observation.scope) +
                       ",\"console\":" + consoleBindingJson(observation.console) + ",\"paths\":" + paths +
                       ",\"ownedOutputActive\":false}";
    requireJournalValid(text.size() <= 65536);
    return text;
}

}  // namespace host
