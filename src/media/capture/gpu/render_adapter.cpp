#include "media/capture/gpu/render_adapter.h"

namespace host {

std::optional<std::uint64_t> preferredRenderAdapter(const RenderAdapterAccess& access) {
    if (!access.listAdapters) return std::nullopt;
    return gpu::usableHardwareAdapter(access.listAdapters, access.probe);
}

std::optional<std::uint64_t> preferredRenderAdapter() { return preferredRenderAdapter(platformRenderAdapterAccess()); }

}  // namespace host
