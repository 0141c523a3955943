#include "media/capture/desktop/win32/d3d_device_win32.h"

#include <dxgi1_4.h>

#include "media/capture/desktop/capture.h"
#include "media/capture/gpu/gpu_converter.h"

namespace host {
namespace {

using Microsoft::WRL::ComPtr;

std::uint64_t luidValue(const LUID& luid) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(luid.HighPart)) << 32 | luid.LowPart;
}

std::optional<std::uint64_t> adapterLuidOf(ID3D11Device* device) {
  if (device == nullptr) return std::nullopt;
  ComPtr<IDXGIDevice> dxgi;
  ComPtr<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC desc{};
  if (FAILED(device->QueryInterface(IID_PPV_ARGS(dxgi.GetAddressOf()))) || FAILED(dxgi->GetAdapter(adapter.GetAddressOf())) ||
      FAILED(adapter->GetDesc(&desc))) {
    return std::nullopt;
  }
  return luidValue(desc.AdapterLuid);
}

}  // namespace

bool D3DDevice::lost() const { return !device_ || FAILED(device_->GetDeviceRemovedReason()); }

std::optional<std::uint64_t> D3DDevice::adapterLuid() const {
  if (warp_) return std::nullopt;
  const std::optional<std::uint64_t> luid = adapterLuidOf(device_.Get());
  if (!luid || *luid == 0) return std::nullopt;
  return luid;
}

bool D3DDevice::raiseGpuThreadPriority() {
  if (warp_) return false;
  ComPtr<IDXGIDevice> dxgi;
  return SUCCEEDED(device_->QueryInterface(IID_PPV_ARGS(dxgi.GetAddressOf()))) && SUCCEEDED(dxgi->SetGPUThreadPriority(7));
}

std::unique_ptr<gpucapture::ConverterDevice> D3DDevice::createConverterDevice() {
  return makeD3dConverterDevice(device_.Get());
}

HRESULT createReadbackTexture(ID3D11Device* device, ID3D11Texture2D* like, ComPtr<ID3D11Texture2D>& out) {
  D3D11_TEXTURE2D_DESC desc{};
  like->GetDesc(&desc);
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  desc.MiscFlags = 0;
  return device->CreateTexture2D(&desc, nullptr, out.ReleaseAndGetAddressOf());
}

ComPtr<ID3D11Device> createD3dDevice(D3D_DRIVER_TYPE type, HRESULT* result) {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  const HRESULT hr = D3D11CreateDevice(nullptr, type, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                                       D3D11_SDK_VERSION, device.GetAddressOf(), nullptr, context.GetAddressOf());
  if (result != nullptr) *result = hr;
  if (FAILED(hr)) return nullptr;
  return device;
}

std::shared_ptr<GraphicsDevice> createCaptureDevice() {
  ComPtr<ID3D11Device> device = createD3dDevice(D3D_DRIVER_TYPE_HARDWARE);
  if (!device) return nullptr;
  return std::make_shared<D3DDevice>(std::move(device), false);
}

std::optional<std::uint64_t> defaultAdapterLuid() {
  ComPtr<IDXGIFactory1> factory;
  ComPtr<IDXGIAdapter1> adapter;
  DXGI_ADAPTER_DESC1 desc{};
  if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(factory.GetAddressOf()))) ||
      FAILED(factory->EnumAdapters1(0, adapter.GetAddressOf())) || FAILED(adapter->GetDesc1(&desc))) {
    return std::nullopt;
  }
  return luidValue(desc.AdapterLuid);
}

namespace gpucapture {

std::optional<std::uint64_t> probeGpuAdapter(const gpu::Adapter& wanted) {
  if (wanted.vendorId != 0x10DE && wanted.vendorId != 0x1002 && wanted.vendorId != 0x8086) return std::nullopt;
  const auto matches = [&](IDXGIAdapter1* adapter) {
    DXGI_ADAPTER_DESC1 desc{};
    return adapter != nullptr && SUCCEEDED(adapter->GetDesc1(&desc)) && (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) == 0 &&
           luidValue(desc.AdapterLuid) == wanted.luid && desc.VendorId == wanted.vendorId &&
           desc.DeviceId == wanted.deviceId;
  };
  ComPtr<IDXGIFactory4> factory;
  if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(factory.GetAddressOf())))) return std::nullopt;
  LUID luid{};
  luid.LowPart = static_cast<DWORD>(wanted.luid & 0xFFFFFFFFu);
  luid.HighPart = static_cast<LONG>(wanted.luid >> 32);
  ComPtr<IDXGIAdapter1> adapter;
  if (FAILED(factory->EnumAdapterByLuid(luid, IID_PPV_ARGS(adapter.GetAddressOf()))) || !matches(adapter.Get())) {
    return std::nullopt;
  }
  ComPtr<ID3D11Device> device;
  if (FAILED(D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                               0, D3D11_SDK_VERSION, device.GetAddressOf(), nullptr, nullptr))) {
    return std::nullopt;
  }
  ComPtr<IDXGIDevice> dxgi;
  ComPtr<IDXGIAdapter> deviceAdapter;
  ComPtr<IDXGIAdapter1> deviceAdapter1;
  if (FAILED(device->QueryInterface(IID_PPV_ARGS(dxgi.GetAddressOf()))) ||
      FAILED(dxgi->GetAdapter(deviceAdapter.GetAddressOf())) ||
      FAILED(deviceAdapter->QueryInterface(IID_PPV_ARGS(deviceAdapter1.GetAddressOf()))) || !matches(deviceAdapter1.Get())) {
    return std::nullopt;
  }
  return wanted.luid;
}

}  // namespace gpucapture
}  // namespace host
