// A scripted AMF runtime: AMFQueryVersion and AMFInit, and the factory, context, encoder
// component, capabilities, surfaces, planes and output buffers as objects with the published
// virtual tables. The component keeps its properties as AMF does, so that reading them back
// shows what stuck; its "hardware" encodes with x264 at the level the backend chose. The script
// sets results, capabilities, refused or drifting properties, output delays, extra outputs and
// device loss.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media/encode/gpu/amf_api.h"
#include "media/encode/gpu/amf_encoder.h"
#include "media/encode/gpu/gpu_fakes_testing.h"

namespace host::testing {

struct AmfScript {
  bool libraryPresent = true;
  bool queryVersionExport = true;
  std::uint64_t version = gpu::amf::kRequiredVersion;
  gpu::amf::Result queryVersionResult = gpu::amf::kOk;
  gpu::amf::Result initResult = gpu::amf::kOk;
  gpu::amf::Result createContextResult = gpu::amf::kOk;
  gpu::amf::Result initDx11Result = gpu::amf::kOk;
  // GetDX11Device answers with a device of another adapter.
  bool contextSwapsDevice = false;
  gpu::amf::Result createComponentResult = gpu::amf::kOk;
  std::int32_t acceleration = gpu::amf::kAccelHardware;
  std::int32_t minWidth = 64, maxWidth = 4096, minHeight = 64, maxHeight = 2304;
  std::vector<std::pair<std::int32_t, bool>> formats;
  std::vector<std::pair<std::int32_t, bool>> memoryTypes;
  // Capability properties (64-bit integers); a missing one reads as absent.
  std::map<std::wstring, std::int64_t> caps;
  // Component properties whose SetProperty fails, before and after Init.
  std::set<std::wstring> refused;
  std::set<std::wstring> refusedAfterInit;
  // Component properties that read back another value once Init ran.
  std::map<std::wstring, std::int64_t> driftAfterInit;
  std::set<std::wstring> notRuntimeWritable;
  gpu::amf::Result componentInitResult = gpu::amf::kOk;
  // Per picture number.
  std::map<int, gpu::amf::Result> submitResult;
  std::map<int, int> repeatsBeforeOutput;
  std::set<int> extraOutput;
  std::map<int, std::function<void(std::vector<std::uint8_t>& bytes, std::int64_t& pts,
                                    std::int64_t& dataType)>>
      mangle;

  AmfScript();
};

struct AmfRecord {
  std::map<std::wstring, std::int64_t> setIntegers;  // last value set on the component
  std::vector<std::wstring> setOrder;
  std::vector<bool> keyRequests;                      // ForcePictureType == IDR per picture
  std::vector<std::int64_t> pictureTimes;             // surface pts per picture
  std::uint64_t initVersion = 0;
  void* initDx11Device = nullptr;
  int terminated = 0;
};

class FakeAmfRuntime {
 public:
  FakeAmfRuntime(FakeClock& clock, FakeGpuMachine& machine);
  ~FakeAmfRuntime();
  FakeAmfRuntime(const FakeAmfRuntime&) = delete;
  FakeAmfRuntime& operator=(const FakeAmfRuntime&) = delete;

  AmfScript script;
  FakeClock& clock;
  FakeGpuMachine& machine;

  gpu::AmfRuntimeAccess access();
  AmfRecord record() const;
  // A component property as the runtime holds it now.
  std::optional<std::int64_t> componentInteger(const std::wstring& name) const;
  // AMF objects handed out and not yet released (the factory is not counted).
  int liveObjects() const;
  bool libraryLoaded() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

gpu::AmfEnvironment amfEnvironment(FakeGpuMachine& machine, FakeAmfRuntime& runtime);
gpu::Adapter amdAdapter(std::uint64_t luid = 0x0000000100000020ull);

}  // namespace host::testing
