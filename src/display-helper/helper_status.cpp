#include "display-helper/helper_status.h"

#include <algorithm>
#include <stdexcept>

#include "display-helper/helper_output.h"
#include "foundation/text/text.h"

namespace display_helper {
namespace {

constexpr std::uint32_t kNodeStarted = 0x8;
constexpr std::uint32_t kNodeNeedRestart = 0x100;
constexpr std::uint32_t kNodeHasProblem = 0x400;
constexpr std::uint32_t kProblemNeedRestart = 14;
constexpr std::int32_t kInsufficientBuffer = 122;
constexpr int kQueryAttempts = 3;

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

std::u16string normalizePackagePath(std::u16string_view path) {
    std::u16string text(path);
    std::replace(text.begin(), text.end(), u'/', u'\\');
    std::size_t rootLength = 0;
    if (text.size() >= 2 && text[1] == u':') {
        rootLength = text.size() >= 3 && text[2] == u'\\' ? 3 : 2;
    } else if (text.rfind(u"\\\\", 0) == 0) {
        rootLength = 2;
    } else if (!text.empty() && text[0] == u'\\') {
        rootLength = 1;
    }
    const std::u16string root = text.substr(0, rootLength);
    std::vector<std::u16string> parts;
    bool endsInDropped = false;
    std::size_t at = rootLength;
    while (at <= text.size()) {
        std::size_t next = text.find(u'\\', at);
        if (next == std::u16string::npos) next = text.size();
        const std::u16string part = text.substr(at, next - at);
        at = next + 1;
        if (part.empty()) continue;
        if (part == u".") {
            endsInDropped = true;
        } else if (part == u"..") {
            if (!parts.empty() && parts.back() != u"..") {
                parts.pop_back();
            } else if (root.empty()) {
                parts.push_back(part);
            }
            endsInDropped = true;
        } else {
            parts.push_back(part);
            endsInDropped = false;
        }
    }
    std::u16string out = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out.push_back(u'\\');
        out += parts[i];
    }
    const bool trailing = !text.empty() && isSeparator(text.back());
    if ((endsInDropped || trailing) && !parts.empty()) out.push_back(u'\\');
    while (out.size() > 3 && isSeparator(out.back())) out.pop_back();
    return out;
}

bool isDisplaySourceName(std::u16string_view name) {
    return name.size() > 10 && name.substr(0, 11) == u"\\\\.\\DISPLAY";
}

void appendMember(std::string& out, std::string_view name, std::string_view value) {
    if (out.back() != '{' && out.back() != '[') out.push_back(',');
    out.push_back('"');
    out += name;
    out += "\":";
    out += value;
}
std::string boolText(bool value) { return value ? "true" : "false"; }
std::string raw(std::string_view word) { return "\"" + std::string(word) + "\""; }

template <typename Query>
PathQuery boundedQuery(const Query& query, bool virtualModeAware) {
    PathQuery result;
    for (int attempt = 0; attempt < kQueryAttempts; ++attempt) {
        result = query(virtualModeAware);
        if (result.status != kInsufficientBuffer) return result;
    }
    result.paths.clear();
    return result;
}

}  // namespace

bool samePackagePath(std::u16string_view a, std::u16string_view b) {
    if (a.empty() || b.empty()) return false;
    return host::equalsIgnoringAsciiCase(normalizePackagePath(a), normalizePackagePath(b));
}

VendorPathState vendorPathState(const MachineValue& deviceInstance, const MachineValue& vddPath,
                                const MachineValue& packagePath) {
    if (vddPath.status == 2 || vddPath.status == 3) return {"unset", false};
    if (vddPath.status != 0) return {"unavailable", false};
    if (vddPath.value.empty()) return {"unset", false};
    if (deviceInstance.status == 2 || deviceInstance.status == 3) return {"unowned", true};
    if (deviceInstance.status != 0) return {"ownership_unknown", false};
    if (deviceInstance.value.empty()) return {"unowned", true};
    if (packagePath.status == 0 && !packagePath.value.empty()) {
        if (samePackagePath(vddPath.value, packagePath.value)) return {"owned", false};
        return {"different", true};
    }
    return {"ownership_unknown", false};
}

bool hasDriverHardwareId(const DeviceNode& device) {
    if (!device.hardwareIds) return false;
    for (const std::u16string& id : *device.hardwareIds) {
        if (id.empty()) break;
        if (host::equalsIgnoringAsciiCase(id, u"Root\\QrvVDD") || host::equalsIgnoringAsciiCase(id, u"QrvVDD")) {
            return true;
        }
    }
    return false;
}

std::vector<AttachedDisplay> listAttachedDisplays(const HelperSystem& system) {
    std::vector<AttachedDisplay> displays;
    for (std::uint32_t index = 0;; ++index) {
        const std::optional<DisplayDevice> device = system.displayDevice(index);
        if (!device) break;
        if ((device->stateFlags & kAttachedToDesktop) == 0 || (device->stateFlags & kMirroringDriver) != 0) continue;
        if (!device->current) continue;
        displays.push_back({device->name, device->current->left, device->current->top, device->current->width,
                            device->current->height, (device->stateFlags & kPrimaryDevice) != 0,
                            device->current->refreshRate});
    }
    return displays;
}

std::vector<std::u16string> ownedAdapterSources(const HelperSystem& system, std::u16string_view instanceId,
                                                std::int32_t& status) {
    const PathQuery query = boundedQuery(system.queryAllPaths, false);
    status = query.status;
    std::vector<std::u16string> sources;
    if (status != 0) return sources;
    for (const DisplayPath& path : query.paths) {
        if (!path.targetAvailable || !path.adapterInstanceId || !path.sourceName) continue;
        if (!host::equalsIgnoringAsciiCase(*path.adapterInstanceId, instanceId)) continue;
        if (!isDisplaySourceName(*path.sourceName)) continue;
        if (std::find(sources.begin(), sources.end(), *path.sourceName) == sources.end()) {
            sources.push_back(*path.sourceName);
        }
    }
    std::sort(sources.begin(), sources.end());
    return sources;
}

std::vector<OwnedSource> ownedVirtualSources(const HelperSystem& system, std::u16string_view instanceId) {
    const PathQuery query = boundedQuery(system.queryAllPaths, true);
    if (query.status != 0) throw std::runtime_error("viewport_sources_unavailable");
    std::vector<OwnedSource> sources;
    for (const DisplayPath& path : query.paths) {
        if (!path.targetAvailable || !path.adapterInstanceId) continue;
        if (!host::equalsIgnoringAsciiCase(*path.adapterInstanceId, instanceId)) continue;
        if (!path.sourceName || !path.connectorInstance || !isDisplaySourceName(*path.sourceName)) {
            throw std::runtime_error("viewport_connector_identity_unavailable");
        }
        bool listed = false;
        for (const OwnedSource& source : sources) {
            const bool sameName = source.deviceName == *path.sourceName;
            const bool sameConnector = source.connectorInstance == *path.connectorInstance;
            if (sameName && sameConnector) {
                listed = true;
            } else if (sameName || sameConnector) {
                throw std::runtime_error("viewport_connector_identity_ambiguous");
            }
        }
        if (!listed) sources.push_back({*path.sourceName, *path.connectorInstance, path.record});
    }
    if (sources.size() != 2) throw std::runtime_error("owned_virtual_sources_unavailable");
    std::sort(sources.begin(), sources.end(),
              [](const OwnedSource& a, const OwnedSource& b) { return a.connectorInstance < b.connectorInstance; });
    return sources;
}

std::vector<SupportedMode> supportedDisplayModes(const HelperSystem& system, std::u16string_view name) {
    std::vector<SupportedMode> modes;
    for (std::uint32_t index = 0; index < 4096 && modes.size() < 64; ++index) {
        const std::optional<DisplaySettings> mode = system.displayMode(name, index);
        if (!mode) break;
        if (mode->bitsPerPixel != 32 || mode->width % 2 != 0 || mode->width < 320 || mode->width > 3840 ||
            mode->height % 2 != 0 || mode->height < 180 || mode->height > 2160 || mode->refreshRate < 1 ||
            mode->refreshRate > 240) {
            continue;
        }
        const SupportedMode entry{mode->width, mode->height, mode->refreshRate};
        if (std::find(modes.begin(), modes.end(), entry) == modes.end()) modes.push_back(entry);
    }
    return modes;
}

VirtualDisplayStatus collectVirtualDisplayStatus(const HelperSystem& system) {
    VirtualDisplayStatus status;
    const MachineValue marker = system.readMachineValue(kOwnerKey, u"DeviceInstance");
    const MachineValue packagePath = system.readMachineValue(kOwnerKey, u"PackagePath");
    const MachineValue vddPath = system.readMachineValue(kVendorKey, u"VDDPATH");
    status.ownerMarkerPresent = marker.status == 0 && !marker.value.empty();
    status.vendorPathPresent = vddPath.status == 0 && !vddPath.value.empty();
    status.ownerRegistryError = marker.status;
    status.vendorRegistryError = vddPath.status;
    status.vendorPathMatchesOwner = samePackagePath(vddPath.value, packagePath.value);
    const VendorPathState vendor = vendorPathState(marker, vddPath, packagePath);
    status.vendorPathState = vendor.state;
    status.vendorPathConflict = vendor.conflict;

    const DeviceList list = system.displayClassDevices();
    bool chosen = false;
    if (list.createError != 0) {
        status.deviceEnumerationError = static_cast<std::int32_t>(list.createError);
    } else {
        for (const DeviceNode& device : list.devices) {
            AdapterEntry entry;
            entry.matchingHardware = hasDriverHardwareId(device);
            if (!device.instanceId) throw std::runtime_error("device_identity_unavailable");
            const std::u16string& instanceId = *device.instanceId;
            entry.owned = entry.matchingHardware && status.ownerMarkerPresent &&
                          host::equalsIgnoringAsciiCase(instanceId, marker.value);
            entry.statusQueryResult = device.statusQueryResult;
            entry.statusAvailable = device.statusQueryResult == 0;
            entry.statusFlags = entry.statusAvailable ? device.statusFlags : 0;
            entry.problemCode = (entry.statusFlags & kNodeHasProblem) != 0 ? device.problemNumber : 0;
            entry.started = entry.statusAvailable && (entry.statusFlags & kNodeStarted) != 0 && entry.problemCode == 0;
            entry.restartRequired = entry.statusAvailable && ((entry.statusFlags & kNodeNeedRestart) != 0 ||
                                                              entry.problemCode == kProblemNeedRestart);
            entry.friendlyName = device.friendlyName.substr(0, 511);
            if (entry.matchingHardware) {
                status.installed = true;
                ++status.deviceCount;
                if (!entry.owned) ++status.foreignDeviceCount;
                if (!chosen || entry.owned) {
                    chosen = true;
                    status.owned = entry.owned;
                    status.chosenInstanceId = instanceId;
                    status.deviceReady = entry.started;
                    if (entry.owned) {
                        status.rebootRequired = entry.restartRequired;
                        status.rebootStatusAvailable = entry.statusAvailable;
                    }
                }
            } else {
                ++status.otherAdapterCount;
            }
            if (status.adapters.size() >= kListedAdapterLimit) {
                status.truncated = true;
            } else {
                status.adapters.push_back(std::move(entry));
            }
        }
        if (list.stopError != 259) status.deviceEnumerationError = static_cast<std::int32_t>(list.stopError);
    }
    status.ownerMarkerMissingDevice = status.ownerMarkerPresent && !status.owned;
    if (chosen) {
        const std::vector<std::u16string> sources =
            ownedAdapterSources(system, status.chosenInstanceId, status.enumerationError);
        status.availableSourceCount = sources.size();
        for (const AttachedDisplay& display : listAttachedDisplays(system)) {
            if (std::find(sources.begin(), sources.end(), display.deviceName) != sources.end()) {
                status.displays.push_back(display);
            }
        }
        std::sort(status.displays.begin(), status.displays.end(), [](const AttachedDisplay& a, const AttachedDisplay& b) {
            if (a.left != b.left) return a.left < b.left;
            if (a.top != b.top) return a.top < b.top;
            return a.deviceName < b.deviceName;
        });
    }
    return status;
}

bool isInteractiveConsoleSession(const HelperSystem& system) {
    const std::optional<std::uint32_t> session = system.processSessionId();
    return session && *session != 0 && *session == system.activeConsoleSessionId() && !system.remoteSession();
}

bool viewportRecoveryPending(const HelperSystem& system, const VirtualDisplayStatus& status) {
    try {
        if (!status.owned || status.foreignDeviceCount != 0 || status.vendorPathConflict) return false;
        std::u16string path = system.readMachineValue(kOwnerKey, u"PackagePath").value;
        if (path.empty()) return false;
        if (!isSeparator(path.back())) path.push_back(u'\\');
        return system.fileExists(path + kViewportJournalName);
    } catch (const std::exception&) {
        return false;
    }
}

std::string statusReason(const HelperSystem& system, const VirtualDisplayStatus& status, bool interactiveConsole) {
    if (status.deviceEnumerationError != 0) return "device_enumeration_failed";
    if (status.ownerRegistryError != 0 && status.ownerRegistryError != 2 && status.ownerRegistryError != 3) {
        return "ownership_registry_unavailable";
    }
    if (status.ownerMarkerMissingDevice) return "owned_virtual_display_device_missing";
    if (!status.installed) return "virtual_display_not_installed";
    if (!status.owned) return "virtual_display_not_owned";
    if (status.foreignDeviceCount != 0) return "existing_virtual_display_requires_review";
    if (status.vendorPathConflict) return "shared_vendor_path_conflict";
    if (status.rebootRequired) return "reboot_required";
    if (viewportRecoveryPending(system, status)) return "viewport_recovery_required";
    if (!status.deviceReady) return "virtual_display_device_not_ready";
    if (status.enumerationError != 0) return "display_topology_unavailable";
    if (status.displays.empty()) {
        return interactiveConsole ? "virtual_display_not_active_in_session" : "interactive_console_required";
    }
    if (status.displays.size() <= 2) return "";
    return "virtual_display_count_not_supported";
}

std::u16string displayIdentifier(const HelperSystem& system, const VirtualDisplayStatus& status,
                                 const AttachedDisplay& display, std::size_t position) {
    try {
        const std::vector<OwnedSource> sources = ownedVirtualSources(system, status.chosenInstanceId);
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (sources[i].deviceName == display.deviceName) return decimalText(i);
        }
    } catch (const std::exception&) {
        // The position stands in when the owned sources cannot be told apart.
    }
    return decimalText(position);
}

std::string virtualDisplayStatusJson(const HelperSystem& system, const VirtualDisplayStatus& status) {
    const bool interactive = isInteractiveConsoleSession(system);
    const std::string reason = statusReason(system, status, interactive);
    const bool recovery = viewportRecoveryPending(system, status);
    const std::optional<std::uint32_t> session = system.processSessionId();
    std::string out = "{";
    appendMember(out, "helperVersion", "\"0.1.6\"");
    appendMember(out, "sessionId", std::to_string(session.value_or(0)));
    appendMember(out, "remoteSession", boolText(system.remoteSession()));
    appendMember(out, "installed", boolText(status.installed));
    appendMember(out, "deviceReady", boolText(status.deviceReady));
    appendMember(out, "owned", boolText(status.owned));
    appendMember(out, "deviceCount", std::to_string(status.deviceCount));
    appendMember(out, "foreignDeviceCount", std::to_string(status.foreignDeviceCount));
    appendMember(out, "enumerationError", std::to_string(status.enumerationError));
    appendMember(out, "activeDisplay", boolText(!status.displays.empty()));
    const AttachedDisplay first = status.displays.empty() ? AttachedDisplay{} : status.displays.front();
    appendMember(out, "displayDeviceName", asciiJsonString(first.deviceName));
    appendMember(out, "left", std::to_string(first.left));
    appendMember(out, "top", std::to_string(first.top));
    appendMember(out, "width", std::to_string(static_cast<std::int32_t>(first.width)));
    appendMember(out, "height", std::to_string(static_cast<std::int32_t>(first.height)));
    appendMember(out, "displayCount", std::to_string(status.displays.size()));
    appendMember(out, "displays", "[");
    for (std::size_t i = 0; i < status.displays.size(); ++i) {
        const AttachedDisplay& display = status.displays[i];
        if (i != 0) out.push_back(',');
        out.push_back('{');
        appendMember(out, "id", asciiJsonString(displayIdentifier(system, status, display, i)));
        appendMember(out, "displayDeviceName", asciiJsonString(display.deviceName));
        appendMember(out, "left", std::to_string(display.left));
        appendMember(out, "top", std::to_string(display.top));
        appendMember(out, "width", std::to_string(static_cast<std::int32_t>(display.width)));
        appendMember(out, "height", std::to_string(static_cast<std::int32_t>(display.height)));
        appendMember(out, "refreshRate", std::to_string(display.refreshRate));
        appendMember(out, "primary", boolText(display.primary));
        appendMember(out, "virtual", "true");
        appendMember(out, "modes", "[");
        bool firstMode = true;
        for (const SupportedMode& mode : supportedDisplayModes(system, display.deviceName)) {
            if (!firstMode) out.push_back(',');
            firstMode = false;
            out += "{\"width\":" + std::to_string(mode.width) + ",\"height\":" + std::to_string(mode.height) +
                   ",\"refreshRate\":" + std::to_string(mode.refreshRate) + "}";
        }
        out += "]}";
    }
    out += "]";
    appendMember(out, "configurationPending", boolText(status.owned && !reason.empty()));
    appendMember(out, "recoveryRequired", boolText(recovery));
    appendMember(out, "rebootRequired", boolText(status.rebootRequired));
    appendMember(out, "rebootStatusSource", raw(status.rebootStatusAvailable ? "device_status" : "unavailable"));
    appendMember(out, "reason", raw(reason));
    appendMember(out, "diagnostics", "{");
    appendMember(out, "consoleSession", boolText(interactive));
    appendMember(out, "activeConsoleSessionId", std::to_string(system.activeConsoleSessionId()));
    appendMember(out, "ownerMarkerPresent", boolText(status.ownerMarkerPresent));
    appendMember(out, "ownerMarkerMissingDevice", boolText(status.ownerMarkerMissingDevice));
    appendMember(out, "ownerRegistryError", std::to_string(status.ownerRegistryError));
    appendMember(out, "vendorRegistryError", std::to_string(status.vendorRegistryError));
    appendMember(out, "vendorPathState", raw(status.vendorPathState));
    appendMember(out, "vendorPathPresent", boolText(status.vendorPathPresent));
    appendMember(out, "vendorPathMatchesOwner", boolText(status.vendorPathMatchesOwner));
    appendMember(out, "vendorPathConflict", boolText(status.vendorPathConflict));
    appendMember(out, "deviceEnumerationError", std::to_string(status.deviceEnumerationError));
    appendMember(out, "availableSourceCount", std::to_string(status.availableSourceCount));
    appendMember(out, "otherAdapterCount", std::to_string(status.otherAdapterCount));
    appendMember(out, "truncated", boolText(status.truncated));
    appendMember(out, "adapters", "[");
    for (std::size_t i = 0; i < status.adapters.size(); ++i) {
        const AdapterEntry& adapter = status.adapters[i];
        if (i != 0) out.push_back(',');
        out.push_back('{');
        appendMember(out, "friendlyName", asciiJsonString(adapter.friendlyName));
        appendMember(out, "owned", boolText(adapter.owned));
        appendMember(out, "matchingHardware", boolText(adapter.matchingHardware));
        appendMember(out, "statusAvailable", boolText(adapter.statusAvailable));
        appendMember(out, "statusQueryResult", std::to_string(adapter.statusQueryResult));
        appendMember(out, "started", boolText(adapter.started));
        appendMember(out, "statusFlags", std::to_string(adapter.statusFlags));
        appendMember(out, "problemCode", std::to_string(adapter.problemCode));
        appendMember(out, "restartRequired", boolText(adapter.restartRequired));
        out.push_back('}');
    }
    out += "]}";
    appendMember(out, "error", raw(reason));
    out.push_back('}');
    return out;
}

}  // namespace display_helper
