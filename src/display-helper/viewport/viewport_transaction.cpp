#include "display-helper/viewport/viewport_transaction.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "display-helper/helper_output.h"
#include "foundation/crypto/crypto.h"
#include "foundation/text/text.h"

namespace display_helper {
namespace {

[[noreturn]] void fail(const char* code) { throw std::runtime_error(code); }

const OwnedDisplay* plannedFor(const std::vector<OwnedDisplay>& planned, std::uint32_t connector) {
    for (const OwnedDisplay& display : planned) {
        if (display.connectorInstance == connector) return &display;
    }
    return nullptr;
}

bool ownedName(const std::vector<OwnedSource>& sources, std::u16string_view name) {
    for (const OwnedSource& source : sources) {
        if (source.deviceName == name) return true;
    }
    return false;
}

std::vector<AttachedDisplay> foreignNow(const HelperSystem& system, const std::vector<OwnedSource>& sources) {
    std::vector<AttachedDisplay> foreign;
    for (const AttachedDisplay& display : listAttachedDisplays(system)) {
        if (!ownedName(sources, display.deviceName)) foreign.push_back(display);
    }
    return foreign;
}

void checkForeignDisplaysExact(const HelperSystem& system, const ViewportSnapshot& snapshot,
                               const std::vector<OwnedSource>& sources) {
    const std::vector<AttachedDisplay> current = foreignNow(system, sources);
    bool same = current.size() == snapshot.foreignDisplays.size();
    for (const AttachedDisplay& recorded : snapshot.foreignDisplays) {
        bool found = false;
        for (const AttachedDisplay& display : current) found = found || sameAttachedDisplay(display, recorded);
        same = same && found;
    }
    if (!same) fail("existing_display_changed");
}

// The configuration path may move the desktop origin: the foreign displays may all shift alike.
void checkForeignDisplaysShifted(const HelperSystem& system, const ViewportSnapshot& snapshot,
                                 const std::vector<OwnedSource>& sources) {
    const std::vector<AttachedDisplay> current = foreignNow(system, sources);
    if (current.size() != snapshot.foreignDisplays.size()) fail("viewport_external_identity_changed");
    bool first = true;
    std::int64_t dx = 0, dy = 0;
    for (const AttachedDisplay& recorded : snapshot.foreignDisplays) {
        const AttachedDisplay* now = nullptr;
        for (const AttachedDisplay& display : current) {
            if (display.deviceName == recorded.deviceName) now = &display;
        }
        if (!now || now->width != recorded.width || now->height != recorded.height ||
            now->refreshRate != recorded.refreshRate) {
            fail("existing_display_changed");
        }
        const std::int64_t x = std::int64_t{now->left} - recorded.left, y = std::int64_t{now->top} - recorded.top;
        if (first) {
            dx = x;
            dy = y;
            first = false;
        } else if (x != dx || y != dy) {
            fail("existing_display_changed");
        }
    }
}

std::u16string verifyAppliedViewport(ViewportRun& run, const ViewportSnapshot& snapshot,
                                     const std::vector<OwnedDisplay>& planned) {
    recheckViewportOwner(run, snapshot);
    const std::vector<OwnedSource> sources = ownedVirtualSources(run.system, snapshot.ownedDeviceInstanceId);
    checkForeignDisplaysExact(run.system, snapshot, sources);
    const std::vector<AttachedDisplay> current = listAttachedDisplays(run.system);
    std::u16string target;
    std::size_t matched = 0;
    for (const OwnedSource& source : sources) {
        const AttachedDisplay* shown = nullptr;
        for (const AttachedDisplay& display : current) {
            if (display.deviceName == source.deviceName) shown = &display;
        }
        const OwnedDisplay* wanted = plannedFor(planned, source.connectorInstance);
        if (!wanted) {
            if (shown) fail("viewport_active_count_changed");
            continue;
        }
        AttachedDisplay expected = wanted->display;
        expected.deviceName = source.deviceName;
        if (!shown || !sameAttachedDisplay(*shown, expected)) fail("viewport_mode_not_applied");
        ++matched;
        if (source.connectorInstance == snapshot.targetConnector) target = source.deviceName;
    }
    if (matched != planned.size() || target.empty()) fail("viewport_active_count_changed");
    return target;
}

std::u16string applyViewportModeCcd(ViewportRun& run, const ViewportSnapshot& snapshot,
                                    const std::vector<OwnedDisplay>& planned) {
    recheckViewportOwner(run, snapshot);
    const std::vector<OwnedSource> sources = ownedVirtualSources(run.system, snapshot.ownedDeviceInstanceId);
    checkForeignDisplaysShifted(run.system, snapshot, sources);
    const CcdSnapshot current = queryDisplayConfigSnapshot(run.system, host::kQueryAllPaths);
    const CcdSnapshot config = buildViewportCcdConfig(snapshot, planned, current, sources);
    requireCondition(run.system.setDisplayConfig(config.paths, config.modes, host::kConfigureValidate) == 0,
                     "viewport_ccd_validate_failed");
    recheckViewportOwner(run, snapshot);
    checkForeignDisplaysShifted(run.system, snapshot, sources);
    verifyInstalledDriver(run.system, run.package, snapshot.ownedDeviceInstanceId, run.pins);
    // SDC_APPLY | SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_SAVE_TO_DATABASE | SDC_VIRTUAL_MODE_AWARE
    requireCondition(run.system.setDisplayConfig(config.paths, config.modes, 0x82A0) == 0, "viewport_ccd_apply_failed");
    return verifyAppliedViewport(run, snapshot, planned);
}

const char* boolText(bool value) { return value ? "true" : "false"; }

std::string viewportResult(ViewportRun& run, bool applied, bool deviceRestarted, const RequestedMode& mode,
                           std::u16string_view target, std::string_view error, bool attempted, bool succeeded,
                           bool recovered) {
    const VirtualDisplayStatus fresh = collectVirtualDisplayStatus(run.system);
    std::string monitor = "null";
    for (std::size_t i = 0; i < fresh.displays.size(); ++i) {
        if (!target.empty() && fresh.displays[i].deviceName == target) {
            monitor = asciiJsonString(displayIdentifier(run.system, fresh, fresh.displays[i], i));
        }
    }
    std::string out = "{\"viewportApplied\":";
    out += boolText(applied);
    out += ",\"deviceRestarted\":";
    out += boolText(deviceRestarted);
    out += ",\"targetDisplayDeviceName\":" + asciiJsonString(applied ? target : std::u16string_view());
    out += ",\"targetMonitorId\":" + (applied ? monitor : std::string("null"));
    out += ",\"width\":" + std::to_string(mode.width) + ",\"height\":" + std::to_string(mode.height) +
           ",\"refreshRate\":" + std::to_string(mode.refreshRate);
    out += ",\"configurationPending\":";
    out += boolText(!(applied || succeeded));
    out += ",\"rebootRequired\":";
    out += boolText(fresh.rebootRequired || run.rebootRequiredObserved);
    // A reason code prints as itself; any other failure text still leaves a valid object.
    out += ",\"error\":" + errorCodeJson(error);
    out += ",\"rollbackAttempted\":";
    out += boolText(attempted);
    out += ",\"rollbackSucceeded\":";
    out += boolText(succeeded);
    out += ",\"recovered\":";
    out += boolText(recovered);
    out += ",\"recoveryRequired\":";
    out += boolText(viewportRecoveryPending(run.system, fresh));
    out += ",\"state\":" + virtualDisplayStatusJson(run.system, fresh) + "}\n";
    return out;
}

bool offersMode(const HelperSystem& system, std::u16string_view name, const ViewportMode& mode) {
    for (const SupportedMode& offered : supportedDisplayModes(system, name)) {
        if (offered.width == mode.width && offered.height == mode.height && offered.refreshRate == mode.refreshRate) {
            return true;
        }
    }
    return false;
}

constexpr std::u16string_view kTemporaryPrefix = u"zorvane-viewport-write-";
constexpr std::u16string_view kTemporarySuffix = u".tmp";

std::u16string_view folderOf(std::u16string_view path) {
    const std::size_t cut = path.find_last_of(u"\\/");
    return cut == std::u16string_view::npos ? std::u16string_view() : path.substr(0, cut);
}

// A new name in the target's folder for a text on its way to the target.
std::u16string temporarySibling(const PackageSystem& package, std::u16string_view target) {
    std::uint8_t random[8] = {};
    static const host::CryptoAccess crypto = host::platformCryptoAccess();
    if (crypto.genRandom(random) != 0) fail("viewport_random_failed");
    std::uint64_t number = 0;
    std::memcpy(&number, random, sizeof number);
    return joinPath(folderOf(target), std::u16string(kTemporaryPrefix) + decimalText(package.processId()) + u"-" +
                                          decimalText(number) + std::u16string(kTemporarySuffix));
}

// 1 to maxDigits decimal digits.
bool isDecimal(std::u16string_view text, std::size_t maxDigits) {
    return !text.empty() && text.size() <= maxDigits &&
           std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

}  // namespace

bool isViewportTemporaryName(std::u16string_view name) {
    if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
    const std::u16string_view numbers =
        name.substr(kTemporaryPrefix.size(), name.size() - kTemporaryPrefix.size() - kTemporarySuffix.size());
    const std::size_t dash = numbers.find(u'-');
    return dash != std::u16string_view::npos && isDecimal(numbers.substr(0, dash), 10) &&
           isDecimal(numbers.substr(dash + 1), 20);
}

void removeViewportLeftovers(const PackageSystem& package, std::u16string_view folder) {
    const std::optional<std::vector<std::u16string>> names = package.folderNames(folder);
    if (!names) return;
    // None is ever needed: the copy and the journal count only once moved into place, and the
    // settings text a replace left behind is one that the journal's restore writes again.
    for (const std::u16string& name : *names) {
        if (isViewportTemporaryName(name)) package.deleteFile(joinPath(folder, name));
    }
}

void writeViewportFileOnce(const PackageSystem& package, std::u16string_view target, std::string_view bytes) {
    const std::u16string temporary = temporarySibling(package, target);
    package.writePrivateFile(temporary, bytes, false);
    if (!package.moveFile(temporary, target)) {
        package.deleteFile(temporary);
        fail("viewport_private_file_create_failed");
    }
}

void replaceViewportSettingsFile(const PackageSystem& package, std::u16string_view target, std::string_view text) {
    const std::u16string temporary = temporarySibling(package, target);
    package.writePrivateFile(temporary, text, true);
    const PackageSystem::Presence presence = package.presence(target);
    if (presence != PackageSystem::Presence::present) {
        if (presence == PackageSystem::Presence::unknown || !package.moveFile(temporary, target)) {
            package.deleteFile(temporary);
            fail("viewport_settings_replace_failed");
        }
        return;
    }
    if (package.replaceFile(target, temporary)) return;
    if (package.presence(target) == PackageSystem::Presence::missing) {
        if (!package.moveFile(temporary, target)) fail("viewport_settings_recovery_required");
        fail("viewport_settings_replace_failed");
    }
    package.deleteFile(temporary);
    fail("viewport_settings_replace_failed");
}

void recheckViewportOwner(ViewportRun& run, const ViewportSnapshot& snapshot) {
    requireCondition(interactiveConsole(run.system), "interactive_console_required");
    const VirtualDisplayStatus status = collectVirtualDisplayStatus(run.system);
    if (!status.owned || status.deviceCount != 1 || status.foreignDeviceCount != 0 || status.vendorPathConflict ||
        !host::equalsIgnoringAsciiCase(status.chosenInstanceId, snapshot.ownedDeviceInstanceId)) {
        fail("owned_source_identity_changed");
    }
    if (status.rebootRequired) {
        run.rebootRequiredObserved = true;
        fail("reboot_required");
    }
}

void restartOwnedDevice(ViewportRun& run, const ViewportSnapshot& snapshot) {
    recheckViewportOwner(run, snapshot);
    verifyInstalledDriver(run.system, run.package, snapshot.ownedDeviceInstanceId, run.pins);
    switch (run.system.restartDevice(snapshot.ownedDeviceInstanceId)) {
        case DeviceRestart::failed:
            fail("owned_device_restart_failed");
        case DeviceRestart::statusUnavailable:
            fail("owned_device_restart_status_unavailable");
        case DeviceRestart::needsReboot:
            run.rebootRequiredObserved = true;
            fail("reboot_required");
        case DeviceRestart::restarted:
            break;
    }
    if (run.rebootRequiredObserved) fail("reboot_required");
}

std::vector<OwnedSource> waitForOwnedSources(ViewportRun& run, const ViewportSnapshot& snapshot,
                                             const std::optional<ViewportMode>& mode, std::uint32_t targetConnector) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (bool firstPass = true;; firstPass = false) {
        if (!firstPass) {
            if (std::chrono::steady_clock::now() >= deadline) fail("viewport_mode_registration_timeout");
            run.system.sleep(run.pollMilliseconds);
        }
        const std::optional<std::uint32_t> session = run.system.processSessionId();
        if (!session || *session == 0 || *session != run.system.activeConsoleSessionId() ||
            run.system.remoteSession() || !run.system.defaultInputDesktop()) {
            fail("interactive_console_required");
        }
        const VirtualDisplayStatus status = collectVirtualDisplayStatus(run.system);
        if (status.rebootRequired) fail("reboot_required");
        if (!status.owned || !status.deviceReady || status.deviceCount != 1 || status.foreignDeviceCount != 0 ||
            status.vendorPathConflict ||
            !host::equalsIgnoringAsciiCase(status.chosenInstanceId, snapshot.ownedDeviceInstanceId)) {
            continue;
        }
        try {
            std::vector<OwnedSource> sources = ownedVirtualSources(run.system, snapshot.ownedDeviceInstanceId);
            const OwnedSource* target = nullptr;
            for (const OwnedSource& source : sources) {
                if (source.connectorInstance == targetConnector) target = &source;
            }
            if (!target || (mode && !offersMode(run.system, target->deviceName, *mode))) continue;
            verifyInstalledDriver(run.system, run.package, snapshot.ownedDeviceInstanceId, run.pins);
            return sources;
        } catch (const std::exception&) {
            // The restarted device comes back in steps: the next pass looks again.
        }
    }
}

std::u16string applyViewportMode(ViewportRun& run, const ViewportSnapshot& snapshot,
                                 const std::vector<OwnedDisplay>& planned) {
    if (!snapshot.paths.empty()) return applyViewportModeCcd(run, snapshot, planned);
    recheckViewportOwner(run, snapshot);
    const std::vector<OwnedSource> sources = ownedVirtualSources(run.system, snapshot.ownedDeviceInstanceId);
    checkForeignDisplaysExact(run.system, snapshot, sources);
    std::vector<ModeRequest> requests;
    for (const OwnedSource& source : sources) {
        ModeRequest request;
        const OwnedDisplay* wanted = plannedFor(planned, source.connectorInstance);
        if (wanted) {
            const AttachedDisplay& display = wanted->display;
            request.fields = kFieldPosition | kFieldBitsPerPixel | kFieldWidth | kFieldHeight | kFieldFrequency;
            request.settings = {display.left, display.top, display.width, display.height, 32, display.refreshRate};
            if (!offersMode(run.system, source.deviceName, {display.width, display.height, display.refreshRate})) {
                fail("viewport_required_mode_unavailable");
            }
        } else {
            request.fields = kFieldPosition | kFieldWidth | kFieldHeight;
        }
        if (run.system.changeDisplaySettings(source.deviceName, request, kChangeTest) != kChangeSuccessful) {
            fail("viewport_mode_test_failed");
        }
        requests.push_back(request);
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
        recheckViewportOwner(run, snapshot);
        const OwnedDisplay* wanted = plannedFor(planned, sources[i].connectorInstance);
        const std::uint32_t flags =
            kChangeUpdateRegistry | kChangeNoReset | (wanted && wanted->display.primary ? kChangeSetPrimary : 0);
        if (run.system.changeDisplaySettings(sources[i].deviceName, requests[i], flags) != kChangeSuccessful) {
            fail("viewport_mode_apply_failed");
        }
    }
    if (run.system.applyRegisteredSettings() != kChangeSuccessful) fail("viewport_mode_apply_failed");
    return verifyAppliedViewport(run, snapshot, planned);
}

bool restoreViewportSnapshot(ViewportRun& run, std::u16string_view folder, const ViewportSnapshot& snapshot,
                             bool& deviceRestarted) {
    try {
        const std::u16string settings = joinPath(folder, kViewportSettingsName);
        bool restart = true;
        if (run.package.presence(settings) == PackageSystem::Presence::present &&
            readTrustedViewportFile(run.package, settings, kViewportSettingsLimit) == snapshot.settingsText) {
            restart = !collectVirtualDisplayStatus(run.system).deviceReady;
        }
        replaceViewportSettingsFile(run.package, settings, snapshot.settingsText);
        recheckViewportOwner(run, snapshot);
        if (restart) {
            restartOwnedDevice(run, snapshot);
            deviceRestarted = true;
            waitForOwnedSources(run, snapshot, std::nullopt, snapshot.targetConnector);
        }
        applyViewportMode(run, snapshot, snapshot.ownedDisplays);
        return run.package.deleteFile(joinPath(folder, kViewportJournalName));
    } catch (const std::exception&) {
        return false;
    }
}

HelperRun runViewport(ViewportRun& run, std::u16string_view name, const RequestedMode& mode, bool recover) {
    const HelperSystem& system = run.system;
    const PackageSystem& package = run.package;
    requireCondition(system.isAdministrator(), "administrator_required");
    const ViewportMode requested{mode.width, mode.height, mode.refreshRate};
    if (!recover) validateViewportRequest(requested);
    const VirtualDisplayStatus status = collectVirtualDisplayStatus(system);
    const std::u16string folder = exclusiveOwnedPackagePath(system, status, recover);
    requireCondition(interactiveConsole(system), "interactive_console_required");
    const std::vector<OpenHandle> pins = pinTrustedPackageDirectory(package, folder);
    verifyDriverPackageFiles(package, folder, run.pins);
    verifyInstalledDriver(system, package, status.chosenInstanceId, run.pins);
    const ViewportLock lock = system.takeViewportMutex();
    if (lock.outcome == ViewportLock::Outcome::aclFailed) fail("viewport_acl_failed");
    // Another user's object under the name would answer "viewport_busy" for good.
    if (lock.outcome == ViewportLock::Outcome::untrusted) fail("viewport_mutex_untrusted");
    if (lock.outcome != ViewportLock::Outcome::taken) fail("viewport_busy");
    removeViewportLeftovers(package, folder);
    const std::string original = readOriginalViewportSettings(package, folder, run.pins);
    const std::u16string journal = joinPath(folder, kViewportJournalName);
    bool deviceRestarted = false;

    if (recover) {
        requireCondition(package.presence(journal) == PackageSystem::Presence::present, "viewport_no_recovery_pending");
        const ViewportSnapshot snapshot = parseViewportJournal(readTrustedViewportFile(package, journal, kViewportJournalLimit));
        requireCondition(host::equalsIgnoringAsciiCase(snapshot.ownedDeviceInstanceId, status.chosenInstanceId),
                         "owned_source_identity_changed");
        parseViewportModesBlock(original, snapshot.settingsText);
        const bool ok = restoreViewportSnapshot(run, folder, snapshot, deviceRestarted);
        const std::string error = run.rebootRequiredObserved ? "reboot_required" : ok ? "" : "viewport_rollback_incomplete";
        return {viewportResult(run, false, deviceRestarted, mode, u"", error, true, ok, ok), ok ? 0 : 1};
    }

    requireCondition(package.presence(journal) == PackageSystem::Presence::missing, "viewport_recovery_required");
    const std::u16string settingsPath = joinPath(folder, kViewportSettingsName);
    const std::string settings = readTrustedViewportFile(package, settingsPath, kViewportSettingsLimit);
    std::vector<ViewportMode> modes = parseViewportModesBlock(original, settings);
    const ViewportSnapshot snapshot = takeViewportSnapshot(system, status, settings, name);
    const std::vector<OwnedDisplay> planned = planViewportLayout(snapshot, mode.width, mode.height);
    const bool settingsChangeNeeded = !offersMode(system, name, requested);
    std::string newSettings = settings;
    if (settingsChangeNeeded) {
        std::vector<AttachedDisplay> inUse;
        for (const OwnedDisplay& owned : snapshot.ownedDisplays) inUse.push_back(owned.display);
        addRequestedViewportMode(modes, requested, inUse);
        newSettings = buildViewportSettings(original, modes);
    }
    const std::u16string copy = joinPath(folder, kViewportOriginalName);
    if (package.presence(copy) != PackageSystem::Presence::present) writeViewportFileOnce(package, copy, original);
    writeViewportFileOnce(package, journal, viewportJournalText(snapshot));

    try {
        if (settingsChangeNeeded) {
            replaceViewportSettingsFile(package, settingsPath, newSettings);
            restartOwnedDevice(run, snapshot);
            deviceRestarted = true;
            waitForOwnedSources(run, snapshot, requested, snapshot.targetConnector);
        }
        const std::u16string target = applyViewportMode(run, snapshot, planned);
        requireCondition(package.deleteFile(journal), "viewport_journal_cleanup_failed");
        return {viewportResult(run, true, deviceRestarted, mode, target, "", false, false, false), 0};
    } catch (const std::exception& failure) {
        const std::string message = failure.what();
        const bool ok = restoreViewportSnapshot(run, folder, snapshot, deviceRestarted);
        const std::string error = run.rebootRequiredObserved ? "reboot_required" : ok ? message : "viewport_rollback_incomplete";
        return {viewportResult(run, false, deviceRestarted, mode, u"", error, true, ok, false), 1};
    }
}

}  // namespace display_helper
