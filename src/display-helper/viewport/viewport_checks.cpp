#include "display-helper/viewport/viewport_checks.h"

#include <algorithm>
#include <stdexcept>

#include "display-helper/helper_output.h"
#include "foundation/text/text.h"

namespace display_helper {
namespace {

[[noreturn]] void fail(const char* code) { throw std::runtime_error(code); }

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool isAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The length of the root ("C:\", "\\server", or on the simulated machine "/"); 0: not absolute.
std::size_t rootLength(std::u16string_view path) {
    if (path.size() >= 3 && isAsciiLetter(path[0]) && path[1] == u':' && isSeparator(path[2])) return 3;
    if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
        std::size_t end = 2;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        return end;
    }
#ifndef _WIN32
    if (!path.empty() && path[0] == u'/') return 1;
#endif
    return 0;
}

constexpr std::uint32_t kQueryOnlyActivePaths = 2;
constexpr std::uint32_t kQueryVirtualModeAware = 0x10;

const char kStatusSupported[] =
    "{\"viewportProvisioningSupported\":true,\"deviceRestartRequiredForNewMode\":true,\"minWidth\":320,"
    "\"maxWidth\":3840,\"minHeight\":180,\"maxHeight\":2160,\"widthAlignment\":2,\"heightAlignment\":2,"
    "\"refreshRate\":60,\"maxRefreshRate\":60,\"displayModesApplied\":false,\"state\":";

}  // namespace

std::u16string exclusiveOwnedPackagePath(const HelperSystem& system, const VirtualDisplayStatus& status,
                                         bool allowNotReady) {
    if (!status.owned || (!allowNotReady && (!status.deviceReady || status.rebootRequired)) ||
        status.deviceCount != 1 || status.foreignDeviceCount != 0 || status.vendorPathConflict) {
        fail("no_exclusive_owned_virtual_display");
    }
    const std::u16string package = system.readMachineValue(kOwnerKey, u"PackagePath").value;
    if (!package.empty() && samePackagePath(system.readMachineValue(kVendorKey, u"VDDPATH").value, package)) {
        return package;
    }
    fail("shared_vendor_path_conflict");
}

std::vector<OpenHandle> pinTrustedPackageDirectory(const PackageSystem& package, std::u16string_view path) {
    const std::size_t root = rootLength(path);
    if (root == 0) fail("viewport_package_path_invalid");
    std::u16string working(path.substr(0, root));
    // A drive or server root is spelled with "\\"; the simulated machine's "/" stays.
    if (root > 1) std::replace(working.begin(), working.end(), u'/', u'\\');
    std::vector<OpenHandle> pins;
    std::size_t at = root;
    while (at < path.size()) {
        while (at < path.size() && isSeparator(path[at])) ++at;
        std::size_t end = at;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        if (end == at) break;
        const std::u16string_view component = path.substr(at, end - at);
        if (component == u"." || component == u"..") fail("viewport_package_path_invalid");
        if (!working.empty() && !isSeparator(working.back())) working.push_back(u'\\');
        working += component;
        OpenHandle pin = package.pinFolder(working);
        if (!pin) fail("viewport_package_path_untrusted");
        pins.push_back(std::move(pin));
        at = end;
    }
    if (pins.empty()) fail("viewport_package_path_invalid");
    requireAdministratorControlled(package, working);
    return pins;
}

std::string readTrustedViewportFile(const PackageSystem& package, std::u16string_view path, std::size_t maxBytes) {
    WholeFile file = package.readWholeFile(path, maxBytes);
    switch (file.outcome) {
        case WholeFile::Outcome::unavailable:
            fail("viewport_settings_unavailable");
        case WholeFile::Outcome::untrusted:
            fail("viewport_settings_untrusted");
        case WholeFile::Outcome::readFailed:
            fail("viewport_settings_read_failed");
        case WholeFile::Outcome::read:
            break;
    }
    const std::optional<host::SecurityFacts> facts = package.security(path);
    if (!facts || !host::securityMeets(*facts, host::AccessPolicy::AdministratorControlled)) {
        fail("viewport_settings_untrusted");
    }
    return std::move(file.bytes);
}

std::string readOriginalViewportSettings(const PackageSystem& package, std::u16string_view folder,
                                         const PackagePins& pins) {
    const std::u16string copy = joinPath(folder, kViewportOriginalName);
    const std::u16string source = package.attributes(copy).readable ? copy : joinPath(folder, kViewportSettingsName);
    if (fileSha256Hex(package, source) != pins[3]) fail("viewport_original_settings_modified");
    return readTrustedViewportFile(package, source, kViewportSettingsLimit);
}

void verifyInstalledDriver(const HelperSystem& system, const PackageSystem& package, std::u16string_view instanceId,
                           const PackagePins& pins) {
    const std::optional<InstalledInf> inf = system.installedInf(instanceId);
    if (!inf) fail("viewport_installed_driver_unavailable");
    const std::u16string& name = inf->infName;
    if (name.empty() || name == u"." || name == u".." || name.find_first_of(u"/\\:") != std::u16string::npos) {
        fail("viewport_installed_driver_untrusted");
    }
    const std::u16string infPath = joinPath(inf->infFolder, name);
    if (fileSha256Hex(package, infPath) != pins[0]) fail("viewport_installed_driver_mismatch");
    const std::optional<std::u16string> store = system.driverStoreFolder(infPath);
    if (!store) fail("viewport_installed_driver_unavailable");
    verifyDriverPackageFiles(package, *store, pins);
}

bool interactiveConsole(const HelperSystem& system) {
    return isInteractiveConsoleSession(system) && system.defaultInputDesktop();
}

CcdSnapshot queryDisplayConfigSnapshot(const HelperSystem& system, std::uint32_t flags) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        ConfigQuery query = system.queryConfig(flags | kQueryVirtualModeAware);
        if (query.status == 122) continue;
        if (query.status != 0) break;
        return {std::move(query.paths), std::move(query.modes)};
    }
    fail("viewport_ccd_query_failed");
}

ViewportSnapshot takeViewportSnapshot(const HelperSystem& system, const VirtualDisplayStatus& status,
                                      std::string settingsText, std::u16string_view targetName) {
    ViewportSnapshot snapshot;
    snapshot.ownedDeviceInstanceId = status.chosenInstanceId;
    snapshot.settingsText = std::move(settingsText);
    const std::vector<OwnedSource> sources = ownedVirtualSources(system, status.chosenInstanceId);
    const std::vector<AttachedDisplay> attached = listAttachedDisplays(system);
    bool targetFound = false;
    for (const AttachedDisplay& display : attached) {
        const OwnedSource* source = nullptr;
        for (const OwnedSource& candidate : sources) {
            if (candidate.deviceName == display.deviceName) source = &candidate;
        }
        if (!source) {
            snapshot.foreignDisplays.push_back(display);
            continue;
        }
        snapshot.ownedDisplays.push_back({source->connectorInstance, display});
        if (display.deviceName == targetName) {
            snapshot.targetConnector = source->connectorInstance;
            targetFound = true;
        }
    }
    if (!targetFound || snapshot.ownedDisplays.empty() || snapshot.ownedDisplays.size() > 2) {
        fail("monitor_not_available");
    }
    bool ownedPrimary = false;
    for (const OwnedDisplay& owned : snapshot.ownedDisplays) ownedPrimary = ownedPrimary || owned.display.primary;
    if (!ownedPrimary) return snapshot;

    CcdSnapshot active = queryDisplayConfigSnapshot(system, kQueryOnlyActivePaths);
    if (active.paths.size() > kSnapshotPathLimit || active.modes.size() > kSnapshotModeLimit) {
        fail("viewport_ccd_snapshot_limit");
    }
    for (std::uint32_t index = 0; index < active.paths.size(); ++index) {
        const host::DisplayConfigPath& path = active.paths[index];
        const std::uint32_t modeIndex = pathSourceModeIndex(path);
        if (modeIndex >= active.modes.size()) fail("viewport_ccd_source_invalid");
        const host::DisplayConfigMode& mode = active.modes[modeIndex];
        if (mode.infoType != host::kModeSource || mode.id != path.sourceInfo.id ||
            mode.adapterId.LowPart != path.sourceInfo.adapterId.LowPart ||
            mode.adapterId.HighPart != path.sourceInfo.adapterId.HighPart) {
            fail("viewport_ccd_source_invalid");
        }
        const std::optional<std::u16string> name = system.sourceName(path.sourceInfo.adapterId, path.sourceInfo.id);
        if (!name) fail("viewport_ccd_source_invalid");
        bool visible = false;
        for (const AttachedDisplay& display : attached) {
            if (display.deviceName == *name && display.left == mode.sourceMode.position.x &&
                display.top == mode.sourceMode.position.y && display.width == mode.sourceMode.width &&
                display.height == mode.sourceMode.height) {
                visible = true;
            }
        }
        if (!visible) fail("viewport_topology_changed");
        for (const OwnedSource& source : sources) {
            if (source.path.targetInfo.adapterId.LowPart == path.targetInfo.adapterId.LowPart &&
                source.path.targetInfo.adapterId.HighPart == path.targetInfo.adapterId.HighPart &&
                source.path.targetInfo.id == path.targetInfo.id) {
                snapshot.pathLinks.push_back({source.connectorInstance, index});
            }
        }
    }
    if (snapshot.pathLinks.size() != snapshot.ownedDisplays.size()) fail("viewport_ccd_owned_identity_invalid");
    snapshot.paths = std::move(active.paths);
    snapshot.modes = std::move(active.modes);
    return snapshot;
}

HelperRun runViewportStatus(const HelperSystem& system, const PackageSystem& package, const PackagePins& pins) {
    const VirtualDisplayStatus status = collectVirtualDisplayStatus(system);
    try {
        const std::u16string folder = exclusiveOwnedPackagePath(system, status, false);
        requireCondition(interactiveConsole(system), "interactive_console_required");
        const std::vector<OpenHandle> held = pinTrustedPackageDirectory(package, folder);
        verifyDriverPackageFiles(package, folder, pins);
        verifyInstalledDriver(system, package, status.chosenInstanceId, pins);
        const std::string original = readOriginalViewportSettings(package, folder, pins);
        const std::u16string settingsPath = joinPath(folder, kViewportSettingsName);
        parseViewportModesBlock(original, readTrustedViewportFile(package, settingsPath, kViewportSettingsLimit));
        requireCondition(!system.fileExists(joinPath(folder, kViewportJournalName)), "viewport_recovery_required");
        const std::vector<OwnedSource> sources = ownedVirtualSources(system, status.chosenInstanceId);
        requireCondition(!status.displays.empty(), "monitor_not_available");
        const ViewportSnapshot snapshot =
            takeViewportSnapshot(system, status, readTrustedViewportFile(package, settingsPath, kViewportSettingsLimit),
                                 status.displays.front().deviceName);
        if (!snapshot.paths.empty()) {
            const CcdSnapshot current = queryDisplayConfigSnapshot(system, host::kQueryAllPaths);
            const CcdSnapshot config = buildViewportCcdConfig(snapshot, snapshot.ownedDisplays, current, sources);
            requireCondition(system.setDisplayConfig(config.paths, config.modes, host::kConfigureValidate) == 0,
                             "viewport_ccd_validate_failed");
        }
        return {std::string(kStatusSupported) + virtualDisplayStatusJson(system, status) + "}\n", 0};
    } catch (const std::exception& failure) {
        return {std::string("{\"viewportProvisioningSupported\":false,\"displayModesApplied\":false,"
                            "\"recoveryRequired\":") +
                    (viewportRecoveryPending(system, status) ? "true" : "false") +
                    ",\"error\":" + errorCodeJson(failure.what()) + ",\"state\":" +
                    virtualDisplayStatusJson(system, status) + "}\n",
                1};
    }
}

}  // namespace display_helper
