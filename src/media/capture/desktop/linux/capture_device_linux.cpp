// The simulated machine's device helpers: its one device is the CPU emulation of the GPU
// converter, with no adapter behind it.
#include <memory>

#include "media/capture/desktop/capture.h"
#include "media/capture/gpu/gpu_converter.h"

namespace host {

std::shared_ptr<GraphicsDevice> createCaptureDevice() {
  // The simulated desktop makes its own device when none is given.
  return nullptr;
}

std::optional<std::uint64_t> defaultAdapterLuid() { return std::nullopt; }

bool isWindowsGraphicsCaptureSupported() { return true; }

void warmUpWindowsGraphicsCapture(GraphicsDevice*) {}

namespace gpucapture {

// No hardware adapter can be confirmed on the simulated machine.
std::optional<std::uint64_t> probeGpuAdapter(const gpu::Adapter&) { return std::nullopt; }

}  // namespace gpucapture
}  // namespace host
