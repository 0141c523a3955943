#include <windows.h>
#include <d3d10.h>
#include <d3d11.h>
#include <dxgi1_6.h>
#include <wrl/client.h>

#include <cstring>

#include "media/encode/gpu/gpu_device_access.h"

namespace host::gpu {
namespace {

using Microsoft::WRL::ComPtr;

std::uint64_t packLuid(const LUID& luid) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(luid.HighPart)) << 32) |
         luid.LowPart;
}

void copyDescription(const DXGI_ADAPTER_DESC1& from, AdapterDescription& to) {
  to.luid = packLuid(from.AdapterLuid);
  to.vendorId = from.VendorId;
  to.deviceId = from.DeviceId;
  to.flags = from.Flags;
  static_assert(sizeof(from.Description) == sizeof(to.description));
  std::memcpy(to.description.data(), from.Description, sizeof(from.Description));
}

class WindowsDevice final : public EncoderDevice {
 public:
  WindowsDevice(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context)
      : device_(std::move(device)), context_(std::move(context)) {}
  ~WindowsDevice() override {
    context_.Reset();
    device_.Reset();
  }
  void* native() const override { return device_.Get(); }
  std::int32_t removedReason() override { return device_->GetDeviceRemovedReason(); }

 private:
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
};

class WindowsFactory final : public AdapterFactory {
 public:
  explicit WindowsFactory(ComPtr<IDXGIFactory1> factory) : factory_(std::move(factory)) {
    factory_.As(&factory6_);
  }
  bool offersGpuPreference() override { return factory6_ != nullptr; }

  std::int32_t adapter(std::uint32_t index, bool byPreference, std::int32_t& descResult,
                       AdapterDescription& description) override {
    ComPtr<IDXGIAdapter1> adapter;
    HRESULT hr = byPreference && factory6_
                     ? factory6_->EnumAdapterByGpuPreference(index, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE,
                                                             IID_PPV_ARGS(&adapter))
                     : factory_->EnumAdapters1(index, &adapter);
    if (FAILED(hr)) return hr;
    DXGI_ADAPTER_DESC1 desc{};
    descResult = adapter->GetDesc1(&desc);
    if (SUCCEEDED(descResult)) copyDescription(desc, description);
    return hr;
  }

  std::unique_ptr<EncoderDevice> createDevice(std::uint32_t index, std::uint32_t flags,
                                              std::int32_t& hr) override {
    ComPtr<IDXGIAdapter1> adapter;
    hr = factory_->EnumAdapters1(index, &adapter);
    if (FAILED(hr)) return nullptr;
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    hr = D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, flags, nullptr, 0,
                           D3D11_SDK_VERSION, &device, nullptr, &context);
    if (FAILED(hr)) return nullptr;
    return std::make_unique<WindowsDevice>(std::move(device), std::move(context));
  }

 private:
  ComPtr<IDXGIFactory1> factory_;
  ComPtr<IDXGIFactory6> factory6_;
};

}  // namespace

GpuDeviceAccess windowsGpuDeviceAccess() {
  GpuDeviceAccess access;
  access.createFactory = [](std::int32_t& hr) -> std::unique_ptr<AdapterFactory> {
    ComPtr<IDXGIFactory1> factory;
    hr = CreateDXGIFactory1(IID_PPV_ARGS(&factory));
    if (FAILED(hr)) return nullptr;
    return std::make_unique<WindowsFactory>(std::move(factory));
  };
  access.deviceAdapter = [](void* device, AdapterDescription& description) {
    if (device == nullptr) return false;
    ComPtr<IDXGIDevice> dxgiDevice;
    if (FAILED(static_cast<ID3D11Device*>(device)->QueryInterface(IID_PPV_ARGS(&dxgiDevice)))) {
      return false;
    }
    ComPtr<IDXGIAdapter> adapter;
    ComPtr<IDXGIAdapter1> adapter1;
    if (FAILED(dxgiDevice->GetAdapter(&adapter)) || FAILED(adapter.As(&adapter1))) return false;
    DXGI_ADAPTER_DESC1 desc{};
    if (FAILED(adapter1->GetDesc1(&desc))) return false;
    copyDescription(desc, description);
    return true;
  };
  access.adoptDevice = [](void* device) -> std::unique_ptr<EncoderDevice> {
    if (device == nullptr) return nullptr;
    ComPtr<ID3D11Device> owned(static_cast<ID3D11Device*>(device));
    ComPtr<ID3D11DeviceContext> context;
    owned->GetImmediateContext(&context);
    return std::make_unique<WindowsDevice>(std::move(owned), std::move(context));
  };
  access.protectMultithreaded = [](void* device) {
    ComPtr<ID3D10Multithread> multithread;
    if (device != nullptr &&
        SUCCEEDED(static_cast<ID3D11Device*>(device)->QueryInterface(IID_PPV_ARGS(&multithread)))) {
      multithread->SetMultithreadProtected(TRUE);
    }
  };
  access.retainDevice = [](void* device) -> std::shared_ptr<void> {
    if (device == nullptr) return nullptr;
    static_cast<ID3D11Device*>(device)->AddRef();
    return std::shared_ptr<void>(device, [](void* d) { static_cast<ID3D11Device*>(d)->Release(); });
  };
  access.describeTexture = [](void* texture, TextureDescription& description) {
    if (texture == nullptr) return false;
    auto* tex = static_cast<ID3D11Texture2D*>(texture);
    ComPtr<ID3D11Device> device;
    tex->GetDevice(&device);
    D3D11_TEXTURE2D_DESC desc{};
    tex->GetDesc(&desc);
    description.device = device.Get();
    description.format = static_cast<std::uint32_t>(desc.Format);
    description.width = desc.Width;
    description.height = desc.Height;
    description.arraySize = desc.ArraySize;
    description.sampleCount = desc.SampleDesc.Count;
    return true;
  };
  access.retainTexture = [](void* texture) { static_cast<ID3D11Texture2D*>(texture)->AddRef(); };
  access.releaseTexture = [](void* texture) { static_cast<ID3D11Texture2D*>(texture)->Release(); };
  return access;
}

GpuDeviceAccess platformGpuDeviceAccess() { return windowsGpuDeviceAccess(); }

}  // namespace host::gpu
