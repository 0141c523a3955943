// A scripted Intel hardware encoder transform behind IntelTransformAccess: MFTEnum2 finds the
// scripted transforms; each one answers its attribute, stream, type and ICodecAPI calls from its
// script, and runs asynchronously through an event queue (need-input, have-output) that the
// backend pumps. Its "hardware" encodes with x264; it can answer in AVCC form (length-prefixed
// pictures, sequence headers only in the output type), deliver late, change its output format,
// or break the event protocol.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "media/encode/gpu/gpu_fakes_testing.h"
#include "media/encode/gpu/qsv_mft_encoder.h"

namespace host::testing {

struct IntelTransformScript {
  std::int32_t activateResult = 0;
  std::uint32_t async = 1;
  std::uint32_t urlLength = 24;
  std::uint32_t d3d11Aware = 1;
  std::uint32_t inputs = 1;
  std::uint32_t outputs = 1;
  std::int32_t streamIdsResult = gpu::kENotImpl;
  std::uint32_t inputStreamId = 0;
  std::uint32_t outputStreamId = 0;
  // What GetValue of the B-picture count reads (the transform keeps its own count).
  std::uint32_t bPictureCount = 0;
  // What GetValue of the mean bitrate reads instead of the value set (0: the value set).
  std::uint32_t meanBitrateReadBack = 0;
  std::int32_t setCodecResult = 0;
  bool changesFrameSize = false;
  bool providesSamples = false;
  // Pictures in AVCC form: length-prefixed, IDR pictures without SPS and PPS, whose sequence
  // headers are an AVC decoder configuration record in MF_MT_MPEG_SEQUENCE_HEADER.
  bool avcc = false;
  // Per picture number.
  std::map<int, int> lateOutputPumps;   // empty pumps before the have-output event
  std::set<int> extraNeedInput;         // four more need-input events after the picture
  std::set<int> doubleHaveOutput;
  std::set<int> errorEvent;
  std::map<int, int> streamChanges;     // MF_E_TRANSFORM_STREAM_CHANGE answers before the output
  std::set<int> wrongTime;
};

struct IntelScript {
  bool hasEnum2 = true;
  gpu::MfSteps enumerateSteps;
  std::vector<IntelTransformScript> transforms{IntelTransformScript{}};
};

struct IntelRecord {
  std::uint64_t enumeratedLuid = 0;
  std::vector<int> activated;       // transform indexes, in order
  std::vector<int> shutDown;
  void* deviceManager = nullptr;
  bool unlocked = false;
  std::map<gpu::CodecProperty, gpu::CodecValue> codecValues;  // last value set
  std::vector<bool> keyForced;                                 // ForceKeyFrame before each input
  std::vector<std::int64_t> inputTimes;
  std::vector<std::int64_t> inputDurations;
  int flushes = 0;
  int endStreams = 0;
  int streaming = 0;
};

class FakeIntelRuntime {
 public:
  FakeIntelRuntime(FakeClock& clock, FakeGpuMachine& machine);
  ~FakeIntelRuntime();
  FakeIntelRuntime(const FakeIntelRuntime&) = delete;
  FakeIntelRuntime& operator=(const FakeIntelRuntime&) = delete;

  IntelScript script;
  IntelRecord record;
  FakeClock& clock;
  FakeGpuMachine& machine;

  gpu::IntelTransformAccess access();
};

gpu::QsvMftEnvironment qsvEnvironment(FakeGpuMachine& machine, FakeIntelRuntime& runtime);
gpu::Adapter intelAdapter(std::uint64_t luid = 0x0000000100000030ull);

}  // namespace host::testing
