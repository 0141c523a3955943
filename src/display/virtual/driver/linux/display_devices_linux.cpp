// The simulated machine's display device nodes (machine/devices.json) and the host's record of
// native nodes in the simulated registry.
#include "display/virtual/driver/device_inventory.h"

#include <algorithm>
#include <cctype>

#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux/machine/simulated_registry.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr const char* kNodesKey = "HKLM\\SOFTWARE\\Zorvane\\Host\\NativeDisplayNodes";
// The 255th display node is still accepted; one more makes the whole inventory fail instead of
// cutting it short.
constexpr std::size_t kNodeLimit = 255;

// Compares without regard to ASCII letter case, as the class GUIDs, registry key names and
// instance ids here may differ in it. The casts matter because toupper is undefined for a negative
// char.
bool sameAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Strict on purpose of type: a member that is missing or not a boolean counts as false, so a node
// without "present" is absent here, while the control interface probe takes it as present.
bool flag(const Json& node, std::string_view key) {
    const Json& value = jsonMember(&node, key);
    return value.isBool() && std::get<bool>(value);
}

// Keeps two outcomes apart: an empty list means the file was read and names no display nodes,
// nullopt means the inventory can't be relied on. simulatedNode depends on this to tell a removed
// node from a failed read.
std::optional<std::vector<NativeConsoleAdapterIdentity>> simulatedDisplayNodes() {
    try {
        const Json devices = parseControlJson(readMachineFile("devices.json", 1 << 20, "Simulated devices unreadable"));
        const Json& nodes = jsonMember(&devices, "nodes");
        if (!nodes.isArray()) return std::vector<NativeConsoleAdapterIdentity>{};
        std::vector<NativeConsoleAdapterIdentity> found;
        for (const Json& node : std::get<JsonArray>(nodes)) {
            // Filtering by class comes before the limit, so devices of other classes use up none
            // of the 255 places.
            if (!sameAscii(jsonString(&jsonMember(&node, "class")), "{4D36E968-E325-11CE-BFC1-08002BE10318}")) continue;
            if (found.size() == kNodeLimit) return std::nullopt;  // more than the inventory reads
            NativeConsoleAdapterIdentity identity;
            const std::string id = jsonString(&jsonMember(&node, "instanceId"));
            // One display node with an empty or overlong id voids the whole inventory; skipping it
            // would report a list with a node silently left out.
            if (id.empty() || id.size() > 200) return std::nullopt;
            identity.instanceId = toWide(id);
            const Json& enumerator = jsonMember(&node, "enumerator");
            // Without an "enumerator" string the part before the first backslash serves:
            // PCI\VEN_1\0 gives PCI. An id with no backslash is taken whole, since substr accepts
            // npos as its length.
            identity.enumerator = toWide(enumerator.isString() ? jsonString(&enumerator) : id.substr(0, id.find('\\')));
            const Json& hardwareIds = jsonMember(&node, "hardwareIds");
            if (hardwareIds.isArray()) {
                for (const Json& h : std::get<JsonArray>(hardwareIds)) {
                    // The list ends at the first empty or non-string entry, so later ids are
                    // dropped even if they are well formed. At most 16 are kept, in file order.
                    if (identity.hardwareIds.size() == 16 || !h.isString() || jsonString(&h).empty()) break;
                    identity.hardwareIds.push_back(toWide(jsonString(&h)));
                }
            }
            identity.classGuid = kDisplayClassGuid;
            identity.present = flag(node, "present");
            // A node that is present and flagged started still counts as stopped when it has a
            // nonzero problem code.
            identity.started = identity.present && flag(node, "started") && jsonNumber(&jsonMember(&node, "problem"), 0) == 0;
            found.push_back(std::move(identity));
        }
        return found;
    } catch (...) {
        return std::nullopt;
    }
}

// The values of the record key: REG_DWORD 1 under a native node id, the first 64 only.
std::vector<std::u16string> simulatedRecordedNodes() {
    std::vector<std::u16string> ids;
    try {
        const Json registry = parseControlJson(readMachineFile("registry.json", 1 << 22, "Simulated registry unreadable"));
        const Json& keys = jsonMember(&registry, "keys");
        if (!keys.isObject()) return ids;
        for (const auto& [name, values] : std::get<JsonObject>(keys)) {
            if (!sameAscii(name, kNodesKey) || !values.isObject()) continue;
            std::size_t index = 0;
            for (const auto& [valueName, value] : std::get<JsonObject>(values)) {
                // The count covers every value looked at, not only those accepted: 64 unusable
                // values ahead of a good one hide it.
                if (index++ == 64) break;
                const Json& data = jsonMember(&value, "data");
                const std::u16string id = toWide(valueName);
                // Type, number and id must all fit. A native id with data 2 is not a record and is
                // left out.
                if (jsonString(&jsonMember(&value, "type")) == "REG_DWORD" && data.isNumber() &&
                    std::get<double>(data) == 1 && isNativeNodeId(id))
                    ids.push_back(id);
            }
        }
    } catch (...) {
        // Drops a half-read list. Unlike the inventory, a failed read can't be told from an empty
        // record here.
        ids.clear();
    }
    return ids;
}

bool sameWide(const std::u16string& a, const std::string& b) { return sameAscii(toUtf8(a), b); }

// Looks the id up in a fresh inventory. Without a result, why says whether the read failed or the
// node is gone; it also stays at failed when a node is returned, so test the result first.
std::optional<NativeConsoleAdapterIdentity> simulatedNode(const std::u16string& id, DisplayAdapterCleanup& why) {
    const std::optional<std::vector<NativeConsoleAdapterIdentity>> nodes = simulatedDisplayNodes();
    why = DisplayAdapterCleanup::failed;
    if (!nodes) return std::nullopt;
    for (const NativeConsoleAdapterIdentity& node : *nodes)
        if (sameWide(node.instanceId, toUtf8(id))) return node;
    why = DisplayAdapterCleanup::removed;
    return std::nullopt;
}

// Asks for an end state: an id that matches no node also gives removed. Only an exception, such as
// from an unusable file or a root that is not an object, gives failed.
DisplayAdapterCleanup removeSimulatedNode(const std::u16string& id) {
    bool removed = false;
    try {
        updateMachineJson("devices.json", [&](Json& devices) {
            Json& nodes = std::get<JsonObject>(devices)["nodes"];
            if (!nodes.isArray()) return false;
            JsonArray& list = std::get<JsonArray>(nodes);
            const auto gone = std::remove_if(list.begin(), list.end(), [&](const Json& node) {
                return sameWide(id, jsonString(&jsonMember(&node, "instanceId")));
            });
            // Has to be worked out before the erase, which invalidates both iterators. The
            // callback then returns it to say whether the document changed.
            removed = gone != list.end();
            list.erase(gone, list.end());
            return removed;
        });
    } catch (...) {
        return DisplayAdapterCleanup::failed;
    }
    return DisplayAdapterCleanup::removed;
}

std::optional<std::string> registryText(const char* key, const char* name) {
    const std::optional<SimulatedRegistryValue> value = readSimulatedRegistryValue(key, name);
    if (!value || value->type != "REG_SZ" || !value->data.isString()) return std::nullopt;
    return std::get<std::string>(value->data);
}

// Both paths are read before anything is deleted, because PackagePath is the proof that VDDPATH
// belongs to the same package. A VDDPATH that names another folder, or that has no PackagePath to
// match, stays.
void clearSimulatedLegacyPackage() {
    const char* display = "HKLM\\SOFTWARE\\Zorvane\\Display";
    const char* vendor = "HKLM\\SOFTWARE\\Hollowquill\\VirtualDisplayDriver";
    const std::optional<std::string> package = registryText(display, "PackagePath");
    const std::optional<std::string> vendorPath = registryText(vendor, "VDDPATH");
    if (package && vendorPath && sameAscii(*package, *vendorPath)) deleteSimulatedRegistryValue(vendor, "VDDPATH");
    deleteSimulatedRegistryValue(display, "PackagePath");
    deleteSimulatedRegistryValue(display, "DeviceInstance");
}

}  // namespace

DisplayDeviceAccess platformDisplayDeviceAccess() {
    DisplayDeviceAccess a;
    a.inventory = simulatedDisplayNodes;
    a.readRecorded = simulatedRecordedNodes;
    // Writes the exact shape simulatedRecordedNodes accepts, a REG_DWORD of 1. An id that is not
    // native is ignored without an error, and forget applies the same test, so neither touches
    // other values under the key.
    a.record = [](const std::u16string& id) {
        if (isNativeNodeId(id)) writeSimulatedRegistryValue(kNodesKey, toUtf8(id), "REG_DWORD", Json(1.0));
    };
    a.forget = [](const std::u16string& id) {
        if (isNativeNodeId(id)) deleteSimulatedRegistryValue(kNodesKey, toUtf8(id));
    };
    a.helperDeviceInstance = []() -> std::u16string {
        const std::optional<SimulatedRegistryValue> value =
            readSimulatedRegistryValue("HKLM\\SOFTWARE\\Zorvane\\Display", "DeviceInstance");
        if (!value || value->type != "REG_SZ" || !value->data.isString()) return {};
        const std::string& text = std::get<std::string>(value->data);
        // The limit counts UTF-8 bytes, before widening. A longer text gives an empty id, the same
        // answer as a missing value, and not a shortened id that could name another node.
        return text.size() <= 127 ? toWide(text) : std::u16string();
    };
    a.openNode = simulatedNode;
    a.removeNode = removeSimulatedNode;
    a.clearLegacyPackageKeys = clearSimulatedLegacyPackage;
    return a;
}

}  // namespace host
