#include "display/virtual/driver/adapter_cleanup.h"

#include <algorithm>
#include <cmath>

#include "display/virtual/native/native_display_state.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool sameId(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return upper(x) == upper(y); });
}

constexpr const char* kBlockers[] = {"", "inventory_unavailable", "current_not_ready", "display_state_pending", "busy"};
constexpr const char* kCleanups[] = {"none", "removed", "pending_restart", "failed", "refused"};
constexpr const char* kUsbStates[] = {"none", "started", "stopped", "unmarked", "foreign", "multiple", "unknown", "duplicates"};

template <std::size_t N>
bool oneOf(const std::string& text, const char* const (&names)[N]) {
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return text == n; });
}

std::string count(std::uint32_t n) { return std::to_string(std::min<std::uint32_t>(n, 64)); }

const Json& checkedString(const Json& object, std::string_view key) {
    const Json& value = jsonMember(&object, key);
    if (!value.isString()) throw std::runtime_error("invalid");
    return value;
}

std::string checkedCount(const Json& object, std::string_view key) {
    const Json& value = jsonMember(&object, key);
    if (!value.isNumber()) throw std::runtime_error("invalid");
    const double d = std::get<double>(value);
    if (!(d >= 0 && d <= 64) || std::floor(d) != d) throw std::runtime_error("invalid");
    return std::to_string(static_cast<int>(d));
}

bool checkedBool(const Json& object, std::string_view key) {
    const Json& value = jsonMember(&object, key);
    if (!value.isBool()) throw std::runtime_error("invalid");
    return std::get<bool>(value);
}

}  // namespace

const char* displayAdapterCleanupName(DisplayAdapterCleanup result) {
    const auto index = static_cast<std::size_t>(result);
    return index < std::size(kCleanups) ? kCleanups[index] : "none";
}

std::string cleanDisplayAdapters(const AdapterCleanupAccess& access, const std::vector<std::u16string>& confirmedIds) {
    std::optional<DisplayAdapterInventory> summary;
    try {
        if (access.inventory) summary = access.inventory();
    } catch (...) {
        summary.reset();
    }
    if (!summary) return "{\"error\":\"display_adapters_unavailable\"}";
    const auto confirmed = [&](const DisplayAdapterExtra& extra) {
        return std::any_of(confirmedIds.begin(), confirmedIds.end(),
                           [&](const std::u16string& id) { return sameId(id, extra.id); });
    };
    if (summary->extras.empty() || summary->extras.size() != confirmedIds.size() ||
        !std::all_of(summary->extras.begin(), summary->extras.end(), confirmed))
        return "{\"error\":\"display_adapters_changed\"}";
    std::uint32_t removed = 0, pending = 0, failed = 0, refused = 0;
    for (const DisplayAdapterExtra& extra : summary->extras) {
        DisplayAdapterCleanup result = DisplayAdapterCleanup::failed;
        try {
            result = access.remove(extra);
        } catch (...) {
            result = DisplayAdapterCleanup::failed;
        }
        switch (result) {
            case DisplayAdapterCleanup::removed: ++removed; break;
            case DisplayAdapterCleanup::pendingRestart: ++pending; break;
            case DisplayAdapterCleanup::refused: ++refused; break;
            default: ++failed; break;
        }
    }
    return "{\"error\":\"\",\"removed\":" + std::to_string(removed) + ",\"pending\":" + std::to_string(pending) +
           ",\"failed\":" + std::to_string(failed) + ",\"refused\":" + std::to_string(refused) + "}";
}

std::string displayAdaptersJson(const std::optional<DisplayAdapterInventory>& summary, const std::string& outcome,
                                DisplayAdapterCleanup lastCleanup) {
    if (!summary || !summary->read) return "{\"read\":false}";
    const DisplayAdapterInventory& s = *summary;
    return "{\"read\":true,\"current\":" + count(s.current) + ",\"legacy\":" + count(s.legacy) +
           ",\"duplicate\":" + count(s.duplicate) + ",\"unproven\":" + count(s.unproven) + ",\"foreign\":" +
           count(s.foreign) + ",\"currentStarted\":" + (s.currentStarted ? "true" : "false") +
           ",\"blocker\":" + jsonQuote(oneOf(outcome, kBlockers) ? outcome : "inventory_unavailable") +
           ",\"cleanup\":" + jsonQuote(displayAdapterCleanupName(lastCleanup)) + "}";
}

std::string displayAdapterExtrasJson(const std::vector<DisplayAdapterExtra>& extras) {
    std::string text = "[";
    for (const DisplayAdapterExtra& e : extras) {
        if (text.size() > 1) text += ",";
        text += "{\"id\":" + jsonQuote(toUtf8(e.id)) + ",\"kind\":" + jsonQuote(displayAdapterKindName(e.kind)) +
                ",\"present\":" + (e.present ? "true" : "false") + ",\"started\":" + (e.started ? "true" : "false") + "}";
    }
    return text + "]";
}

std::string devicesReportJson(const std::string& adaptersReport, const std::string& usbController) {
    return "{\"schema\":1,\"displayAdapters\":" + (adaptersReport.empty() ? std::string("{\"read\":false}") : adaptersReport) +
           ",\"usbController\":" + jsonQuote(usbController) + "}";
}

std::string devicesDiagnosticsJson(const std::string& reportText) {
    if (reportText.empty()) return "";
    try {
        const Json report = parseControlJson(reportText);
        const Json& schema = jsonMember(&report, "schema");
        const std::string usb = std::get<std::string>(checkedString(report, "usbController"));
        if (!schema.isNumber() || std::get<double>(schema) != 1 || !oneOf(usb, kUsbStates)) return "";
        const Json& adapters = jsonMember(&report, "displayAdapters");
        std::string text = ",\"devices\":{\"schema\":1,\"displayAdapters\":{\"read\":";
        if (checkedBool(adapters, "read")) {
            text += "true";
            for (const char* key : {"current", "legacy", "duplicate", "unproven", "foreign"})
                text += std::string(",\"") + key + "\":" + checkedCount(adapters, key);
            text += std::string(",\"currentStarted\":") + (checkedBool(adapters, "currentStarted") ? "true" : "false");
            const std::string blocker = std::get<std::string>(checkedString(adapters, "blocker"));
            const std::string cleanup = std::get<std::string>(checkedString(adapters, "cleanup"));
            if (!oneOf(blocker, kBlockers) || !oneOf(cleanup, kCleanups)) return "";
            text += ",\"blocker\":" + jsonQuote(blocker) + ",\"cleanup\":" + jsonQuote(cleanup);
        } else {
            text += "false";
        }
        return text + "},\"usbController\":" + jsonQuote(usb) + "}";
    } catch (...) {
        return "";
    }
}

namespace {

ExpectedDisplayNodes currentExpectation(const DisplayDeviceAccess& devices) {
    std::u16string configured;
    bool selected = false;
    try {
        selected = nativeDisplayProviderSelected();
        if (selected) {
            const Json config = readNativeDisplayConfig();
            const Json& id = jsonMember(&config, "deviceInstanceId");
            if (id.isString()) configured = toWide(std::get<std::string>(id));
        }
    } catch (...) {
        selected = false;
    }
    return buildExpectedDisplayNodes(selected, configured, devices);
}

}  // namespace

DisplayAdapterCleanup removeDisplayDevice(const std::u16string& id, const ExpectedDisplayNodes& expected,
                                          const std::vector<DisplayAdapterKind>& allowedKinds,
                                          const DisplayDeviceAccess& devices) {
    try {
        DisplayAdapterCleanup why = DisplayAdapterCleanup::failed;
        const std::optional<NativeConsoleAdapterIdentity> node = devices.openNode(id, why);
        if (!node) return why;
        if (!sameId(node->instanceId, id)) return DisplayAdapterCleanup::refused;
        // What the node is now decides, not what the caller saw earlier.
        const DisplayAdapterKind kind = classifyDisplayDevice(*node, expected);
        if (kind == DisplayAdapterKind::current || kind == DisplayAdapterKind::foreign ||
            std::find(allowedKinds.begin(), allowedKinds.end(), kind) == allowedKinds.end())
            return DisplayAdapterCleanup::refused;
        return devices.removeNode(id);
    } catch (...) {
        return DisplayAdapterCleanup::failed;
    }
}

namespace {

int severity(DisplayAdapterCleanup result) {
    switch (result) {
        case DisplayAdapterCleanup::none: return 0;
        case DisplayAdapterCleanup::removed: return 1;
        case DisplayAdapterCleanup::pendingRestart: return 2;
        case DisplayAdapterCleanup::refused: return 3;
        default: return 4;
    }
}

std::uint64_t legacyStage(DisplayAdapterCleanup result) {
    switch (result) {
        case DisplayAdapterCleanup::removed: return 1;
        case DisplayAdapterCleanup::refused: return 2;
        case DisplayAdapterCleanup::pendingRestart: return 4;
        default: return 3;
    }
}

}  // namespace

AutomaticAdapterCleanup runAutomaticAdapterCleanup(
    const ExpectedDisplayNodes& expected, const std::vector<DisplayAdapterExtra>& work, const DisplayDeviceAccess& devices,
    const std::function<void(const std::vector<OperationalEventValue>& values)>& log) {
    const auto record = [&log](std::vector<OperationalEventValue> values) {
        try {
            if (log) log(values);
        } catch (...) {
        }
    };
    AutomaticAdapterCleanup run;
    for (const DisplayAdapterExtra& item : work) {
        const DisplayAdapterCleanup result = removeDisplayDevice(item.id, expected, {item.kind}, devices);
        if (result == DisplayAdapterCleanup::removed) {
            try {
                if (item.kind == DisplayAdapterKind::legacy && devices.clearLegacyPackageKeys) devices.clearLegacyPackageKeys();
                if (item.kind == DisplayAdapterKind::duplicate && devices.forget) devices.forget(item.id);
            } catch (...) {
                // The registry's record is tidied again by the inventory's pruning.
            }
        }
        if (item.kind == DisplayAdapterKind::legacy)
            record({{"action", 217}, {"ok", result == DisplayAdapterCleanup::removed ? 1u : 0u}, {"stage", legacyStage(result)}});
        switch (result) {
            case DisplayAdapterCleanup::removed: ++run.removed; break;
            case DisplayAdapterCleanup::pendingRestart: ++run.pendingRestart; break;
            default: ++run.failedOrRefused; break;
        }
        if (severity(result) > severity(run.worst)) run.worst = result;
    }
    const bool clean = run.failedOrRefused == 0 && run.pendingRestart == 0;
    record({{"action", 273},
            {"stage", 1},
            {"ok", clean ? 1u : 0u},
            {"items", run.removed},
            {"missing", run.pendingRestart},
            {"error", run.failedOrRefused}});
    return run;
}

AdapterCleanupAccess nativeAdapterCleanupAccess() {
    auto devices = std::make_shared<DisplayDeviceAccess>(platformDisplayDeviceAccess());
    AdapterCleanupAccess a;
    a.inventory = [devices]() -> std::optional<DisplayAdapterInventory> {
        const std::optional<std::vector<NativeConsoleAdapterIdentity>> nodes = devices->inventory();
        if (!nodes) return std::nullopt;
        return summarizeDisplayDevices(*nodes, currentExpectation(*devices));
    };
    a.remove = [devices](const DisplayAdapterExtra& extra) {
        const DisplayAdapterCleanup result =
            removeDisplayDevice(extra.id, currentExpectation(*devices),
                                {DisplayAdapterKind::legacy, DisplayAdapterKind::duplicate, DisplayAdapterKind::unproven},
                                *devices);
        if (result == DisplayAdapterCleanup::removed) {
            try {
                if (extra.kind == DisplayAdapterKind::legacy) {
                    devices->clearLegacyPackageKeys();
                } else {
                    devices->forget(extra.id);
                }
            } catch (...) {
                // Registry clean-up never fails the removal.
            }
        }
        return result;
    };
    return a;
}

std::string displayAdaptersStatusJson() {
    try {
        const DisplayDeviceAccess devices = platformDisplayDeviceAccess();
        const std::optional<std::vector<NativeConsoleAdapterIdentity>> nodes = devices.inventory();
        if (!nodes) return "{\"read\":false}";
        const DisplayAdapterInventory summary = summarizeDisplayDevices(*nodes, currentExpectation(devices));
        std::string text = displayAdaptersJson(summary, "", DisplayAdapterCleanup::none);
        text.pop_back();
        return text + ",\"extras\":" + displayAdapterExtrasJson(summary.extras) + "}";
    } catch (...) {
        return "{\"read\":false}";
    }
}

}  // namespace host
