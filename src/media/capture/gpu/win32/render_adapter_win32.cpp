// The render adapter pick over DXGI: the GPU inventory's list and the capture's device probe.
#include "media/capture/gpu/gpu_converter.h"
#include "media/capture/gpu/render_adapter.h"

namespace host {

RenderAdapterAccess windowsRenderAdapterAccess() {
    RenderAdapterAccess access;
    access.listAdapters = [] { return gpu::listAdapters(); };
    access.probe = [](const gpu::Adapter& adapter) { return gpucapture::probeGpuAdapter(adapter); };
    return access;
}

RenderAdapterAccess platformRenderAdapterAccess() { return windowsRenderAdapterAccess(); }

}  // namespace host
