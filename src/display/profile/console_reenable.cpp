#include "display/profile/console_reenable.h"

#include <exception>

#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/console_profile/stream_profile_layout.h"
#include "display/topology/path_fingerprints.h"
#include "foundation/text/text.h"

namespace host {
namespace {

bool samePath(const DisplayConfigPath& a, const DisplayConfigPath& b) {
    return sameLuid(a.sourceInfo.adapterId, b.sourceInfo.adapterId) && a.sourceInfo.id == b.sourceInfo.id &&
           sameLuid(a.targetInfo.adapterId, b.targetInfo.adapterId) && a.targetInfo.id == b.targetInfo.id;
}

bool active(const DisplayConfigPath& path) { return (path.flags & kPathActive) != 0; }

std::size_t activeCount(const NativeCcdData& data) {
    std::size_t count = 0;
    for (const DisplayConfigPath& path : data.paths) count += active(path) ? 1 : 0;
    return count;
}

void settleOnDisplays(NativeResetConsoleResult& result) {
    result.ok = result.activeDisplays > 0;
    result.code = result.ok ? "display_active" : "no_active_display";
}

std::optional<NativeConsoleAdapterIdentity> canonicalOf(const NativeConsoleReenableAccess& access,
                                                        const DisplayConfigLuid& adapter) {
    const std::optional<NativeConsoleAdapterIdentity> identity = access.adapterIdentity(adapter);
    if (!identity) return std::nullopt;
    return canonicalAdapterIdentity(*identity);
}

// The stream profile that switched the console off on this machine, when there is one.
std::optional<NativeStreamProfileRecord> usableProfile(const NativeConsoleReenableAccess& access) {
    try {
        if (!access.readProfileText) return std::nullopt;
        const std::optional<std::string> text = access.readProfileText();
        if (!text) return std::nullopt;
        NativeStreamProfileRecord profile = parseNativeStreamProfile(*text);
        if (!profile.profile.suppressedConsole) return std::nullopt;
        const std::optional<std::string> recorded = normalizeGuidText(profile.console.machineUuid);
        const std::optional<std::string> here = normalizeGuidText(access.machineUuid);
        if (!recorded || !here || *recorded != *here) return std::nullopt;
        return profile;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

bool sameConsolePath(const DisplayConfigPath& path, const DisplayV2Console& console) {
    return sameLuid(path.sourceInfo.adapterId, console.sourceAdapter) && path.sourceInfo.id == console.source &&
           sameLuid(path.targetInfo.adapterId, console.targetAdapter) && path.targetInfo.id == console.target;
}

NativeResetConsoleResult reenableConsoleDisplay(const NativeConsoleReenableAccess& access) {
    NativeResetConsoleResult result;
    try {
        if (!access.eligible || !access.queryDisplayConfig || !access.configureDisplay || !access.adapterIdentity ||
            !access.eligible()) {
            result.code = "ineligible";
            return result;
        }
        const std::optional<std::u16string> device = normalizeDevicePath(toWide(access.deviceInstanceId), 200);
        if (!device) {
            result.code = "ineligible";
            return result;
        }
        NativeCcdData full;
        try {
            full = access.queryDisplayConfig();
        } catch (const NativeTopologyWindowsError& error) {
            result.systemError = error.code;
            return result;
        }
        const NativeCcdData activePart = compactActiveCcd(full);
        result.activeDisplays = activePart.paths.size();

        // A display of the virtual display driver still on: the console question cannot be judged.
        for (const DisplayConfigPath& path : activePart.paths) {
            for (const DisplayConfigLuid& adapter : {path.sourceInfo.adapterId, path.targetInfo.adapterId}) {
                const std::optional<NativeConsoleAdapterIdentity> identity = canonicalOf(access, adapter);
                if (identity && normalizeDevicePath(identity->instanceId, 200) == device) {
                    result.ok = false;
                    result.code = "owned_output_active";
                    return result;
                }
            }
        }

        if (const std::optional<NativeStreamProfileRecord> profile = usableProfile(access)) {
            const DisplayV2Console& console = *profile->profile.suppressedConsole;
            const std::optional<NativeConsoleAdapterIdentity> adapter = access.adapterIdentity(console.targetAdapter);
            NativeConsoleBinding found = profile->console;
            if (adapter) found.adapter = *adapter;
            if (adapter && sameStreamConsoleIdentity(found, profile->console)) {
                result.consoleKnown = true;
                const DisplayConfigPath* match = nullptr;
                std::size_t matches = 0;
                for (const DisplayConfigPath& path : full.paths) {
                    if (sameConsolePath(path, console) && path.targetInfo.targetAvailable != 0) {
                        ++matches;
                        match = &path;
                    }
                }
                if (matches != 1) {
                    result.consoleKnown = false;
                    settleOnDisplays(result);
                    return result;
                }
                if (active(*match)) {
                    result.ok = true;
                    result.code = "console_active";
                    return result;
                }
                NativeCcdData plan;
                try {
                    plan = reinsertSuppressedConsole(profile->profile, full, activePart);
                } catch (const std::exception&) {
                    result.code = "reenable_rejected";
                    return result;
                }
                if (!access.eligible()) {
                    result.code = "ineligible";
                    return result;
                }
                if (const std::uint32_t error = access.configureDisplay(plan, kConfigureValidate); error != 0) {
                    result.code = "reenable_rejected";
                    result.systemError = error;
                    return result;
                }
                // Anyone who changed the configuration since the first query voids the plan.
                const NativeCcdData again = access.queryDisplayConfig();
                if (!access.eligible() || pathFingerprints(full, {}) != pathFingerprints(again, {})) {
                    result.code = "reenable_rejected";
                    return result;
                }
                if (const std::uint32_t error = access.configureDisplay(plan, kConfigureApply); error != 0) {
                    result.code = "reenable_rejected";
                    result.systemError = error;
                    return result;
                }
                const NativeCcdData after = access.queryDisplayConfig();
                result.activeDisplays = activeCount(after);
                bool consoleOn = false;
                for (const DisplayConfigPath& path : after.paths) consoleOn = consoleOn || (active(path) && sameConsolePath(path, console));
                bool othersKept = true;
                for (const DisplayConfigPath& before : activePart.paths) {
                    bool kept = false;
                    for (const DisplayConfigPath& path : after.paths) kept = kept || (active(path) && samePath(path, before));
                    othersKept = othersKept && kept;
                }
                result.ok = consoleOn && othersKept;
                result.code = result.ok ? "console_reenabled" : "reenable_unverified";
                return result;
            }
        }

        for (const DisplayConfigPath& path : activePart.paths) {
            const std::optional<NativeConsoleAdapterIdentity> identity = canonicalOf(access, path.targetInfo.adapterId);
            if (identity && identity->isQemuStandardVga()) {
                result.consoleKnown = true;
                result.ok = true;
                result.code = "console_active";
                return result;
            }
        }
        settleOnDisplays(result);
        return result;
    } catch (...) {
        result.ok = false;
        result.code = "query_failed";
        return result;
    }
}

}  // namespace host
