#include "foundation/platform/linux/machine/simulated_registry.h"

#include "foundation/platform/linux/machine/machine_file.h"

namespace host {
namespace {

constexpr char kFile[] = "registry.json";

bool sameKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// `key` itself or a key below it.
bool atOrBelow(std::string_view name, std::string_view key) {
    return sameKey(name, key) || (name.size() > key.size() && name[key.size()] == '\\' &&
                                  sameKey(name.substr(0, key.size()), key));
}

const Json* findKey(const Json& registry, std::string_view key) {
    const Json& keys = jsonMember(&registry, "keys");
    if (!keys.isObject()) return nullptr;
    for (const auto& [name, value] : std::get<JsonObject>(keys))
        if (sameKey(name, key)) return &value;
    return nullptr;
}

}  // namespace

std::optional<SimulatedRegistryValue> readSimulatedRegistryValue(std::string_view key, std::string_view name) {
    const Json registry = readMachineJson(kFile);
    const Json* values = findKey(registry, key);
    if (values == nullptr || !values->isObject()) return std::nullopt;
    for (const auto& [valueName, value] : std::get<JsonObject>(*values)) {
        if (!sameKey(valueName, name)) continue;
        const Json& type = jsonMember(&value, "type");
        if (!type.isString()) return std::nullopt;
        return SimulatedRegistryValue{std::get<std::string>(type), jsonMember(&value, "data")};
    }
    return std::nullopt;
}

bool simulatedRegistryKeyExists(std::string_view key) { return findKey(readMachineJson(kFile), key) != nullptr; }

void writeSimulatedRegistryValue(std::string_view key, std::string_view name, std::string_view type, Json data) {
    updateMachineJson(kFile, [&](Json& registry) {
        if (!registry.isObject()) registry = JsonObject{};
        JsonObject& root = std::get<JsonObject>(registry);
        Json& keys = root["keys"];
        if (!keys.isObject()) keys = JsonObject{};
        JsonObject& all = std::get<JsonObject>(keys);
        std::string keyName(key);
        for (const auto& entry : all)
            if (sameKey(entry.first, key)) keyName = entry.first;
        Json& values = all[keyName];
        if (!values.isObject()) values = JsonObject{};
        JsonObject& valueMap = std::get<JsonObject>(values);
        std::string valueName(name);
        for (const auto& entry : valueMap)
            if (sameKey(entry.first, name)) valueName = entry.first;
        valueMap[valueName] = JsonObject{{"type", Json(std::string(type))}, {"data", std::move(data)}};
        return true;
    });
}

bool deleteSimulatedRegistryValue(std::string_view key, std::string_view name) {
    bool removed = false;
    updateMachineJson(kFile, [&](Json& registry) {
        if (!registry.isObject()) return false;
        Json& keys = std::get<JsonObject>(registry)["keys"];
        if (!keys.isObject()) return false;
        for (auto& [keyName, values] : std::get<JsonObject>(keys)) {
            if (!sameKey(keyName, key) || !values.isObject()) continue;
            JsonObject& valueMap = std::get<JsonObject>(values);
            for (auto it = valueMap.begin(); it != valueMap.end(); ++it) {
                if (!sameKey(it->first, name)) continue;
                valueMap.erase(it);
                removed = true;
                return true;
            }
        }
        return false;
    });
    return removed;
}

void createSimulatedRegistryKey(std::string_view key) {
    updateMachineJson(kFile, [&](Json& registry) {
        if (!registry.isObject()) registry = JsonObject{};
        Json& keys = std::get<JsonObject>(registry)["keys"];
        if (!keys.isObject()) keys = JsonObject{};
        JsonObject& all = std::get<JsonObject>(keys);
        for (const auto& entry : all)
            if (sameKey(entry.first, key)) return false;
        all[std::string(key)] = JsonObject{};
        return true;
    });
}

bool deleteSimulatedRegistryTree(std::string_view key) {
    bool removed = false;
    updateMachineJson(kFile, [&](Json& registry) {
        if (!registry.isObject()) return false;
        Json& keys = std::get<JsonObject>(registry)["keys"];
        if (!keys.isObject()) return false;
        JsonObject& all = std::get<JsonObject>(keys);
        for (auto it = all.begin(); it != all.end();) {
            if (atOrBelow(it->first, key)) {
                it = all.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
        return removed;
    });
    return removed;
}

bool simulatedRegistryKeyIsEmpty(std::string_view key) {
    const Json registry = readMachineJson(kFile);
    const Json* values = findKey(registry, key);
    if (values == nullptr || (values->isObject() && !std::get<JsonObject>(*values).empty())) return false;
    for (const auto& [name, value] : std::get<JsonObject>(jsonMember(&registry, "keys")))
        if (!sameKey(name, key) && atOrBelow(name, key)) return false;
    return true;
}

std::vector<std::string> simulatedRegistrySubkeys(std::string_view key) {
    const Json registry = readMachineJson(kFile);
    std::vector<std::string> names;
    const Json& keys = jsonMember(&registry, "keys");
    if (!keys.isObject()) return names;
    for (const auto& [name, value] : std::get<JsonObject>(keys)) {
        if (sameKey(name, key) || !atOrBelow(name, key)) continue;
        // The child on the way to a deeper key counts once, as the registry lists it.
        const std::string child = name.substr(key.size() + 1, name.find('\\', key.size() + 1) - key.size() - 1);
        bool seen = false;
        for (const std::string& n : names) seen = seen || sameKey(n, child);
        if (!seen) names.push_back(child);
    }
    return names;
}

}  // namespace host
