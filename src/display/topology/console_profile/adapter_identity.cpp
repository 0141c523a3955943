#include "display/topology/console_profile/adapter_identity.h"

#include "display/topology/foreign_binding.h"

namespace host {

std::optional<NativeConsoleAdapterIdentity> lookUpAdapterIdentity(const AdapterIdentityAccess& access,
                                                                  DisplayConfigLuid adapter) {
    try {
        if (!access.interfacePath || !access.deviceNode) return std::nullopt;
        const std::optional<std::u16string> found = access.interfacePath(adapter);
        if (!found || found->empty()) return std::nullopt;
        const std::u16string& path = *found;
        const std::optional<AdapterDeviceNode> node = access.deviceNode(path);
        if (!node) return std::nullopt;
        NativeConsoleAdapterIdentity identity;
        identity.adapterLuid = adapter;
        identity.interfacePath = path;
        identity.instanceId = node->instanceId;
        identity.enumerator = node->enumerator;
        identity.hardwareIds = node->hardwareIds;
        identity.classGuid = node->classGuid;
        identity.present = node->present;
        identity.started = node->started;
        return identity;
    } catch (...) {
        return std::nullopt;
    }
}

std::function<std::optional<std::u16string>(DisplayConfigLuid)> platformAdapterInterfacePath() {
    return [names = platformDisplayDeviceNameAccess()](DisplayConfigLuid adapter) -> std::optional<std::u16string> {
        const std::optional<DisplayDevicePathText> name = names.adapterName(adapter);
        if (!name) return std::nullopt;
        std::u16string path;
        for (char16_t c : *name) {
            if (c == 0) return path;
            path.push_back(c);
        }
        return std::nullopt;  // no NUL within the 128 units
    };
}

NativeConsoleAdapterResolver platformConsoleAdapterResolver() {
    return [access = platformAdapterIdentityAccess()](DisplayConfigLuid adapter) {
        return lookUpAdapterIdentity(access, adapter);
    };
}

}  // namespace host
