// A scripted NVENC runtime: the two library exports and a function list whose entry points act
// on fake sessions. Each session's "hardware" is an x264 encoder on its own thread, which writes
// the bitstream buffer and signals the completion event as the real runtime does in
// asynchronous mode. The script sets statuses, capabilities, completion delays (on the fake
// clock), LOCK_BUSY answers, missing entries and output mangling per picture.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "media/encode/gpu/gpu_fakes_testing.h"
#include "media/encode/gpu/nvenc_api.h"
#include "media/encode/gpu/nvenc_encoder.h"

namespace host::testing {

struct NvencScript {
  bool libraryPresent = true;
  bool versionExport = true;
  std::uint32_t maxVersion = 0xC0;
  gpu::nvenc::Status versionStatus = 0;
  gpu::nvenc::Status createInstanceStatus = 0;
  // Entry points the function list leaves empty, by published name.
  std::set<std::string> missingEntries;
  gpu::nvenc::Status openStatus = 0;
  // Capability values; capabilities not listed read as 0.
  std::map<std::uint32_t, int> caps;
  std::map<std::uint32_t, gpu::nvenc::Status> capsStatus;
  std::vector<gpu::nvenc::Guid> profiles;
  std::vector<std::uint32_t> inputFormats;
  gpu::nvenc::Status presetStatus = 0;
  gpu::nvenc::Status initializeStatus = 0;
  gpu::nvenc::Status createInputStatus = 0;
  gpu::nvenc::Status registerFlushStatus = 0;
  // Pitch of the locked input buffers (0: the width rounded up to 64).
  std::uint32_t lockPitch = 0;
  // Per picture number.
  std::map<int, gpu::nvenc::Status> encodeStatus;
  std::map<int, int> lockBusy;
  std::map<int, std::uint32_t> completionDelayMs;
  std::set<int> ignoreForceIdr;
  std::map<int, std::function<void(std::vector<std::uint8_t>& bytes, std::uint64_t& timestamp,
                                    std::uint32_t& pictureType)>>
      mangle;
  // The end-of-stream picture of a teardown signals its event.
  bool flushCompletes = true;
  gpu::nvenc::Status destroyStatus = 0;
  gpu::nvenc::Status unregisterEventStatus = 0;
  gpu::nvenc::Status reconfigureStatus = 0;
  gpu::nvenc::Status invalidateStatus = 0;
  gpu::nvenc::Status registerResourceStatus = 0;

  NvencScript();
};

// What the runtime was asked to do.
struct NvencRecord {
  int sessionsOpened = 0;
  int sessionsDestroyed = 0;
  void* openedDevice = nullptr;
  std::uint32_t openedApiVersion = 0;
  std::uint32_t presetTuning = 0;
  std::shared_ptr<gpu::nvenc::InitializeParams> init;
  std::shared_ptr<gpu::nvenc::Config> initConfig;
  std::vector<std::shared_ptr<gpu::nvenc::Config>> reconfiguredConfigs;
  std::vector<std::uint32_t> reconfigureFlags;
  std::vector<std::uint32_t> pictureFlags;
  std::vector<std::uint64_t> pictureTimestamps;
  std::vector<std::uint64_t> invalidated;
  int registered = 0;
  int unregistered = 0;
  int mapped = 0;
  int unmapped = 0;
  int eosPictures = 0;
  int eventsRegistered = 0;
  int eventsUnregistered = 0;
};

class FakeNvencRuntime {
 public:
  explicit FakeNvencRuntime(FakeClock& clock);
  ~FakeNvencRuntime();
  FakeNvencRuntime(const FakeNvencRuntime&) = delete;
  FakeNvencRuntime& operator=(const FakeNvencRuntime&) = delete;

  NvencScript script;
  FakeClock& clock;

  gpu::NvencRuntimeAccess access();
  NvencRecord record() const;
  // Events created and not yet closed.
  int openEvents() const;
  bool libraryLoaded() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A complete environment on one NVIDIA adapter of machine.
gpu::NvencEnvironment nvencEnvironment(FakeGpuMachine& machine, FakeNvencRuntime& runtime,
                                       gpu::NvencAdmission& admission);
gpu::Adapter nvidiaAdapter(std::uint64_t luid = 0x0000000100000010ull);

}  // namespace host::testing
