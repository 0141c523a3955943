#include "usb/usb_controller.h"

#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "usb/usb_controller_interface.h"
#include "usb/usb_driver.h"

namespace host::usb {
namespace {

bool sameId(const std::u16string& a, const std::u16string& b) { return equalsIgnoringAsciiCase(a, b); }

bool startsWithIgnoringCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string controllerOwnerName(int value) {
    switch (value) {
    case 0: return "none";
    case 1: return "started";
    case 2: return "stopped";
    case 3: return "unmarked";
    case 4: return "foreign";
    case 5: return "multiple";
    case 7: return "duplicates";
    default: return "unknown";
    }
}

bool isUsbIpUdeDevice(const DeviceNode& node) {
    return node.hardwareIds && !node.hardwareIds->empty() && sameId(node.hardwareIds->front(), kUdeHardwareId);
}

std::optional<std::vector<std::u16string>> findUsbIpUdeDevices(const UsbSystemAccess& system) {
    try {
        const auto nodes = system.rootNodes();
        if (!nodes) return std::nullopt;
        std::vector<std::u16string> ids;
        for (const DeviceNode& node : *nodes) {
            if (isUsbIpUdeDevice(node)) ids.push_back(node.instanceId);
        }
        return ids;
    } catch (...) {
        return std::nullopt;
    }
}

ControllerPackage usbControllerPackage(const UsbSystemAccess& system, const std::u16string& instanceId,
                                      const PackageTable& table) {
    try {
        const auto nodes = system.rootNodes();
        if (!nodes) return {};
        bool isController = false;
        for (const DeviceNode& node : *nodes)
            if (sameId(node.instanceId, instanceId)) isController = isUsbIpUdeDevice(node);
        if (!isController) return {};
        const auto inf = system.nodeInfPath(instanceId);
        if (!inf || inf->empty()) return {};
        const auto location = system.driverStoreLocation(*inf);
        if (!location) return {};
        const std::size_t slash = location->find_last_of(u"\\/");
        if (slash == std::u16string::npos) return {};
        if (!sameId(location->substr(slash + 1), u"usbip2_ude.inf")) return ControllerPackage{false, true};
        const std::u16string folder = location->substr(0, slash);
        for (const PackageFile& file : table) {
            if (!startsWithIgnoringCase(file.name, u"usbip2_ude.")) continue;
            const std::string digest = fileSha256Hex(system, joinPath(folder, file.name));
            if (digest.empty()) return {};
            if (digest != file.sha256) return ControllerPackage{false, true};
        }
        return ControllerPackage{true, true};
    } catch (...) {
        return {};
    }
}

int usbControllerStatus(const UsbSystemAccess& system) {
    try {
        const auto nodes = findUsbIpUdeDevices(system);
        if (!nodes) return 4;
        if (nodes->empty()) return 0;
        const std::u16string recorded = readUsbDriverInstance(system);
        if (nodes->size() != 1 || recorded.empty() || !sameId(recorded, nodes->front())) return 3;
        const NodeStatus status = system.nodeStatus(nodes->front());
        if (status.located && status.started && status.problem == 0 && !usbControllerInterfacePath(system).empty())
            return 1;
        return 2;
    } catch (...) {
        return 4;
    }
}

int usbControllerState(const UsbSystemAccess& system, const PackageTable& table) {
    try {
        const auto nodes = findUsbIpUdeDevices(system);
        if (!nodes) return kOwnerUnknown;
        if (nodes->empty()) return kOwnerNone;
        const std::u16string recorded = readUsbDriverInstance(system);
        const int s = usbControllerStatus(system);
        bool allOwn = true;
        for (const std::u16string& id : *nodes) {
            const bool isRecorded = !recorded.empty() && sameId(recorded, id);
            if (nodes->size() == 1) {
                if (isRecorded) return s == 1 ? kOwnerStarted : kOwnerStopped;
                const ControllerPackage p = usbControllerPackage(system, id, table);
                if (!p.known) return kOwnerUnknown;
                return p.ours ? kOwnerUnmarked : kOwnerForeign;
            }
            if (!isRecorded) {
                const ControllerPackage p = usbControllerPackage(system, id, table);
                if (!(p.known && p.ours)) allOwn = false;
            }
        }
        return allOwn ? kOwnerDuplicates : kOwnerMultiple;
    } catch (...) {
        return kOwnerUnknown;
    }
}

int adoptUsbController(const UsbSystemAccess& system, const PackageTable& table) {
    const int o = usbControllerState(system, table);
    if (o != kOwnerUnmarked && o != kOwnerDuplicates) return o;
    const auto nodes = findUsbIpUdeDevices(system);
    if (!nodes || nodes->empty()) return o;
    const std::u16string recorded = readUsbDriverInstance(system);
    std::optional<std::size_t> keep;
    for (std::size_t i = 0; i < nodes->size() && !keep; ++i)
        if (!recorded.empty() && sameId(recorded, (*nodes)[i])) keep = i;
    for (std::size_t i = 0; i < nodes->size() && !keep; ++i)
        if (system.nodeStatus((*nodes)[i]).located) keep = i;
    if (!keep) keep = 0;
    for (std::size_t i = 0; i < nodes->size(); ++i) {
        if (i == *keep) continue;
        const ControllerPackage p = usbControllerPackage(system, (*nodes)[i], table);
        if (!(p.ours && p.known) || !system.removeNode((*nodes)[i])) return usbControllerState(system, table);
    }
    if (!writeUsbDriverInstance(system, (*nodes)[*keep])) return o;
    return usbControllerState(system, table);
}

int removeOtherUsbControllers(const UsbSystemAccess& system, bool& restartRequired) {
    restartRequired = false;
    try {
        const std::u16string recorded = readUsbDriverInstance(system);
        const auto nodes = findUsbIpUdeDevices(system);
        if (!nodes) return -1;
        int count = 0;
        for (const std::u16string& id : *nodes) {
            if (!recorded.empty() && sameId(recorded, id)) continue;
            if (!system.removeNode(id)) return -1;
            if (system.nodeExists(id)) restartRequired = true;
            ++count;
        }
        return count;
    } catch (...) {
        return -1;
    }
}

ReplacementAccess nativeReplacementAccess(const UsbSystemAccess& system) {
    auto s = std::make_shared<UsbSystemAccess>(system);
    ReplacementAccess a;
    a.platformSupported = [s] { return isUsbPlatformSupported(*s); };
    a.packagePresent = [s] { return usbDriverPackagePresent(*s, usbDriverDirectory(*s)); };
    a.packageTrusted = [s] { return verifyUsbDriverPackage(*s, usbDriverDirectory(*s)); };
    a.owner = [s] { return usbControllerState(*s); };
    a.removeOthers = [s](bool& restart) { return removeOtherUsbControllers(*s, restart); };
    a.installDriver = [s](bool& restart) { return installUsbDriver(*s, usbDriverDirectory(*s), restart); };
    a.controllerStatus = [s] { return usbControllerStatus(*s); };
    return a;
}

ReplacementResult replaceForeignUsbController(const ReplacementAccess& access) {
    ReplacementResult r;
    if (!access.platformSupported()) {
        r.error = "usb_platform_unsupported";
        return r;
    }
    if (!access.packagePresent()) {
        r.error = "usb_driver_missing";
        return r;
    }
    if (!access.packageTrusted()) {
        r.error = "usb_driver_install_failed";
        return r;
    }
    const int owner = access.owner();
    if (owner != kOwnerForeign && owner != kOwnerMultiple && owner != kOwnerUnknown) {
        r.error = "usb_controller_not_foreign";
        return r;
    }
    bool r1 = false;
    r.removed = access.removeOthers(r1);
    if (r.removed < 0) {
        r.error = "usb_replace_remove_failed";
        return r;
    }
    if (r1) {
        r.error = "usb_restart_required";
        r.restart = true;
        return r;
    }
    bool r2 = false;
    if (access.installDriver(r2) != 0) {
        r.error = "usb_driver_install_failed";
        return r;
    }
    if (access.controllerStatus() == 1) return r;
    r.restart = r2;
    r.error = r2 ? "usb_restart_required" : "usb_driver_install_failed";
    return r;
}

std::string usbReplacementJson(const ReplacementAccess& access, bool confirmed) {
    if (!confirmed) return "{\"error\":\"confirmation_required\",\"restart\":false,\"removed\":0}";
    const ReplacementResult r = replaceForeignUsbController(access);
    return "{\"error\":" + jsonQuote(r.error) + ",\"restart\":" + (r.restart ? "true" : "false") +
           ",\"removed\":" + std::to_string(r.removed < 0 ? 0 : r.removed) + "}";
}

std::string usbReplacementAction(const ReplacementAccess& access, bool confirmed, const UsbEventSink& events) {
    const std::string reply = usbReplacementJson(access, confirmed);
    const Json parsed = parseControlJson(reply);
    const double removed = jsonNumber(&jsonMember(&parsed, "removed"), 0);
    logUsbAction(events, 30, jsonString(&jsonMember(&parsed, "error")).empty(), 0,
                 removed > 0 ? static_cast<std::uint32_t>(removed) : 0u);
    return reply;
}

}  // namespace host::usb
