// The simulated machine has no hardware adapter: its DXGI factory lists none, and the devices
// and textures the encoders could be handed are the simulation's own, which no GPU encoder takes.
#include "media/encode/gpu/gpu_device_access.h"

namespace host::gpu {
namespace {

class EmptyFactory final : public AdapterFactory {
 public:
  bool offersGpuPreference() override { return true; }
  std::int32_t adapter(std::uint32_t, bool, std::int32_t&, AdapterDescription&) override {
    return kDxgiErrorNotFound;
  }
  std::unique_ptr<EncoderDevice> createDevice(std::uint32_t, std::uint32_t,
                                              std::int32_t& hr) override {
    hr = kDxgiErrorNotFound;
    return nullptr;
  }
};

}  // namespace

GpuDeviceAccess linuxGpuDeviceAccess() {
  GpuDeviceAccess access;
  access.createFactory = [](std::int32_t& hr) -> std::unique_ptr<AdapterFactory> {
    hr = 0;
    return std::make_unique<EmptyFactory>();
  };
  access.deviceAdapter = [](void*, AdapterDescription&) { return false; };
  access.adoptDevice = [](void*) -> std::unique_ptr<EncoderDevice> { return nullptr; };
  access.protectMultithreaded = [](void*) {};
  access.retainDevice = [](void* device) { return std::shared_ptr<void>(device, [](void*) {}); };
  access.describeTexture = [](void*, TextureDescription&) { return false; };
  access.retainTexture = [](void*) {};
  access.releaseTexture = [](void*) {};
  return access;
}

GpuDeviceAccess platformGpuDeviceAccess() { return linuxGpuDeviceAccess(); }

}  // namespace host::gpu
