/*
 * Answers the backend's Media Foundation calls from a script and notes what was called in a shared
 * record. The closures from access and the transforms they create refer back to one runtime, which
 * must outlive them; scripts are looked up on each call, so an edit shows at once. A picture
 * enters through processInput, is encoded there, waits in a single slot behind a have-output
 * event, and leaves through processOutput, which queues the next need-input event. Types and
 * samples arrive by base reference and are cast to the fakes, so they must come from this
 * runtime's own factories.
 */
#include "media/encode/gpu/qsv_fake_testing.h"

#include <deque>
#include <map>
#include <optional>

namespace host::testing {

namespace {

// The high bit makes these values negative once cast, which is what the backend's check tests for;
// unsigned values would pass as success.
constexpr std::int32_t kNotFound = static_cast<std::int32_t>(0xC00D36E6);
constexpr std::int32_t kNeedMoreInput = static_cast<std::int32_t>(0xC00D6D72);
constexpr std::int32_t kInvalidArg = static_cast<std::int32_t>(0x80070057);

// Values live in one map per value kind, so a number stored with setUint32 is not found by
// getUint64. The class is copyable because the transform takes snapshots of the types it is given.
class FakeMediaType final : public gpu::MfMediaType {
 public:
  std::map<gpu::MfKey, gpu::MfGuid> guids;
  std::map<gpu::MfKey, std::uint32_t> uint32s;
  std::map<gpu::MfKey, std::uint64_t> uint64s;
  std::map<gpu::MfKey, std::vector<std::uint8_t>> blobs;

  std::int32_t setGuid(gpu::MfKey key, gpu::MfGuid value) override {
    guids[key] = value;
    return 0;
  }
  std::int32_t setUint32(gpu::MfKey key, std::uint32_t value) override {
    uint32s[key] = value;
    return 0;
  }
  std::int32_t setUint64(gpu::MfKey key, std::uint64_t value) override {
    uint64s[key] = value;
    return 0;
  }
  std::int32_t getGuid(gpu::MfKey key, gpu::MfGuid& value) override { return get(guids, key, value); }
  std::int32_t getUint32(gpu::MfKey key, std::uint32_t& value) override { return get(uint32s, key, value); }
  std::int32_t getUint64(gpu::MfKey key, std::uint64_t& value) override { return get(uint64s, key, value); }
  std::int32_t getBlobSize(gpu::MfKey key, std::uint32_t& size) override {
    const auto found = blobs.find(key);
    if (found == blobs.end()) return kNotFound;
    size = static_cast<std::uint32_t>(found->second.size());
    return 0;
  }
  std::int32_t getBlob(gpu::MfKey key, std::vector<std::uint8_t>& bytes) override {
    const auto found = blobs.find(key);
    // The caller must size the vector from getBlobSize first. A vector that is too small gets the
    // same answer as a missing key, and a larger one shrinks to the blob's size.
    if (found == blobs.end() || bytes.size() < found->second.size()) return kNotFound;
    bytes = found->second;
    return 0;
  }

 private:
  // On a miss the caller's value is left untouched, so defaults set before the call survive.
  template <typename Map, typename Value>
  static std::int32_t get(const Map& map, gpu::MfKey key, Value& value) {
    const auto found = map.find(key);
    if (found == map.end()) return kNotFound;
    value = found->second;
    return 0;
  }
};

class FakeBuffer final : public gpu::MfBuffer {
 public:
  // Borrows the sample's bytes without copying, so the sample must outlive the buffer and keep its
  // vector unchanged while the locked pointer is in use.
  explicit FakeBuffer(std::vector<std::uint8_t>* bytes) : bytes_(bytes) {}
  std::int32_t lock(const std::uint8_t*& data, std::uint32_t& length) override {
    data = bytes_->data();
    length = static_cast<std::uint32_t>(bytes_->size());
    return 0;
  }
  std::int32_t unlock() override { return 0; }

 private:
  std::vector<std::uint8_t>* bytes_;
};

// Serves both directions: NV12 bytes on the way in, the encoded picture on the way out.
class FakeSample final : public gpu::MfSample {
 public:
  std::vector<std::uint8_t> bytes;
  std::int64_t time = -1;
  std::int64_t duration = 0;
  std::int32_t setTime(std::int64_t t) override {
    time = t;
    return 0;
  }
  std::int32_t setDuration(std::int64_t d) override {
    duration = d;
    return 0;
  }
  std::int32_t getTime(std::int64_t& t) override {
    t = time;
    return 0;
  }
  std::int32_t contiguousBuffer(std::unique_ptr<gpu::MfBuffer>& buffer) override {
    buffer = std::make_unique<FakeBuffer>(&bytes);
    return 0;
  }
};

class FakeManager final : public gpu::MfDeviceManager {
 public:
  // The address only serves as an identity that the record can keep; nothing here reads through
  // it.
  void* native() override { return this; }
};

// An AVC decoder configuration record holding these parameter sets.
std::vector<std::uint8_t> configurationRecord(const std::vector<std::uint8_t>& sps,
                                              const std::vector<std::uint8_t>& pps) {
  // Six fixed bytes come first. Profile and level are taken from the SPS, or 66 and 30 when it is
  // too short to hold them. The low five bits of 0xE1 give an SPS count of 1, which intelToAnnexB
  // reads with its 0x1F mask.
  std::vector<std::uint8_t> out = {1, sps.size() > 1 ? sps[1] : std::uint8_t(66), 0xC0,
                                   sps.size() > 3 ? sps[3] : std::uint8_t(30), 0xFF, 0xE1};
  // Lengths are two bytes, high byte first: an SPS of 300 bytes is written as 01 2C.
  out.push_back(static_cast<std::uint8_t>(sps.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(sps.size()));
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(1);
  out.push_back(static_cast<std::uint8_t>(pps.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(pps.size()));
  out.insert(out.end(), pps.begin(), pps.end());
  return out;
}

class FakeTransform final : public gpu::MfTransform {
 public:
  FakeTransform(FakeIntelRuntime& runtime, int index) : runtime_(runtime), index_(index) {}

  // Looked up by index on each call rather than cached, so the script list must not become shorter
  // than this index while the transform lives.
  const IntelTransformScript& script() const { return runtime_.script.transforms[static_cast<std::size_t>(index_)]; }

  std::int32_t activate() override {
    // Recorded before the result is returned, so a scripted activation failure still appears in
    // the list.
    runtime_.record.activated.push_back(index_);
    return script().activateResult;
  }
  std::int32_t getAttributes() override { return 0; }
  std::int32_t attributeUint32(gpu::MfKey key, std::uint32_t& value) override {
    if (key == gpu::MfKey::transformAsync) {
      value = script().async;
      return 0;
    }
    if (key == gpu::MfKey::d3d11Aware) {
      value = script().d3d11Aware;
      return 0;
    }
    return kNotFound;
  }
  std::int32_t attributeStringLength(gpu::MfKey key, std::uint32_t& length) override {
    // A scripted length of zero stands for a transform without the hardware URL attribute.
    if (key != gpu::MfKey::hardwareUrl || script().urlLength == 0) return kNotFound;
    length = script().urlLength;
    return 0;
  }
  std::int32_t setAttributeUint32(gpu::MfKey key, std::uint32_t value) override {
    if (key == gpu::MfKey::transformAsyncUnlock && value == 1) runtime_.record.unlocked = true;
    return 0;
  }
  std::int32_t queryEventGenerator() override { return 0; }
  std::int32_t queryCodecApi() override { return 0; }
  std::int32_t streamCount(std::uint32_t& inputs, std::uint32_t& outputs) override {
    inputs = script().inputs;
    outputs = script().outputs;
    return 0;
  }
  std::int32_t streamIds(std::uint32_t& input, std::uint32_t& output) override {
    // The ids are written even when the result is a failure. The default result, kENotImpl, makes
    // the backend use stream 0 for both, so other scripted ids need a successful result to be
    // used.
    input = script().inputStreamId;
    output = script().outputStreamId;
    return script().streamIdsResult;
  }
  std::int32_t processMessage(gpu::MfMessage message, void* param) override {
    switch (message) {
      case gpu::MfMessage::setD3DManager:
        runtime_.record.deviceManager = param;
        break;
      case gpu::MfMessage::beginStreaming:
        runtime_.record.streaming += 1;
        break;
      case gpu::MfMessage::startOfStream:
        // The first need-input event comes from here; without this message an encode call would
        // wait for input until its deadline.
        events_.push_back(gpu::kMeTransformNeedInput);
        break;
      case gpu::MfMessage::commandFlush:
        runtime_.record.flushes += 1;
        break;
      case gpu::MfMessage::endStreaming:
        runtime_.record.endStreams += 1;
        break;
    }
    return 0;
  }
  std::int32_t setCodecValue(gpu::CodecProperty property, gpu::CodecValue value) override {
    // A scripted failure returns before recording, so codecValues holds accepted values only.
    if (script().setCodecResult != 0) return script().setCodecResult;
    runtime_.record.codecValues[property] = value;
    // Stays set until the next processInput uses and clears it, so one request forces one picture.
    if (property == gpu::CodecProperty::forceKeyFrame) forceKey_ = value.value != 0;
    return 0;
  }
  std::int32_t getCodecValue(gpu::CodecProperty property, gpu::CodecValue& value) override {
    value = {gpu::kVtUi4, 0};
    if (property == gpu::CodecProperty::bPictureCount) {
      // Answered from the script even after a set, which lets a test play an encoder that ignores
      // the request for zero B pictures.
      value.value = script().bPictureCount;
      return 0;
    }
    const auto found = runtime_.record.codecValues.find(property);
    if (found == runtime_.record.codecValues.end()) return kNotFound;
    value = found->second;
    // The override applies only once a bitrate has been set. With 4000000 set and 3000000
    // scripted, the read gives 3000000 and the backend's setBitrate returns false.
    if (property == gpu::CodecProperty::meanBitRate && script().meanBitrateReadBack != 0) {
      value.value = script().meanBitrateReadBack;
    }
    return 0;
  }
  std::int32_t setOutputType(std::uint32_t stream, gpu::MfMediaType& type, bool testOnly) override {
    if (stream != script().outputStreamId) return kInvalidArg;
    // A test-only call checks the stream id and stores nothing. A real call copies the type, so
    // the caller may destroy its own afterwards.
    if (!testOnly) output_ = static_cast<FakeMediaType&>(type);
    return 0;
  }
  std::int32_t setInputType(std::uint32_t stream, gpu::MfMediaType& type, bool testOnly) override {
    if (stream != script().inputStreamId) return kInvalidArg;
    if (!testOnly) input_ = static_cast<FakeMediaType&>(type);
    return 0;
  }
  std::int32_t outputCurrentType(std::uint32_t stream, std::unique_ptr<gpu::MfMediaType>& type) override {
    if (stream != script().outputStreamId || !output_) return kInvalidArg;
    auto current = std::make_unique<FakeMediaType>(*output_);
    // The low half of the packed size is the height, so 1920x1080 is reported as 1920x1082. The
    // change is made on a fresh copy and does not add up over repeated calls.
    if (script().changesFrameSize) current->uint64s[gpu::MfKey::frameSize] += 2;
    // The sequence header exists only after a picture with both parameter sets has been encoded.
    if (script().avcc && !sps_.empty()) {
      current->blobs[gpu::MfKey::sequenceHeader] = configurationRecord(sps_, pps_);
    }
    type = std::move(current);
    return 0;
  }
  gpu::MfEvent nextEvent() override {
    gpu::MfEvent event;
    // Empty answers come before anything queued. With a late count of 3, the next three polls
    // report no event and the fourth delivers the first one waiting.
    if (emptyPumps_ > 0) {
      emptyPumps_ -= 1;
      event.getResult = gpu::kMfENoEventsAvailable;
      return event;
    }
    if (events_.empty()) {
      event.getResult = gpu::kMfENoEventsAvailable;
      return event;
    }
    event.type = events_.front();
    events_.pop_front();
    return event;
  }
  std::int32_t processInput(std::uint32_t stream, gpu::MfSample& sample) override {
    if (stream != script().inputStreamId) return kInvalidArg;
    auto& input = static_cast<FakeSample&>(sample);
    // Numbering starts at 0 and advances only for inputs on the right stream; the per-picture
    // script entries use these numbers.
    const int picture = picture_++;
    runtime_.record.keyForced.push_back(forceKey_);
    runtime_.record.inputTimes.push_back(input.time);
    runtime_.record.inputDurations.push_back(input.duration);
    // Created on the first input because size, rate and bitrate come from the output type, which
    // must be set by then. Later type or bitrate changes do not reach it.
    if (!hardware_) {
      std::uint64_t size = 0;
      std::uint64_t rate = 0;
      output_->getUint64(gpu::MfKey::frameSize, size);
      output_->getUint64(gpu::MfKey::frameRate, rate);
      std::uint32_t bitrate = 0;
      output_->getUint32(gpu::MfKey::averageBitrate, bitrate);
      width_ = static_cast<std::int32_t>(size >> 32);
      height_ = static_cast<std::int32_t>(size & 0xFFFFFFFF);
      hardware_ = std::make_unique<FakeHardware>(width_, height_, static_cast<std::uint32_t>(rate >> 32), bitrate);
    }
    // Sample times are ten times the backend's timestamps, so dividing by ten gives the original
    // value back.
    std::vector<std::uint8_t> bytes = hardware_->encode(input.bytes.data(), static_cast<std::uint64_t>(input.time / 10), forceKey_);
    forceKey_ = false;
    const auto sps = nalUnits(bytes, 7);
    const auto pps = nalUnits(bytes, 8);
    // Kept from the last picture that carried both, since the AVCC form strips them from the
    // picture and outputCurrentType has to supply them.
    if (!sps.empty() && !pps.empty()) {
      sps_ = sps[0];
      pps_ = pps[0];
    }
    if (script().avcc) bytes = lengthPrefixed(withoutNalType(withoutNalType(bytes, 7), 8));
    // A scripted wrong time is off by a single unit, enough to fail the backend's exact
    // comparison.
    pending_ = Pending{std::move(bytes), script().wrongTime.count(picture) != 0 ? input.time + 1 : input.time, picture};
    if (const auto late = script().lateOutputPumps.find(picture); late != script().lateOutputPumps.end()) {
      emptyPumps_ = late->second;
    }
    // Queued ahead of the have-output event, so the backend meets the error before it can collect
    // the picture.
    if (script().errorEvent.count(picture) != 0) events_.push_back(gpu::kMeError);
    events_.push_back(gpu::kMeTransformHaveOutput);
    if (script().doubleHaveOutput.count(picture) != 0) events_.push_back(gpu::kMeTransformHaveOutput);
    if (script().extraNeedInput.count(picture) != 0) {
      // The backend tolerates four unused input requests. The picture has just used one up, so the
      // fifth event here is the one that breaks the bound.
      for (int i = 0; i < 5; ++i) events_.push_back(gpu::kMeTransformNeedInput);
    }
    return 0;
  }
  std::int32_t outputStreamInfo(std::uint32_t stream, std::uint32_t& flags, std::uint32_t& size) override {
    if (stream != script().outputStreamId) return kInvalidArg;
    flags = script().providesSamples ? gpu::kOutputProvidesSamples : 0;
    size = 4096;
    return 0;
  }
  std::int32_t processOutput(std::uint32_t stream, std::unique_ptr<gpu::MfSample>& sample,
                             std::uint32_t& status) override {
    status = 0;
    if (stream != script().outputStreamId) return kInvalidArg;
    if (!pending_) return kNeedMoreInput;
    // Counts the answers already given for this picture. A scripted 1 reports one format change
    // and then delivers; a scripted 2 exceeds what the backend accepts. The picture stays pending
    // meanwhile.
    auto& changes = streamChanges_[pending_->picture];
    if (const auto scripted = script().streamChanges.find(pending_->picture);
        scripted != script().streamChanges.end() && changes < scripted->second) {
      changes += 1;
      return gpu::kMfETransformStreamChange;
    }
    if (script().providesSamples) {
      // Sample ownership is strict both ways: a transform that provides samples must be passed
      // null, and one that does not must be passed a sample.
      if (sample) return kInvalidArg;
      sample = std::make_unique<FakeSample>();
    } else if (!sample) {
      return kInvalidArg;
    }
    auto& out = static_cast<FakeSample&>(*sample);
    out.bytes = std::move(pending_->bytes);
    out.time = pending_->time;
    pending_.reset();
    // More input is requested only once the picture is collected, which normally keeps a single
    // picture in flight.
    events_.push_back(gpu::kMeTransformNeedInput);
    return 0;
  }
  void shutdown() override { runtime_.record.shutDown.push_back(index_); }

 private:
  struct Pending {
    std::vector<std::uint8_t> bytes;
    std::int64_t time;
    int picture;
  };
  FakeIntelRuntime& runtime_;
  int index_;
  std::optional<FakeMediaType> output_;
  std::optional<FakeMediaType> input_;
  std::deque<std::uint32_t> events_;
  int emptyPumps_ = 0;
  bool forceKey_ = false;
  int picture_ = 0;
  std::unique_ptr<FakeHardware> hardware_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::optional<Pending> pending_;
  std::map<int, int> streamChanges_;
  std::vector<std::uint8_t> sps_;
  std::vector<std::uint8_t> pps_;
};

}  // namespace

// Both arguments are kept as references and must outlive the runtime.
FakeIntelRuntime::FakeIntelRuntime(FakeClock& clock, FakeGpuMachine& machine)
    : clock(clock), machine(machine) {}

FakeIntelRuntime::~FakeIntelRuntime() = default;

// The closures capture this object's address, so the returned access, and an encoder built from
// it, must not be used after the runtime is gone.
gpu::IntelTransformAccess FakeIntelRuntime::access() {
  gpu::IntelTransformAccess access;
  access.hasEnum2 = [this] { return script.hasEnum2; };
  access.enumerate = [this](std::uint64_t luid) {
    record.enumeratedLuid = luid;
    gpu::MfEnumeration found;
    found.steps = script.enumerateSteps;
    // A scripted enumeration failure yields no transforms. Otherwise the position in the script
    // list becomes the transform's index in the record.
    if (found.steps.step == 0) {
      for (std::size_t i = 0; i < script.transforms.size(); ++i) {
        found.transforms.push_back(std::make_unique<FakeTransform>(*this, static_cast<int>(i)));
      }
    }
    return found;
  };
  access.createMediaType = [](std::unique_ptr<gpu::MfMediaType>& type) -> std::int32_t {
    type = std::make_unique<FakeMediaType>();
    return 0;
  };
  access.createDeviceManager = [](gpu::EncoderDevice&, std::unique_ptr<gpu::MfDeviceManager>& manager) {
    manager = std::make_unique<FakeManager>();
    return gpu::MfSteps{};
  };
  access.createInputSample = [](gpu::EncoderDevice& device, const std::uint8_t* nv12, std::uint32_t width,
                                std::uint32_t height, std::unique_ptr<gpu::MfSample>& sample) {
    // Step 2 is the upload step; the backend turns it into code 43 unless the result is out of
    // memory.
    if (device.removedReason() != 0) return gpu::MfSteps{2, device.removedReason()};
    auto created = std::make_unique<FakeSample>();
    // NV12 takes one and a half bytes per pixel: 1920x1080 copies 3110400 bytes. Copying frees the
    // caller to reuse its buffer.
    created->bytes.assign(nv12, nv12 + static_cast<std::size_t>(width) * height * 3 / 2);
    sample = std::move(created);
    return gpu::MfSteps{};
  };
  access.createMemorySample = [](std::uint32_t size, std::unique_ptr<gpu::MfSample>& sample) {
    auto created = std::make_unique<FakeSample>();
    // Only capacity is set aside. The sample stays empty until processOutput moves a picture in,
    // so its length is the picture's length.
    created->bytes.reserve(size);
    sample = std::move(created);
    return gpu::MfSteps{};
  };
  // Both use the same clock, because the backend's deadline loops end only if sleeping moves the
  // time they read.
  access.tickMs = [this] { return clock.now(); };
  access.sleepMs = [this](std::uint32_t ms) { clock.sleep(ms); };
  return access;
}

gpu::QsvMftEnvironment qsvEnvironment(FakeGpuMachine& machine, FakeIntelRuntime& runtime) {
  gpu::QsvMftEnvironment environment;
  environment.devices = machine.access();
  environment.transforms = runtime.access();
  environment.memory = plentifulMemory();
  return environment;
}

// The vendor id must be Intel's, since makeQsvMftEncoder refuses other adapters with code 34
// before it enumerates.
gpu::Adapter intelAdapter(std::uint64_t luid) {
  return {luid, gpu::kVendorIntel, 0x9A49, "Intel(R) Iris(R) Xe Graphics"};
}

}  // namespace host::testing
