// The native display device on the simulated machine: nodes of machine/devices.json
// ({"nodes":[{"instanceId","class","hardwareIds":[...],"present","friendlyName","status",
// "problem","driverInf"}]}). A node's "status" and "problem" stand for what
// CM_Get_DevNode_Status answers (0 when missing). An installation adds a present node
// ROOT\DISPLAY\<4 hex digits> and its NativeDisplayNodes value in machine/registry.json; the
// optional top-level "nativeDisplayInstall" {"error": code, "rebootRequired": bool} lets a test
// make the next installation fail or ask for a restart.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux/machine/simulated_registry.h"
#include "foundation/text/text.h"
#include "setup/engine/native_display_package.h"
#include "setup/engine/payload_files.h"

namespace host::setup::pnp {
namespace {

namespace fs = std::filesystem;

bool sameId(const Json& node, const std::u16string& id) {
    const std::optional<std::u16string> own = tryToWide(jsonString(&jsonMember(&node, "instanceId")));
    return own && own->size() == id.size() && ordinalUpperCase(*own) == ordinalUpperCase(id);
}

bool isOwned(const Json& node) {
    if (!equalsIgnoringAsciiCase(toWide(jsonString(&jsonMember(&node, "class"))), kDisplayClassGuid)) return false;
    const Json& ids = jsonMember(&node, "hardwareIds");
    if (!ids.isArray()) return false;
    std::u16string multi;
    for (const Json& id : std::get<JsonArray>(ids)) {
        const std::optional<std::u16string> text = tryToWide(jsonString(&id));
        if (!text) return false;
        multi += *text + u'\0';
    }
    multi += u'\0';
    return isOwnedHardwareIdList(multi);
}

JsonArray* nodesOf(Json& tree) {
    if (!tree.isObject()) return nullptr;
    Json& nodes = std::get<JsonObject>(tree)["nodes"];
    if (nodes.isNull()) nodes = JsonArray{};
    return nodes.isArray() ? &std::get<JsonArray>(nodes) : nullptr;
}

DeviceStatus statusOf(const Json& node) {
    DeviceStatus status;
    if (!jsonBool(&jsonMember(&node, "present"), true)) return status;
    status.status = jsonMemberUint32(node, "status");
    status.problem = jsonMemberUint32(node, "problem");
    return status;
}

bool infDeclaresDisplayClass(const fs::path& inf) {
    std::ifstream in(inf, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::string compact;
        for (const char c : line) {
            if (c != ' ' && c != '\t' && c != '\r') compact += c;
        }
        if (asciiLowercase(compact) == "class=display") return true;
    }
    return false;
}

class SimulatedDevices final : public Backend {
public:
    DeviceStatus status(const std::u16string& id) override {
        if (!isDeviceInstanceId(id)) return {};
        try {
            Json tree = readMachineJson("devices.json");
            if (JsonArray* nodes = nodesOf(tree)) {
                for (const Json& node : *nodes) {
                    if (sameId(node, id)) return statusOf(node);
                }
            }
        } catch (...) {
        }
        return {};
    }

    DeviceInspection inspect(const std::u16string& id) override {
        DeviceInspection inspection;
        if (!isDeviceInstanceId(id)) return inspection;
        try {
            Json tree = readMachineJson("devices.json");
            JsonArray* nodes = nodesOf(tree);
            if (!nodes) return inspection;
            for (const Json& node : *nodes) {
                if (!sameId(node, id)) continue;
                if (!isOwned(node)) {
                    inspection.state = "foreign";
                    return inspection;
                }
                inspection.state = "present";
                const DeviceStatus status = statusOf(node);
                inspection.status = status.status;
                inspection.problem = status.problem;
                return inspection;
            }
            inspection.state = "absent";
        } catch (...) {
        }
        return inspection;
    }

    std::string install(const fs::path& inf, std::u16string& instanceId, bool& rebootRequired) override {
        instanceId.clear();
        rebootRequired = false;
        const std::size_t length = inf.u16string().size();
        if (length == 0 || length > 259 || !infDeclaresDisplayClass(inf)) return "pnp_inf_invalid";
        std::string error;
        try {
            updateMachineJson("devices.json", [&](Json& tree) {
                JsonArray* nodes = nodesOf(tree);
                if (!nodes) {
                    error = "pnp_unavailable";
                    return false;
                }
                const Json& planned = jsonMember(&tree, "nativeDisplayInstall");
                error = jsonString(&jsonMember(&planned, "error"));
                rebootRequired = jsonBool(&jsonMember(&planned, "rebootRequired"), false);
                if (!error.empty()) return false;
                for (unsigned number = 0; number <= 0xFFFF && instanceId.empty(); ++number) {
                    char digits[8];
                    std::snprintf(digits, sizeof digits, "%04X", number);
                    const std::u16string candidate = u"ROOT\\DISPLAY\\" + toWide(digits);
                    if (std::none_of(nodes->begin(), nodes->end(), [&](const Json& n) { return sameId(n, candidate); }))
                        instanceId = candidate;
                }
                if (instanceId.empty()) {
                    error = "pnp_create_failed";
                    return false;
                }
                Json node{JsonObject{}};
                setJsonString(node, "instanceId", toUtf8(instanceId));
                setJsonString(node, "class", toUtf8(kDisplayClassGuid));
                std::get<JsonObject>(node)["hardwareIds"] = JsonArray{Json(toUtf8(kDriverHardwareId))};
                setJsonString(node, "friendlyName", toUtf8(kNativeDisplayName));
                setJsonString(node, "driverInf", inf.string());
                std::get<JsonObject>(node)["present"] = Json(true);
                setJsonNumber(node, "status", 0x0180200A);
                setJsonNumber(node, "problem", 0);
                nodes->push_back(std::move(node));
                return true;
            });
        } catch (...) {
            return "pnp_unavailable";
        }
        if (!error.empty()) {
            instanceId.clear();
            return error;
        }
        try {
            writeSimulatedRegistryValue("HKLM\\" + std::string(kNativeDisplayNodesKey), toUtf8(instanceId), "REG_DWORD",
                                        Json(1));
        } catch (...) {
        }
        return {};
    }

    std::string label(const std::u16string& id) override {
        if (!isDeviceInstanceId(id)) return "pnp_instance_invalid";
        std::string error = "pnp_device_unowned";
        try {
            updateMachineJson("devices.json", [&](Json& tree) {
                JsonArray* nodes = nodesOf(tree);
                if (!nodes) return false;
                for (Json& node : *nodes) {
                    if (!sameId(node, id) || !isOwned(node)) continue;
                    setJsonString(node, "friendlyName", toUtf8(kNativeDisplayName));
                    error.clear();
                    return true;
                }
                return false;
            });
        } catch (...) {
            return "pnp_unavailable";
        }
        return error;
    }

    bool remove(const std::u16string& id) override {
        if (!isDeviceInstanceId(id)) return false;
        bool removed = false;
        try {
            updateMachineJson("devices.json", [&](Json& tree) {
                JsonArray* nodes = nodesOf(tree);
                if (!nodes) return false;
                const auto owned = std::find_if(nodes->begin(), nodes->end(),
                                                [&](const Json& node) { return sameId(node, id) && isOwned(node); });
                if (owned == nodes->end()) return false;
                nodes->erase(owned);
                removed = true;
                return true;
            });
        } catch (...) {
            return false;
        }
        return removed;
    }
};

}  // namespace

Backend& machineBackend() {
    static SimulatedDevices backend;
    return backend;
}

}  // namespace host::setup::pnp
