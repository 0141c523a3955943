// The Windows bindings of the GPU encoders against the real system: the runtimes are looked for
// where the drivers install them, and Media Foundation is asked for the adapter's hardware
// encoders. Where none is installed (Wine, a machine without the vendor's driver) each backend
// must end with its own "not installed" report. The adapters are scripted, so that the runtime
// step is reached on any machine.
#include <windows.h>
#include <dxgi1_6.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "media/encode/video_encoder.h"
#include "media/encode/gpu/amf_encoder.h"
#include "media/encode/gpu/amf_fake_testing.h"
#include "media/encode/gpu/gpu_encoder.h"
#include "media/encode/gpu/nvenc_encoder.h"
#include "media/encode/gpu/nvenc_fake_testing.h"
#include "media/encode/gpu/qsv_fake_testing.h"
#include "media/encode/gpu/qsv_mft_encoder.h"

namespace host {
namespace {

bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

bool systemLibraryPresent(const wchar_t* name) {
  HMODULE library = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) return false;
  FreeLibrary(library);
  return true;
}

using testing::failureOf;

TEST(GpuRuntimesWindows, NvencWithoutItsRuntimeReportsCode35) {
  if (systemLibraryPresent(L"nvEncodeAPI64.dll")) GTEST_SKIP() << "this machine has the NVENC runtime";
  testing::FakeGpuMachine machine;
  machine.adapters.push_back({testing::describeAdapter(testing::nvidiaAdapter())});
  gpu::NvencAdmission admission;
  gpu::NvencEnvironment environment;
  environment.devices = machine.access();
  environment.runtime = gpu::windowsNvencRuntimeAccess();
  environment.memory = testing::plentifulMemory();
  environment.admission = &admission;
  const auto failure = failureOf([&] {
    gpu::makeNvencEncoder(environment, 320, 240, 30, 2000000, testing::nvidiaAdapter(), nullptr);
  });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code(), 35);
  EXPECT_STREQ(failure->what(), "Installed NVENC driver API unavailable");
  EXPECT_EQ(admission.activeSessions(), 0u);
  EXPECT_FALSE(admission.fenced());
}

TEST(GpuRuntimesWindows, AmfWithoutItsRuntimeReportsCode35) {
  if (systemLibraryPresent(L"amfrt64.dll")) GTEST_SKIP() << "this machine has the AMF runtime";
  testing::FakeGpuMachine machine;
  machine.adapters.push_back({testing::describeAdapter(testing::amdAdapter())});
  gpu::AmfEnvironment environment;
  environment.devices = machine.access();
  environment.runtime = gpu::windowsAmfRuntimeAccess();
  environment.memory = testing::plentifulMemory();
  const auto failure = failureOf([&] {
    gpu::makeAmfEncoder(environment, 320, 240, 30, 2000000, testing::amdAdapter());
  });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code(), 35);
  EXPECT_STREQ(failure->what(), "Installed AMD AMF runtime is unavailable");
}

TEST(GpuRuntimesWindows, IntelPathFindsNoTransformForAnAdapterWithoutOne) {
  MediaFoundationScope scope;
  testing::FakeGpuMachine machine;
  // A LUID no adapter of any machine has: Media Foundation lists no encoder for it.
  const gpu::Adapter adapter = testing::intelAdapter(0x7FFFFFF0FFFFFFF0ull);
  machine.adapters.push_back({testing::describeAdapter(adapter)});
  gpu::QsvMftEnvironment environment;
  environment.devices = machine.access();
  environment.transforms = gpu::windowsIntelTransformAccess();
  environment.memory = testing::plentifulMemory();
  const auto failure = failureOf([&] {
    gpu::makeQsvMftEncoder(environment, 320, 240, 30, 2000000, adapter);
  });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code(), 37);
  EXPECT_STREQ(failure->what(), "Selected Intel adapter has no bounded hardware H264 encoder inventory");
}

// The hardware adapters DXGI itself lists, in the order the inventory asks for them: LUID
// (HighPart above LowPart), vendor, device and description (converted by the system).
std::vector<gpu::Adapter> dxgiHardwareAdapters() {
  std::vector<gpu::Adapter> found;
  Microsoft::WRL::ComPtr<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(&factory)))) return found;
  Microsoft::WRL::ComPtr<IDXGIFactory6> byPreference;
  factory.As(&byPreference);
  for (UINT index = 0;; ++index) {
    Microsoft::WRL::ComPtr<IDXGIAdapter1> adapter;
    const HRESULT hr = byPreference ? byPreference->EnumAdapterByGpuPreference(
                                         index, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE, IID_PPV_ARGS(&adapter))
                                   : factory->EnumAdapters1(index, &adapter);
    if (FAILED(hr)) break;
    DXGI_ADAPTER_DESC1 desc{};
    if (FAILED(adapter->GetDesc1(&desc)) || (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0) continue;
    char name[1024] = {};
    WideCharToMultiByte(CP_UTF8, 0, desc.Description, -1, name, sizeof(name), nullptr, nullptr);
    const std::uint64_t luid = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(desc.AdapterLuid.HighPart)) << 32) |
                               desc.AdapterLuid.LowPart;
    found.push_back({luid, desc.VendorId, desc.DeviceId, name});
  }
  return found;
}

// Under Wine without a display the DXGI factory itself is refused: the inventory and with it
// the whole GPU path answer 33, which the encoder owner falls back from. Read, it holds what
// DXGI lists of the machine's hardware adapters: each once, named, none of them the system's
// software renderer.
TEST(GpuRuntimesWindows, AdapterInventoryIsReadOrRefusedWithCode33) {
  std::vector<gpu::Adapter> adapters;
  const auto inventory = failureOf([&] { adapters = gpu::listAdapters(); });
  if (!inventory) {
    const std::vector<gpu::Adapter> expected = dxgiHardwareAdapters();
    ASSERT_EQ(adapters.size(), expected.size());
    std::set<std::uint64_t> luids;
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      const gpu::Adapter& adapter = adapters[i];
      SCOPED_TRACE(adapter.name);
      EXPECT_EQ(adapter.luid, expected[i].luid);
      EXPECT_EQ(adapter.vendorId, expected[i].vendorId);
      EXPECT_EQ(adapter.deviceId, expected[i].deviceId);
      EXPECT_EQ(adapter.name, expected[i].name);
      EXPECT_NE(adapter.luid, 0u);
      EXPECT_TRUE(luids.insert(adapter.luid).second) << "listed twice";
      EXPECT_FALSE(adapter.name.empty());
      EXPECT_LE(adapter.name.size(), 512u);
      EXPECT_FALSE(adapter.vendorId == 0x1414 && adapter.deviceId == 0x8C) << "the software renderer";
    }
  }
  const auto created = failureOf([&] {
    gpu::createEncoder(320, 240, 30, 2000000, gpu::Selection{1, std::nullopt, true}, std::nullopt, nullptr);
  });
  if (inventory) {
    EXPECT_EQ(inventory->code(), 33) << inventory->what();
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->code(), 33);
    EXPECT_STREQ(created->what(), inventory->what());
  } else if (underWine()) {
    ASSERT_TRUE(created.has_value()) << "Wine has no GPU encoder runtime";
    EXPECT_TRUE(isValidGpuFallbackCode(created->code()));
  }
}

}  // namespace
}  // namespace host
