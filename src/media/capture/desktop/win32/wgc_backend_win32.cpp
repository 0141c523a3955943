// Windows.Graphics.Capture on a Direct3D 11 device: the Windows Runtime start-up, the activation
// factories (cached for the process), one capture item, free-threaded frame pool and session per
// monitor, and the readback textures. The frame-arrived handlers run on the system thread pool
// and only set the backend's event.
#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>
#include <wrl/client.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "media/capture/desktop/capture.h"
#include "media/capture/desktop/win32/d3d_device_win32.h"
#include "media/capture/desktop/win32/wgc_abi.h"
#include "foundation/platform/hresult_check.h"

namespace host {
namespace {

using Microsoft::WRL::ComPtr;

constexpr HRESULT kChangedMode = static_cast<HRESULT>(0x80010106);     // RPC_E_CHANGED_MODE
constexpr HRESULT kNotInitialized = static_cast<HRESULT>(0x800401F0);  // CO_E_NOTINITIALIZED

// The Windows Runtime functions, from combase.dll in the system folder, and the Direct3D interop
// function of d3d11.dll. Loaded once; a missing one stays null.
struct RuntimeApi {
  HRESULT(WINAPI* roInitialize)(int) = nullptr;
  void(WINAPI* roUninitialize)() = nullptr;
  HRESULT(WINAPI* roGetActivationFactory)(HSTRING, REFIID, void**) = nullptr;
  HRESULT(WINAPI* windowsCreateString)(PCWSTR, UINT32, HSTRING*) = nullptr;
  HRESULT(WINAPI* windowsDeleteString)(HSTRING) = nullptr;
  HRESULT(WINAPI* coIncrementMtaUsage)(void**) = nullptr;
  HRESULT(WINAPI* createDirect3D11DeviceFromDxgiDevice)(IDXGIDevice*, IInspectable**) = nullptr;
};

template <typename F>
void resolve(HMODULE module, const char* name, F& function) {
  if (module != nullptr) function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

const RuntimeApi& runtimeApi() {
  static const RuntimeApi api = [] {
    RuntimeApi a;
    HMODULE combase = LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    resolve(combase, "RoInitialize", a.roInitialize);
    resolve(combase, "RoUninitialize", a.roUninitialize);
    resolve(combase, "RoGetActivationFactory", a.roGetActivationFactory);
    resolve(combase, "WindowsCreateString", a.windowsCreateString);
    resolve(combase, "WindowsDeleteString", a.windowsDeleteString);
    resolve(combase, "CoIncrementMTAUsage", a.coIncrementMtaUsage);
    resolve(GetModuleHandleW(L"d3d11.dll"), "CreateDirect3D11DeviceFromDXGIDevice", a.createDirect3D11DeviceFromDxgiDevice);
    return a;
  }();
  return api;
}

constexpr HRESULT kProcedureMissing = static_cast<HRESULT>(0x8007007F);  // HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)

void check(HRESULT hr) {
  if (FAILED(hr)) throw WindowsRuntimeError(static_cast<std::int32_t>(hr));
}

// An activation factory, cached for the process: the first to store it wins, a loser releases
// its copy.
template <typename T>
T* activationFactory(const wchar_t* className, const IID& iid, std::atomic<IUnknown*>& cache) {
  if (IUnknown* cached = cache.load()) return static_cast<T*>(cached);
  const RuntimeApi& api = runtimeApi();
  if (api.roGetActivationFactory == nullptr || api.windowsCreateString == nullptr) check(kProcedureMissing);
  HSTRING name = nullptr;
  check(api.windowsCreateString(className, static_cast<UINT32>(wcslen(className)), &name));
  void* factory = nullptr;
  HRESULT hr = api.roGetActivationFactory(name, iid, &factory);
  if (hr == kNotInitialized && api.coIncrementMtaUsage != nullptr) {
    // A thread outside every apartment joins the process's multithreaded one, once.
    static std::once_flag joined;
    std::call_once(joined, [&] {
      void* cookie = nullptr;
      api.coIncrementMtaUsage(&cookie);
    });
    hr = api.roGetActivationFactory(name, iid, &factory);
  }
  api.windowsDeleteString(name);
  check(hr);
  IUnknown* expected = nullptr;
  if (!cache.compare_exchange_strong(expected, static_cast<IUnknown*>(factory))) {
    static_cast<IUnknown*>(factory)->Release();
    return static_cast<T*>(expected);
  }
  return static_cast<T*>(factory);
}

std::atomic<IUnknown*> sessionStatics{nullptr};
std::atomic<IUnknown*> itemInterop{nullptr};
std::atomic<IUnknown*> framePoolStatics{nullptr};
std::atomic<bool> supportedOnce{false};

// Throws WindowsRuntimeError when the statics cannot be had.
bool captureSupported() {
  if (supportedOnce.load()) return true;
  auto* statics = activationFactory<wgc::IGraphicsCaptureSessionStatics>(L"Windows.Graphics.Capture.GraphicsCaptureSession",
                                                                          wgc::kIidCaptureSessionStatics, sessionStatics);
  boolean supported = 0;
  check(statics->IsSupported(&supported));
  if (supported != 0) supportedOnce.store(true);
  return supported != 0;
}

void closeObject(IUnknown* object) {
  if (object == nullptr) return;
  ComPtr<wgc::IClosable> closable;
  if (SUCCEEDED(object->QueryInterface(wgc::kIidClosable, reinterpret_cast<void**>(closable.GetAddressOf())))) {
    closable->Close();
  }
}

struct Signal {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ~Signal() {
    if (event != nullptr) CloseHandle(event);
  }
};

// The frame-arrived handler: agile, free-threaded, and it only sets the event.
class FrameHandler final : public wgc::IFrameArrivedHandler {
 public:
  explicit FrameHandler(std::shared_ptr<Signal> signal) : signal_(std::move(signal)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, wgc::kIidFrameArrivedHandler) ||
        IsEqualIID(iid, wgc::kIidAgileObject)) {
      *out = static_cast<wgc::IFrameArrivedHandler*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(wgc::IDirect3D11CaptureFramePool*, IInspectable*) override {
    SetEvent(signal_->event);
    return S_OK;
  }

 private:
  std::atomic<ULONG> references_{1};
  std::shared_ptr<Signal> signal_;
};

class WgcStream : public MonitorStream {
 public:
  WgcStream(ComPtr<wgc::IGraphicsCaptureItem> item, wgc::SizeInt32 size, ComPtr<IInspectable> winrtDevice,
            ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context, std::shared_ptr<Signal> signal)
      : item_(std::move(item)), size_(size), winrtDevice_(std::move(winrtDevice)), device_(std::move(device)),
        context_(std::move(context)), signal_(std::move(signal)) {}

  ~WgcStream() override {
    if (pool_ && registered_) pool_->remove_FrameArrived(token_);
    closeObject(session_.Get());
    closeObject(pool_.Get());
    closeFrame();
    staging_.Reset();
    session_.Reset();
    pool_.Reset();
    item_.Reset();
  }

  std::int32_t itemWidth() const override { return size_.Width; }
  std::int32_t itemHeight() const override { return size_.Height; }

  void start() override {
    auto* statics = activationFactory<wgc::IDirect3D11CaptureFramePoolStatics2>(
        L"Windows.Graphics.Capture.Direct3D11CaptureFramePool", wgc::kIidFramePoolStatics2, framePoolStatics);
    check(statics->CreateFreeThreaded(winrtDevice_.Get(), wgc::kPixelFormatBgra8, 2, size_, pool_.GetAddressOf()));
    FrameHandler* handler = new FrameHandler(signal_);
    const HRESULT added = pool_->add_FrameArrived(handler, &token_);
    handler->Release();
    check(added);
    registered_ = true;
    check(pool_->CreateCaptureSession(item_.Get(), session_.GetAddressOf()));
    ComPtr<wgc::IGraphicsCaptureSession2> cursorOption;
    check(session_->QueryInterface(wgc::kIidCaptureSession2, reinterpret_cast<void**>(cursorOption.GetAddressOf())));
    check(cursorOption->put_IsCursorCaptureEnabled(0));
    trySetMinUpdateInterval();
    check(session_->StartCapture());
  }

  bool takeNewestFrame() override {
    for (int k = 0; k < 3; ++k) {
      ComPtr<wgc::IDirect3D11CaptureFrame> frame;
      check(pool_->TryGetNextFrame(frame.GetAddressOf()));
      if (!frame) break;
      closeFrame();
      frame_ = std::move(frame);
    }
    return frame_ != nullptr;
  }

  std::pair<std::int32_t, std::int32_t> frameContentSize() override {
    wgc::SizeInt32 size{};
    check(frame_->get_ContentSize(&size));
    return {size.Width, size.Height};
  }

  void* frameTexture() override {
    if (texture_) return texture_.Get();
    ComPtr<IInspectable> surface;
    check(frame_->get_Surface(surface.GetAddressOf()));
    ComPtr<wgc::IDirect3DDxgiInterfaceAccess> access;
    check(surface->QueryInterface(wgc::kIidDxgiInterfaceAccess, reinterpret_cast<void**>(access.GetAddressOf())));
    throwIfFailed(access->GetInterface(IID_ID3D11Texture2D, reinterpret_cast<void**>(texture_.GetAddressOf())),
                  "Capture frame texture");
    return texture_.Get();
  }

  void closeFrame() override {
    texture_.Reset();
    if (frame_) {
      closeObject(frame_.Get());
      frame_.Reset();
    }
  }

  MappedRows copyFrameAndMap() override { return copyAndMap(static_cast<ID3D11Texture2D*>(frameTexture())); }
  MappedRows copyTextureAndMap(void* texture) override { return copyAndMap(static_cast<ID3D11Texture2D*>(texture)); }

  MappedRows map() override {
    if (!staging_) throw std::runtime_error("No initial virtual display frame");
    D3D11_MAPPED_SUBRESOURCE mapped{};
    throwIfFailed(context_->Map(staging_.Get(), 0, D3D11_MAP_READ, 0, &mapped), "Capture frame readback");
    return MappedRows{static_cast<const std::uint8_t*>(mapped.pData), static_cast<std::int64_t>(mapped.RowPitch)};
  }

  void unmap() override { context_->Unmap(staging_.Get(), 0); }
  void* readbackTexture() override { return staging_.Get(); }

 private:
  MappedRows copyAndMap(ID3D11Texture2D* source) {
    if (!staging_) throwIfFailed(createReadbackTexture(device_.Get(), source, staging_), "Capture readback texture");
    context_->CopyResource(staging_.Get(), source);
    return map();
  }

  // A 1 ms minimum update interval where this Windows has the setting; nothing else on failure.
  bool trySetMinUpdateInterval() {
    ComPtr<wgc::IGraphicsCaptureSession5> interval;
    if (FAILED(session_->QueryInterface(wgc::kIidCaptureSession5, reinterpret_cast<void**>(interval.GetAddressOf())))) {
      return false;
    }
    return SUCCEEDED(interval->put_MinUpdateInterval(10000));
  }

  ComPtr<wgc::IGraphicsCaptureItem> item_;
  wgc::SizeInt32 size_;
  ComPtr<IInspectable> winrtDevice_;
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  std::shared_ptr<Signal> signal_;
  ComPtr<wgc::IDirect3D11CaptureFramePool> pool_;
  ComPtr<wgc::IGraphicsCaptureSession> session_;
  EventRegistrationToken token_{};
  bool registered_ = false;
  ComPtr<wgc::IDirect3D11CaptureFrame> frame_;
  ComPtr<ID3D11Texture2D> texture_;
  ComPtr<ID3D11Texture2D> staging_;
};

// The thread's Windows Runtime initialisation, undone when its owner goes (also when the
// owner's construction fails after it).
class RuntimeInitialization {
 public:
  void start() {
    const RuntimeApi& api = runtimeApi();
    if (api.roInitialize == nullptr || api.roUninitialize == nullptr) {
      throwIfFailed(kProcedureMissing, "Capture WinRT startup");
    }
    throwIfFailed(api.roInitialize(1), "Capture WinRT startup");  // RO_INIT_MULTITHREADED
    started_ = true;
  }
  ~RuntimeInitialization() {
    if (started_) runtimeApi().roUninitialize();
  }

 private:
  bool started_ = false;
};

class WgcBackend : public ModernBackend {
 public:
  explicit WgcBackend(std::shared_ptr<GraphicsDevice> given) {
    const RuntimeApi& api = runtimeApi();
    runtime_.start();
    signal_ = std::make_shared<Signal>();
    if (signal_->event == nullptr) throwIfFailed(HRESULT_FROM_WIN32(GetLastError()), "Capture frame event");
    if (!captureSupported()) throw std::runtime_error("Windows Graphics Capture unavailable");

    auto* given3d = dynamic_cast<D3DDevice*>(given.get());
    if (given3d != nullptr && !given3d->lost()) {
      device_ = std::move(given);
    } else {
      HRESULT hr = S_OK;
      ComPtr<ID3D11Device> device = createD3dDevice(D3D_DRIVER_TYPE_HARDWARE, &hr);
      bool warp = false;
      if (!device) {
        warp = true;
        device = createD3dDevice(D3D_DRIVER_TYPE_WARP, &hr);
        throwIfFailed(device ? S_OK : hr, "Capture WARP device");
      }
      device_ = std::make_shared<D3DDevice>(std::move(device), warp);
    }
    d3d_ = static_cast<D3DDevice*>(device_.get())->get();
    d3d_->GetImmediateContext(context_.GetAddressOf());
    ComPtr<IDXGIDevice> dxgi;
    throwIfFailed(d3d_->QueryInterface(IID_PPV_ARGS(dxgi.GetAddressOf())), "Capture DXGI device");
    if (api.createDirect3D11DeviceFromDxgiDevice == nullptr) throwIfFailed(kProcedureMissing, "Capture WinRT D3D device");
    ComPtr<IInspectable> inspectable;
    throwIfFailed(api.createDirect3D11DeviceFromDxgiDevice(dxgi.Get(), inspectable.GetAddressOf()),
                  "Capture WinRT D3D device");
    check(inspectable->QueryInterface(wgc::kIidDirect3DDevice, reinterpret_cast<void**>(winrtDevice_.GetAddressOf())));
    interop_ = activationFactory<wgc::IGraphicsCaptureItemInterop>(L"Windows.Graphics.Capture.GraphicsCaptureItem",
                                                                    wgc::kIidGraphicsCaptureItemInterop, itemInterop);
  }

  ~WgcBackend() override {
    winrtDevice_.Reset();
    context_.Reset();
    device_.reset();
    signal_.reset();
  }

  std::shared_ptr<GraphicsDevice> device() override { return device_; }

  std::vector<DesktopMonitor> monitors() override {
    std::vector<DesktopMonitor> list;
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR monitor, HDC, LPRECT rect, LPARAM data) -> BOOL {
          reinterpret_cast<std::vector<DesktopMonitor>*>(data)->push_back(DesktopMonitor{
              reinterpret_cast<std::uintptr_t>(monitor), capture::PixelRect{rect->left, rect->top, rect->right, rect->bottom}});
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&list));
    return list;
  }

  std::unique_ptr<MonitorStream> createItem(const DesktopMonitor& monitor) override {
    ComPtr<wgc::IGraphicsCaptureItem> item;
    throwIfFailed(interop_->CreateForMonitor(reinterpret_cast<HMONITOR>(monitor.handle), wgc::kIidGraphicsCaptureItem,
                                             reinterpret_cast<void**>(item.GetAddressOf())),
                  "Capture selected monitor");
    wgc::SizeInt32 size{};
    check(item->get_Size(&size));
    ComPtr<ID3D11Device> device(d3d_);
    return std::make_unique<WgcStream>(std::move(item), size, winrtDevice_, std::move(device), context_, signal_);
  }

  void* frameEvent() override { return signal_->event; }
  void resetFrameEvent() override { ResetEvent(signal_->event); }
  void waitFrameEvent(std::uint32_t milliseconds) override { WaitForSingleObject(signal_->event, milliseconds); }
  void flush() override { context_->Flush(); }

 private:
  RuntimeInitialization runtime_;  // first in, last out
  std::shared_ptr<Signal> signal_;
  std::shared_ptr<GraphicsDevice> device_;
  ID3D11Device* d3d_ = nullptr;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<IInspectable> winrtDevice_;
  wgc::IGraphicsCaptureItemInterop* interop_ = nullptr;  // the process's cached factory
};

}  // namespace

std::unique_ptr<ModernBackend> openWindowsGraphicsCapture(std::shared_ptr<GraphicsDevice> device) {
  return std::make_unique<WgcBackend>(std::move(device));
}

bool isWindowsGraphicsCaptureSupported() {
  try {
    return captureSupported();
  } catch (const std::exception&) {
    return false;
  }
}

void warmUpWindowsGraphicsCapture(GraphicsDevice* device) {
  const RuntimeApi& api = runtimeApi();
  if (api.roInitialize == nullptr) return;
  const HRESULT hr = api.roInitialize(1);
  if (SUCCEEDED(hr) || hr == kChangedMode) {
    try {
      if (captureSupported()) {
        activationFactory<wgc::IGraphicsCaptureItemInterop>(L"Windows.Graphics.Capture.GraphicsCaptureItem",
                                                            wgc::kIidGraphicsCaptureItemInterop, itemInterop);
        auto* d3d = dynamic_cast<D3DDevice*>(device);
        if (d3d != nullptr && api.createDirect3D11DeviceFromDxgiDevice != nullptr) {
          ComPtr<IDXGIDevice> dxgi;
          ComPtr<IInspectable> winrtDevice;
          if (SUCCEEDED(d3d->get()->QueryInterface(IID_PPV_ARGS(dxgi.GetAddressOf())))) {
            api.createDirect3D11DeviceFromDxgiDevice(dxgi.Get(), winrtDevice.GetAddressOf());
          }
        }
      }
    } catch (const std::exception&) {
    }
  }
  if (SUCCEEDED(hr)) api.roUninitialize();
}

}  // namespace host
