// The stream side's pick of the GPU the virtual display driver renders on, so that the virtual
// display is drawn where the capture and the encoder work: the preferred hardware adapter of the
// DXGI adapter list (NVIDIA, AMD or Intel, in the list's high-performance order, the first of at
// most three on which a Direct3D 11 device can be made). The service sends it to the driver once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "media/encode/gpu/gpu_encoder.h"

namespace host {

struct RenderAdapterAccess {
    // The hardware adapters as DXGI lists them (gpu::listAdapters); throws gpu::Failure.
    std::function<std::vector<gpu::Adapter>()> listAdapters;
    // A Direct3D 11 device can be made on the adapter, which is still the one listed: its LUID.
    std::function<std::optional<std::uint64_t>(const gpu::Adapter&)> probe;
};

// DXGI's list and the capture's device probe.
RenderAdapterAccess windowsRenderAdapterAccess();
// The simulated display world's adapters: those with a PCI device id, probed by their device
// node in machine/devices.json.
RenderAdapterAccess linuxRenderAdapterAccess();
RenderAdapterAccess platformRenderAdapterAccess();

// The adapter's LUID (high part in the upper 32 bits), nothing when no adapter qualifies (more
// than 256 listed, a zero or repeated LUID among the candidates, or no probe confirms one).
// Failures of the list reach the caller.
std::optional<std::uint64_t> preferredRenderAdapter(const RenderAdapterAccess& access);
std::optional<std::uint64_t> preferredRenderAdapter();

}  // namespace host
