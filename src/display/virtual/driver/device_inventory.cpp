#include "display/virtual/driver/device_inventory.h"

#include <algorithm>

namespace host {
namespace {

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool sameText(const std::u16string& a, std::u16string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               return upper(x) == upper(y);
           });
}

bool startsWith(const std::u16string& text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && sameText(text.substr(0, prefix.size()), prefix);
}

bool isHex(char16_t c) { return (c >= u'0' && c <= u'9') || (upper(c) >= u'A' && upper(c) <= u'F'); }

constexpr std::u16string_view kNativePrefix = u"ROOT\\DISPLAY\\";
constexpr std::u16string_view kLegacyPrefix = u"ROOT\\ZORVANEVIRTUALDISPLAY\\";

bool contains(const std::vector<std::u16string>& ids, const std::u16string& id) {
    return std::any_of(ids.begin(), ids.end(), [&](const std::u16string& r) { return sameText(r, id); });
}

}  // namespace

const char* displayAdapterKindName(DisplayAdapterKind kind) {
    switch (kind) {
        case DisplayAdapterKind::current: return "current";
        case DisplayAdapterKind::legacy: return "legacy";
        case DisplayAdapterKind::duplicate: return "duplicate";
        case DisplayAdapterKind::unproven: return "unproven";
        case DisplayAdapterKind::foreign: break;
    }
    return "foreign";
}

bool isNativeNodeId(const std::u16string& id) {
    if (!startsWith(id, kNativePrefix)) return false;
    const std::size_t digits = id.size() - kNativePrefix.size();
    return digits >= 4 && digits <= 8 && std::all_of(id.begin() + kNativePrefix.size(), id.end(), isHex);
}

bool isLegacyNodeId(const std::u16string& id) {
    if (!startsWith(id, kLegacyPrefix) || id.size() != kLegacyPrefix.size() + 4) return false;
    return std::all_of(id.begin() + kLegacyPrefix.size(), id.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

ExpectedDisplayNodes buildExpectedDisplayNodes(bool providerSelected, const std::u16string& configuredId,
                                               const DisplayDeviceAccess& access) {
    ExpectedDisplayNodes expected;
    if (providerSelected && isNativeNodeId(configuredId)) expected.currentId = configuredId;
    try {
        if (access.helperDeviceInstance) expected.helperDeviceInstance = access.helperDeviceInstance();
    } catch (...) {
        expected.helperDeviceInstance.clear();
    }
    try {
        if (access.readRecorded) expected.recordedIds = access.readRecorded();
    } catch (...) {
        expected.recordedIds.clear();
    }
    return expected;
}

DisplayAdapterKind classifyDisplayDevice(const NativeConsoleAdapterIdentity& node, const ExpectedDisplayNodes& expected) {
    const bool rootDisplay = node.classGuid == kDisplayClassGuid && sameText(node.enumerator, u"ROOT");
    if (rootDisplay && isLegacyNodeId(node.instanceId) &&
        std::any_of(node.hardwareIds.begin(), node.hardwareIds.end(),
                    [](const std::u16string& h) { return sameText(h, u"ROOT\\QRVVDD"); })) {
        if (!expected.helperDeviceInstance.empty() && sameText(node.instanceId, expected.helperDeviceInstance))
            return DisplayAdapterKind::legacy;
        return DisplayAdapterKind::unproven;
    }
    if (rootDisplay && isNativeNodeId(node.instanceId) && node.hardwareIds.size() == 1 &&
        sameText(node.hardwareIds[0], u"Root\\LarkspurVirtualDisplay")) {
        if (!expected.currentId.empty() && sameText(node.instanceId, expected.currentId)) return DisplayAdapterKind::current;
        if (contains(expected.recordedIds, node.instanceId)) return DisplayAdapterKind::duplicate;
        return DisplayAdapterKind::unproven;
    }
    return DisplayAdapterKind::foreign;
}

bool isLegacyVirtualDisplay(const std::optional<NativeConsoleAdapterIdentity>& identity, const std::u16string& expected) {
    if (!identity || expected.empty()) return false;
    ExpectedDisplayNodes nodes;
    nodes.helperDeviceInstance = expected;
    return classifyDisplayDevice(*identity, nodes) == DisplayAdapterKind::legacy;
}

std::function<bool(DisplayConfigLuid)> legacyRetiredResolver(NativeConsoleAdapterResolver identityLookup,
                                                             std::function<std::u16string()> deviceInstanceReader) {
    return [lookup = std::move(identityLookup), reader = std::move(deviceInstanceReader)](DisplayConfigLuid adapter) {
        if (!lookup || !reader) return false;
        try {
            const std::optional<NativeConsoleAdapterIdentity> identity = lookup(adapter);
            return identity.has_value() && isLegacyVirtualDisplay(identity, reader());
        } catch (...) {
            return false;
        }
    };
}

DisplayAdapterInventory summarizeDisplayDevices(const std::vector<NativeConsoleAdapterIdentity>& nodes,
                                                const ExpectedDisplayNodes& expected) {
    DisplayAdapterInventory summary;
    for (const NativeConsoleAdapterIdentity& node : nodes) {
        const DisplayAdapterKind kind = classifyDisplayDevice(node, expected);
        switch (kind) {
            case DisplayAdapterKind::current:
                ++summary.current;
                summary.currentStarted = summary.currentStarted || (node.present && node.started);
                continue;
            case DisplayAdapterKind::foreign: ++summary.foreign; continue;
            case DisplayAdapterKind::legacy: ++summary.legacy; break;
            case DisplayAdapterKind::duplicate: ++summary.duplicate; break;
            case DisplayAdapterKind::unproven: ++summary.unproven; break;
        }
        summary.extras.push_back({node.instanceId, kind, node.present, node.started});
    }
    return summary;
}

DisplayInventoryPass runDisplayInventory(const ExpectedDisplayNodes& expected, bool providerSelected, bool idle,
                                         bool v2StatePending, const DisplayDeviceAccess& access) {
    DisplayInventoryPass pass;
    std::optional<std::vector<NativeConsoleAdapterIdentity>> nodes;
    try {
        if (access.inventory) nodes = access.inventory();
    } catch (...) {
        nodes.reset();
    }
    if (!nodes) {
        pass.outcome = "inventory_unavailable";
        return pass;
    }
    const DisplayAdapterInventory summary = summarizeDisplayDevices(*nodes, expected);
    // Registry writes and deletes never fail the inventory.
    try {
        if (summary.current == 1 && isNativeNodeId(expected.currentId) && !contains(expected.recordedIds, expected.currentId))
            access.record(expected.currentId);
    } catch (...) {
    }
    for (const std::u16string& id : expected.recordedIds) {
        const bool exists = std::any_of(nodes->begin(), nodes->end(),
                                        [&](const NativeConsoleAdapterIdentity& n) { return sameText(n.instanceId, id); });
        try {
            if (!exists) access.forget(id);
        } catch (...) {
        }
    }
    if (summary.legacy == 0 && summary.duplicate == 0) {
        pass.outcome.clear();
    } else if (providerSelected && summary.current == 1 && summary.currentStarted) {
        pass.outcome = v2StatePending ? "display_state_pending" : idle ? "" : "busy";
    } else {
        pass.outcome = "current_not_ready";
    }
    pass.summary = summary;
    return pass;
}

std::string displayInventoryKey(const DisplayAdapterInventory& s) {
    return std::string(s.read ? "1" : "0") + ":" + std::to_string(s.current) + ":" + std::to_string(s.legacy) + ":" +
           std::to_string(s.duplicate) + ":" + std::to_string(s.unproven) + ":" + std::to_string(s.foreign);
}

}  // namespace host
