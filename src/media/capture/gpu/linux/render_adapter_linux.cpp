// The render adapter pick on the simulated machine: the display world's adapters stand in for
// DXGI's list (machine/displays.json), those with a PCI device id being its hardware; a device
// can be made on one whose device node (machine/devices.json) is present and started without a
// problem, and which the world still lists with the same identity.
#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux/machine/simulated_displays.h"
#include "media/capture/gpu/render_adapter.h"

namespace host {
namespace {

// "PCI\VEN_10DE&DEV_2204..." (any letter case): the vendor and device ids.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pciIds(std::string_view id) {
    auto upper = [](std::string_view text) {
        std::string out(text);
        for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return out;
    };
    const std::string text = upper(id);
    auto hex4 = [&](std::size_t at) -> std::optional<std::uint32_t> {
        if (text.size() < at + 4) return std::nullopt;
        std::uint32_t value = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char c = text[i];
            if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
            value = value * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
        }
        return value;
    };
    if (text.rfind("PCI\\VEN_", 0) != 0 || text.compare(12, 5, "&DEV_") != 0) return std::nullopt;
    const auto vendor = hex4(8);
    const auto device = hex4(17);
    if (!vendor || !device) return std::nullopt;
    return std::make_pair(*vendor, *device);
}

std::uint64_t luidValue(const DisplayConfigLuid& luid) {
    return (std::uint64_t{static_cast<std::uint32_t>(luid.HighPart)} << 32) | luid.LowPart;
}

std::vector<gpu::Adapter> worldAdapters() {
    SimulatedDisplays world;
    try {
        world = readSimulatedDisplays();
    } catch (const std::exception&) {
        throw gpu::Failure(33, "GPU adapter inventory unavailable");
    }
    std::vector<gpu::Adapter> adapters;
    for (const SimulatedAdapter& a : world.adapters) {
        if (a.kind == SimulatedAdapterKind::Virtual) continue;  // an indirect display renders on another GPU
        const auto ids = pciIds(a.deviceId);
        if (!ids) continue;
        adapters.push_back({luidValue(a.luid), ids->first, ids->second, {}});
    }
    return adapters;
}

bool nodeStarted(const std::string& instanceId) {
    const Json devices = readMachineJson("devices.json");
    const Json& nodes = jsonMember(&devices, "nodes");
    if (!nodes.isArray()) return false;
    for (const Json& node : std::get<JsonArray>(nodes)) {
        if (jsonString(&jsonMember(&node, "instanceId")) != instanceId) continue;
        return jsonBool(&jsonMember(&node, "present"), true) && jsonBool(&jsonMember(&node, "started"), false) &&
               jsonNumber(&jsonMember(&node, "problem"), 0) == 0;
    }
    return false;
}

std::optional<std::uint64_t> probeWorldAdapter(const gpu::Adapter& wanted) {
    const SimulatedDisplays world = readSimulatedDisplays();
    for (const SimulatedAdapter& a : world.adapters) {
        if (luidValue(a.luid) != wanted.luid || a.kind == SimulatedAdapterKind::Virtual) continue;
        const auto ids = pciIds(a.deviceId);
        if (!ids || ids->first != wanted.vendorId || ids->second != wanted.deviceId) return std::nullopt;
        if (a.instanceId.empty() || !nodeStarted(a.instanceId)) return std::nullopt;
        return wanted.luid;
    }
    return std::nullopt;
}

}  // namespace

RenderAdapterAccess linuxRenderAdapterAccess() {
    RenderAdapterAccess access;
    access.listAdapters = worldAdapters;
    access.probe = probeWorldAdapter;
    return access;
}

RenderAdapterAccess platformRenderAdapterAccess() { return linuxRenderAdapterAccess(); }

}  // namespace host
