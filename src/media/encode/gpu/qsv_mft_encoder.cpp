/*
 * Runs one Intel Media Foundation H.264 transform in lockstep: an encode call submits one NV12
 * picture and waits for that same picture as Annex B bytes. makeQsvMftEncoder enumerates
 * transforms for the adapter's LUID and returns the first whose constructor gets through open.
 * After that, pumpEvents turns transform events into two counters, which decide when input may be
 * submitted and output collected. Setup and encode errors are thrown as Failure with a numeric
 * code for the kind of cause. Nothing here takes a lock, so calls on one encoder must not overlap.
 */
#include "media/encode/gpu/qsv_mft_encoder.h"

#include <algorithm>
#include <new>

#include "media/frame/media_frame.h"
#include "media/encode/gpu/gpu_encoder.h"

namespace host::gpu {

QsvMftEnvironment platformQsvMftEnvironment() {
  QsvMftEnvironment environment;
  environment.devices = platformGpuDeviceAccess();
  environment.transforms = platformIntelTransformAccess();
  environment.memory = platformFrameMemoryAccess();
  return environment;
}

namespace {

// One budget for a whole encode call: time spent waiting for an input request is no longer
// available for waiting on the picture.
constexpr std::uint32_t kDeadlineMs = 250;
// The largest timestamp that still fits a signed 64-bit sample time after multiplying by ten:
// 922337203685477580 becomes 9223372036854775800, just below the limit.
constexpr std::uint64_t kMaxTimestamp = 0x0CCCCCCCCCCCCCCCull;
// The least size allocated for an output sample, used even when the transform asks for less.
constexpr std::uint32_t kOutputBufferBytes = 2097152;
constexpr std::size_t kSequenceHeaderBound = 65536;

bool deviceLoss(std::int32_t hr) {
  return hr == kDxgiErrorDeviceRemoved || hr == kDxgiErrorDeviceHung || hr == kDxgiErrorDeviceReset;
}

// Device loss and lack of memory override the caller's code, so callers can tell them apart at
// whatever step they occur. A removed device during processInput gives 43, not 40.
[[noreturn]] void failHr(std::int32_t hr, std::int32_t defaultCode, const char* text) {
  std::int32_t code = defaultCode;
  if (deviceLoss(hr)) {
    code = 43;
  } else if (hr == kEOutOfMemory) {
    code = 39;
  }
  throw Failure(code, text);
}

// Only negative results fail; success codes other than zero pass.
void check(std::int32_t hr, std::int32_t defaultCode, const char* text) {
  if (hr < 0) failHr(hr, defaultCode, text);
}

// An allocation step: device loss is 43, every other failure 39.
void checkAllocation(std::int32_t hr, const char* text) {
  if (hr < 0) throw Failure(deviceLoss(hr) ? 43 : 39, text);
}

// Each NAL costs four bytes more than its length, which the callers include in their bound checks.
// The source must not lie inside out, because inserting may move its storage.
void appendNal(std::vector<std::uint8_t>& out, const std::uint8_t* nal, std::size_t length) {
  static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), nal, nal + length);
}

// The high part is widened before the shift, or its bits would be lost. 1920x1080 packs to
// 0x0000078000000438.
std::uint64_t pack(std::uint32_t high, std::uint32_t low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

}  // namespace

// Converts a transform's output, or its sequence header blob, to start-code form. The bound limits
// both the input length and the converted result, and malformed data throws code 42 rather than
// returning a partial result.
std::vector<std::uint8_t> intelToAnnexB(const std::uint8_t* data, std::size_t length,
                                        std::size_t bound, bool isSequenceHeader) {
  const auto fail = [](const char* text) { throw Failure(42, text); };
  if (length < 1 || length > bound || data == nullptr) fail("Intel H264 buffer size is invalid");
  if (length > 3 && data[0] == 0 && data[1] == 0 &&
      (data[2] == 1 || (data[2] == 0 && data[3] == 1))) {
    return std::vector<std::uint8_t>(data, data + length);
  }
  std::vector<std::uint8_t> out;
  // Only a sequence header may be read as a decoder configuration record, since a picture could
  // also begin with byte 1. A header that does not fit this form falls through to the four-byte
  // length parser.
  if (isSequenceHeader && length > 6 && data[0] == 1) {
    std::size_t at = 6;
    // Both lists share the read position, so the PPS list starts where the SPS list ended. An
    // entry is checked against the remaining bytes before the position moves, so the position
    // never passes length and the subtraction cannot wrap.
    const auto readList = [&](std::size_t count) {
      if (count == 0) fail("Intel H264 sequence headers missing");
      for (std::size_t i = 0; i < count; ++i) {
        if (length - at < 2) fail("Intel H264 sequence length is truncated");
        // Two-byte length, high byte first. With 00 0A at position 6 of a 20-byte record, the data
        // starts at 8, ten of the twelve remaining bytes are taken, and reading continues at 18.
        const std::size_t nal = (static_cast<std::size_t>(data[at]) << 8) | data[at + 1];
        at += 2;
        if (nal == 0 || nal > length - at || out.size() + 4 + nal > bound) {
          fail("Intel H264 NAL length is invalid");
        }
        appendNal(out, data + at, nal);
        at += nal;
      }
    };
    // The SPS count is the low five bits of byte 5: 0xE1 gives 1. The PPS count further on uses
    // its whole byte. Anything after the PPS list is ignored.
    readList(data[5] & 0x1F);
    if (at >= length) fail("Intel H264 sequence is truncated");
    const std::size_t ppsCount = data[at];
    at += 1;
    readList(ppsCount);
    return out;
  }
  std::size_t at = 0;
  // Each NAL follows a four-byte length, high byte first: 00 00 00 02 65 88 becomes 00 00 00 01 65
  // 88. The lengths must use up the data exactly; one to three bytes left over are an error.
  while (at < length) {
    if (length - at < 4) fail("Intel H264 packet length is truncated");
    const std::size_t nal = (static_cast<std::size_t>(data[at]) << 24) |
                            (static_cast<std::size_t>(data[at + 1]) << 16) |
                            (static_cast<std::size_t>(data[at + 2]) << 8) | data[at + 3];
    at += 4;
    if (nal == 0 || nal > length - at || out.size() + 4 + nal > bound) {
      fail("Intel H264 NAL length is invalid");
    }
    appendNal(out, data + at, nal);
    at += nal;
  }
  return out;
}

namespace {

class QsvMftEncoder final : public EncoderImplementation {
 public:
  QsvMftEncoder(const QsvMftEnvironment& environment, std::unique_ptr<MfTransform> transform,
                std::int32_t width, std::int32_t height, std::uint32_t frameRate,
                std::uint32_t bitrate, const Adapter& adapter)
      : env_(environment), transform_(std::move(transform)),
        width_(static_cast<std::uint32_t>(width)), height_(static_cast<std::uint32_t>(height)),
        frameRate_(frameRate), bitrate_(bitrate) {
    // A constructor that throws does not run its destructor, so a transform that was already
    // activated has to be shut down here before the error goes on.
    try {
      open(width, height, adapter);
    } catch (...) {
      teardown();
      throw;
    }
  }

  ~QsvMftEncoder() override { teardown(); }

  // Blocks until the picture is ready or the deadline passes. The timestamp and key-frame state
  // change only after a verified picture, so a failed call does not use up a key-frame request.
  void encode(const std::uint8_t* nv12, std::uint64_t timestamp, std::vector<Frame>& out) override {
    // Timestamps must strictly increase; a repeated one is refused. The first may be any value up
    // to the maximum.
    if (nv12 == nullptr || timestamp > kMaxTimestamp ||
        (hasLastTimestamp_ && timestamp <= lastTimestamp_)) {
      throw Failure(42, "Intel encoder input timestamp is invalid");
    }
    const std::uint64_t deadline = env_.transforms.tickMs() + kDeadlineMs;
    // Requests left over from earlier pumps are used first, so the queue is polled only when none
    // remain.
    while (pendingInputs_ == 0) {
      pumpEvents();
      if (pendingInputs_ != 0) break;
      if (env_.transforms.tickMs() >= deadline) throw Failure(41, "Intel encoder did not request input");
      env_.transforms.sleepMs(1);
    }
    // A picture already waiting here belongs to no current input and would be taken for the result
    // of the next one.
    if (pendingOutputs_ != 0) throw Failure(42, "Intel encoder retained an unconsumed picture");
    // The first picture must be a key frame, as a decoder has nothing earlier to refer to.
    const bool key = !hasLastTimestamp_ || keyFrameRequested_;
    // Set before the input is submitted, because it applies to the next picture the transform
    // receives.
    if (key) setCodecValue(CodecProperty::forceKeyFrame, {kVtUi4, 1});

    std::unique_ptr<MfSample> sample = inputSample(nv12);
    // Sample times count units of 100 ns, so timestamps are in microseconds. readPicture expects
    // exactly this product back.
    check(sample->setTime(static_cast<std::int64_t>(timestamp * 10)), 40, "Set Intel input timestamp");
    // At 60 frames per second the duration is 166666 after integer division. The lower limit of 1
    // prevents dividing by a zero frame rate.
    check(sample->setDuration(10000000 / std::max<std::uint32_t>(frameRate_, 1)), 40,
          "Set Intel input duration");
    check(transform_->processInput(inputStreamId_, *sample), 40, "Submit Intel hardware H264 input");
    // One need-input event permits one processInput call, and the permit is spent only once the
    // input was accepted.
    pendingInputs_ -= 1;

    while (pendingOutputs_ == 0) {
      pumpEvents();
      // Checked before the deadline, so a picture found by the last poll is still accepted.
      if (pendingOutputs_ != 0) break;
      if (env_.transforms.tickMs() >= deadline) {
        throw Failure(41, "Intel encoder did not produce its picture");
      }
      env_.transforms.sleepMs(1);
    }
    // The count drops only after the picture was read. If reading throws, it stays at 1 and later
    // encode calls cannot get as far as submitting input.
    Frame frame = readPicture(timestamp, key);
    pendingOutputs_ -= 1;
    out.push_back(std::move(frame));
    status_.hardwareVerified = true;
    hasLastTimestamp_ = true;
    lastTimestamp_ = timestamp;
    keyFrameRequested_ = false;
  }

  // Reports refusal by returning false instead of throwing, including when the transform call
  // itself fails. The current value is accepted without touching the transform, even if it lies
  // outside the range below.
  bool setBitrate(std::uint32_t newBitrate) override {
    if (newBitrate == bitrate_) return true;
    if (newBitrate < 500000 || newBitrate > 100000000) return false;
    try {
      setCodecValue(CodecProperty::meanBitRate, {kVtUi4, newBitrate});
      // Accepting the call is not proof that the rate applies, so it is read back and must match
      // exactly. bitrate_ moves only after that, and later media types are built from it.
      if (readCodecValue(CodecProperty::meanBitRate) != newBitrate) return false;
    } catch (...) {
      return false;
    }
    bitrate_ = newBitrate;
    return true;
  }

  std::uint32_t bitrate() override { return bitrate_; }
  EncoderTuning tuning() override { return {66, -1, false}; }
  // Takes effect on the next encode call and stays pending until one succeeds.
  void requestKeyFrame() override { keyFrameRequested_ = true; }
  EncoderBackendStatus status() override { return status_; }

 private:
  // The order matters: activate, check identity, unlock, attach the device, set properties, then
  // output type before input type, and start streaming last. Code 37 mostly marks a transform that
  // lacks a required ability, and 38 a setup step that failed.
  void open(std::int32_t width, std::int32_t height, const Adapter& adapter) {
    requireFrameMemory(env_.memory, width, height, 0, 12, true);
    MfTransform& t = *transform_;
    check(t.activate(), 38, "Activate selected Intel hardware encoder");
    check(t.getAttributes(), 37, "Read Intel hardware encoder attributes");
    std::uint32_t async = 0;
    check(t.attributeUint32(MfKey::transformAsync, async), 37, "Verify Intel asynchronous hardware encoder");
    std::uint32_t urlLength = 0;
    check(t.attributeStringLength(MfKey::hardwareUrl, urlLength), 37,
          "Verify Intel hardware encoder identity");
    std::uint32_t d3d11Aware = 0;
    check(t.attributeUint32(MfKey::d3d11Aware, d3d11Aware), 37, "Verify Intel D3D11 encoder support");
    // A hardware URL is how Media Foundation marks a hardware transform, so its presence is
    // required along with asynchronous operation and D3D11 support.
    if (async == 0 || d3d11Aware == 0 || urlLength < 1 || urlLength > 4096) {
      throw Failure(37, "Selected Intel transform is not the required hardware encoder");
    }
    // Media Foundation keeps asynchronous transforms locked until the client sets this, and the
    // later streaming and type calls would be refused.
    check(t.setAttributeUint32(MfKey::transformAsyncUnlock, 1), 38, "Unlock Intel hardware encoder");
    check(t.queryEventGenerator(), 37, "Read Intel encoder event interface");
    check(t.queryCodecApi(), 37, "Read Intel encoder configuration interface");
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0;
    check(t.streamCount(inputs, outputs), 37, "Read Intel encoder stream count");
    if (inputs != 1 || outputs != 1) throw Failure(37, "Intel encoder is not a single-picture transform");
    const std::int32_t ids = t.streamIds(inputStreamId_, outputStreamId_);
    // By convention this answer means the streams are simply numbered from zero. Both ids are
    // reset because the call may have written to them.
    if (ids == kENotImpl) {
      inputStreamId_ = 0;
      outputStreamId_ = 0;
    } else {
      check(ids, 37, "Read Intel encoder stream identity");
    }

    createDevice(adapter);
    // The transform receives a raw pointer, while deviceManager_ keeps the manager alive until
    // teardown.
    check(t.processMessage(MfMessage::setD3DManager, deviceManager_->native()), 38,
          "Set exact Intel encoder device manager");

    setCodecValue(CodecProperty::lowLatencyMode, {kVtBool, 1});
    // B pictures would make the encoder hold a picture back for later input, while encode waits
    // for each picture before sending the next, so the wait would end in a timeout.
    setCodecValue(CodecProperty::bPictureCount, {kVtUi4, 0});
    setCodecValue(CodecProperty::rateControlMode, {kVtUi4, 0});
    setCodecValue(CodecProperty::meanBitRate, {kVtUi4, bitrate_});
    // Sixty seconds of pictures, or 3600 at 60 frames per second, so key frames come mainly from
    // requests.
    setCodecValue(CodecProperty::gopSize, {kVtUi4, frameRate_ * 60});
    if (readCodecValue(CodecProperty::bPictureCount) != 0) {
      throw Failure(37, "Intel encoder did not accept zero B pictures");
    }

    std::unique_ptr<MfMediaType> output = makeMediaType(MfGuid::h264, true);
    // Each type is tried in test mode first, which separates an unsupported format, code 37, from
    // a failure to apply a supported one, code 38.
    check(t.setOutputType(outputStreamId_, *output, true), 37, "Query Intel H264 picture support");
    check(t.setOutputType(outputStreamId_, *output, false), 38, "Set Intel H264 output");
    std::unique_ptr<MfMediaType> input = makeMediaType(MfGuid::nv12, false);
    check(t.setInputType(inputStreamId_, *input, true), 37, "Query Intel NV12 picture support");
    check(t.setInputType(inputStreamId_, *input, false), 38, "Set Intel NV12 input");
    verifyOutputType();

    check(t.processMessage(MfMessage::beginStreaming, nullptr), 38, "Begin Intel encoder stream");
    // An asynchronous transform begins asking for input only after this message, so encode depends
    // on it.
    check(t.processMessage(MfMessage::startOfStream, nullptr), 38, "Start Intel encoder stream");

    // The transform was enumerated for this adapter's LUID and runs on a device made on it.
    status_ = openedOn(adapter);
  }

  void createDevice(const Adapter& adapter) {
    FoundAdapter found = findExactAdapter(
        env_.devices, adapter,
        {"Enumerate selected Intel device", "Read selected Intel adapter",
         "Selected Intel adapter disappeared", true});
    // Starts as a failure so that a null device is never paired with an unset result.
    std::int32_t hr = kEFail;
    device_ = found.factory->createDevice(found.index,
                                          kCreateDeviceVideoSupport | kCreateDeviceBgraSupport, hr);
    if (!device_) failHr(hr < 0 ? hr : kEFail, 38, "Create exact Intel D3D11 video device");
    const MfSteps steps = env_.transforms.createDeviceManager(*device_, deviceManager_);
    if (steps.step == 1) failHr(steps.hr, 38, "Create Intel device manager");
    // A missing manager counts as a failure even when no step reported one.
    if (steps.step != 0 || !deviceManager_) failHr(steps.hr, 38, "Set Intel device manager adapter");
  }

  void setCodecValue(CodecProperty property, CodecValue value) {
    check(transform_->setCodecValue(property, value), 37, "Apply Intel low-latency H264 property");
  }

  // Only unsigned 32-bit values are accepted, so a property of another variant type cannot be
  // verified through this method.
  std::uint32_t readCodecValue(CodecProperty property) {
    CodecValue value;
    if (transform_->getCodecValue(property, value) < 0 || value.type != kVtUi4) {
      throw Failure(37, "Intel H264 property could not be verified");
    }
    return value.value;
  }

  // Used by open and again after a format change in readPicture, so both ask for the same picture
  // size, rate and codec, with the bitrate current at that time.
  std::unique_ptr<MfMediaType> makeMediaType(MfGuid subtype, bool isOutput) {
    std::unique_ptr<MfMediaType> type;
    checkAllocation(env_.transforms.createMediaType(type), "Create Intel encoder type");
    if (!type) throw Failure(39, "Create Intel encoder type");
    check(type->setGuid(MfKey::majorType, MfGuid::video), 38, "Set Intel video major type");
    check(type->setGuid(MfKey::subtype, subtype), 38, "Set Intel video subtype");
    check(type->setUint64(MfKey::frameSize, pack(width_, height_)), 37,
          "Set Intel actual picture dimensions");
    check(type->setUint64(MfKey::frameRate, pack(frameRate_, 1)), 37, "Set Intel video rate");
    check(type->setUint64(MfKey::pixelAspectRatio, pack(1, 1)), 37, "Set Intel square pixels");
    check(type->setUint32(MfKey::interlaceMode, 2), 37, "Set Intel progressive picture");
    check(type->setUint32(MfKey::yuvMatrix, 2), 37, "Set Intel NV12 colour matrix");
    check(type->setUint32(MfKey::nominalRange, 2), 37, "Set Intel NV12 range");
    // Bitrate and profile describe the compressed stream, so the NV12 input type goes without
    // them.
    if (isOutput) {
      check(type->setUint32(MfKey::averageBitrate, bitrate_), 37, "Set Intel H264 target");
      check(type->setUint32(MfKey::mpeg2Profile, 66), 37, "Set Intel H264 Baseline");
    }
    return type;
  }

  // A transform may accept a type and still adjust it. Size, codec and profile must match the
  // request exactly; frame rate and bitrate are not compared.
  void verifyOutputType() {
    std::unique_ptr<MfMediaType> type;
    check(transform_->outputCurrentType(outputStreamId_, type), 37, "Read accepted Intel output type");
    if (!type) throw Failure(37, "Read accepted Intel output type");
    std::uint64_t size = 0;
    check(type->getUint64(MfKey::frameSize, size), 37, "Read accepted Intel picture size");
    MfGuid subtype = MfGuid::other;
    check(type->getGuid(MfKey::subtype, subtype), 37, "Read accepted Intel codec");
    std::uint32_t profile = 0;
    check(type->getUint32(MfKey::mpeg2Profile, profile), 37, "Read accepted Intel profile");
    if (size != pack(width_, height_) || subtype != MfGuid::h264 || profile != 66) {
      throw Failure(37, "Intel transform changed the requested picture or codec");
    }
  }

  // Drains the queue without waiting and adds to the pending counts. Other event types are skipped
  // but still count towards the 64 allowed per call, so a queue that keeps refilling cannot trap
  // the caller.
  void pumpEvents() {
    for (int taken = 0; taken < 64; ++taken) {
      const MfEvent event = transform_->nextEvent();
      // Tested before the checks below because an empty queue is reported as an error code and is
      // the normal way out.
      if (event.getResult == kMfENoEventsAvailable) return;
      check(event.getResult, 40, "Read Intel encoder event");
      check(event.statusResult, 40, "Read Intel encoder event status");
      check(event.status, 40, "Intel hardware encoder reported failure");
      check(event.typeResult, 40, "Read Intel encoder event type");
      if (event.type == kMeTransformNeedInput) {
        // Up to four unused requests may collect; a fifth fails.
        if (++pendingInputs_ > 4) throw Failure(42, "Intel input event queue exceeded bound");
      } else if (event.type == kMeTransformHaveOutput) {
        // Only one input is ever in flight, so a second waiting picture cannot belong to it.
        if (++pendingOutputs_ > 1) throw Failure(42, "Intel encoder produced unexpected queued pictures");
      } else if (event.type == kMeError) {
        throw Failure(40, "Intel hardware encoder error event");
      }
    }
    throw Failure(42, "Intel encoder event queue did not settle");
  }

  // Turns the step number of a failed creation into a code: mostly 39 for allocation steps, 43 for
  // device loss.
  std::unique_ptr<MfSample> inputSample(const std::uint8_t* nv12) {
    // Widened before multiplying so it cannot wrap. NV12 needs half as much again: the limit
    // 0xAAAAAAAA times 3/2 is 0xFFFFFFFF, the largest 32-bit size. Both sides must be even because
    // chroma is stored at half resolution.
    const std::uint64_t area = static_cast<std::uint64_t>(width_) * height_;
    if (width_ == 0 || height_ == 0 || width_ % 2 != 0 || height_ % 2 != 0 || width_ > 0x1FFFFFFF ||
        area > 0xAAAAAAAA) {
      throw Failure(39, "Intel input surface layout is not representable");
    }
    std::unique_ptr<MfSample> sample;
    const MfSteps steps =
        env_.transforms.createInputSample(*device_, nv12, width_, height_, sample);
    switch (steps.step) {
      case 0:
        break;
      case 1:
        checkAllocation(steps.hr, "Allocate Intel NV12 input surface");
        break;
      case 2:
        // An upload error counts as a lost device even if its result is not one of the device-loss
        // values; only lack of memory is kept apart.
        throw Failure(steps.hr == kEOutOfMemory ? 39 : 43, "Upload Intel NV12 surface");
      case 3:
        checkAllocation(steps.hr, "Wrap Intel input surface");
        break;
      case 4:
        check(steps.hr, 40, "Set Intel input surface length");
        break;
      case 5:
        checkAllocation(steps.hr, "Create Intel input sample");
        break;
      default:
        checkAllocation(steps.hr, "Attach Intel input surface");
        break;
    }
    // Catches what the switch lets through: a failed step whose result is not negative, or success
    // without a sample.
    if (steps.step != 0 || !sample) throw Failure(39, "Create Intel input sample");
    return sample;
  }

  // Returns null when the transform supplies its own samples, and processOutput then fills the
  // pointer. Requirements are asked for on each attempt, since a format change may alter them.
  std::unique_ptr<MfSample> outputSample() {
    std::uint32_t flags = 0;
    std::uint32_t size = 0;
    check(transform_->outputStreamInfo(outputStreamId_, flags, size), 42, "Read Intel output requirements");
    if ((flags & kOutputProvidesSamples) != 0) return nullptr;
    const std::uint32_t bytes = std::max(size, kOutputBufferBytes);
    const std::optional<AvailableMemory> memory =
        env_.memory.memoryStatus ? env_.memory.memoryStatus() : std::nullopt;
    // The smaller of physical and virtual memory must cover the buffer. If memory status cannot be
    // read, the allocation is refused rather than tried.
    if (!memory || std::min(memory->availablePhysical, memory->availableVirtual) < bytes) {
      throw Failure(39, "Intel output memory unavailable");
    }
    std::unique_ptr<MfSample> sample;
    const MfSteps steps = env_.transforms.createMemorySample(bytes, sample);
    if (steps.step == 1) checkAllocation(steps.hr, "Allocate Intel output memory");
    if (steps.step == 2) checkAllocation(steps.hr, "Allocate Intel output sample");
    if (steps.step >= 3) checkAllocation(steps.hr, "Attach Intel output memory");
    if (steps.step != 0 || !sample) throw Failure(39, "Allocate Intel output sample");
    return sample;
  }

  // Fetches SPS and PPS from the output type for transforms that leave them out of the picture.
  // The size is checked before the blob is allocated.
  std::vector<std::uint8_t> sequenceHeader() {
    std::unique_ptr<MfMediaType> type;
    check(transform_->outputCurrentType(outputStreamId_, type), 42, "Read Intel sequence type");
    if (!type) throw Failure(42, "Read Intel sequence type");
    std::uint32_t size = 0;
    check(type->getBlobSize(MfKey::sequenceHeader, size), 42, "Read Intel sequence size");
    if (size < 1 || size > kSequenceHeaderBound) throw Failure(42, "Intel sequence size is invalid");
    std::vector<std::uint8_t> blob(size);
    check(type->getBlob(MfKey::sequenceHeader, blob), 42, "Read Intel sequence bytes");
    return intelToAnnexB(blob.data(), blob.size(), kSequenceHeaderBound, true);
  }

  // Collects the one waiting picture and returns it only if its time, content and headers match
  // what encode asked for.
  Frame readPicture(std::uint64_t timestamp, bool key) {
    std::unique_ptr<MfSample> sample;
    std::uint32_t outputStatus = 0;
    std::int32_t hr = 0;
    for (int attempt = 0;; ++attempt) {
      sample = outputSample();
      outputStatus = 0;
      hr = transform_->processOutput(outputStreamId_, sample, outputStatus);
      if (hr != kMfETransformStreamChange) break;
      // One format change per picture is accepted. The first attempt sets the type again and
      // retries; a change on the second is an error.
      if (attempt == 1) throw Failure(42, "Intel output repeatedly changed format");
      std::unique_ptr<MfMediaType> type = makeMediaType(MfGuid::h264, true);
      check(transform_->setOutputType(outputStreamId_, *type, false), 42,
            "Accept exact Intel output format change");
      // The renewed type must still have the original size, codec and profile, so consumers never
      // see the picture format change.
      verifyOutputType();
    }
    check(hr, 42, "Read Intel H264 picture");
    if ((outputStatus & kOutputDataBufferIncomplete) != 0) {
      throw Failure(42, "Intel encoder returned an incomplete picture");
    }
    if (!sample) throw Failure(42, "Intel output sample is missing");
    std::int64_t time = 0;
    check(sample->getTime(time), 42, "Read Intel output PTS");
    // Matching times tie the output to the input just submitted; a difference of one unit is
    // refused.
    if (time != static_cast<std::int64_t>(timestamp * 10)) {
      throw Failure(42, "Intel output PTS did not match the current input");
    }
    std::unique_ptr<MfBuffer> buffer;
    check(sample->contiguousBuffer(buffer), 42, "Read Intel H264 bytes");
    if (!buffer) throw Failure(42, "Read Intel H264 bytes");
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    check(buffer->lock(data, length), 42, "Lock Intel H264 output");
    std::vector<std::uint8_t> bytes;
    try {
      // The bytes are copied while the buffer is locked, as the pointer is valid only until
      // unlock. If conversion throws, the buffer is unlocked without checking the result, so the
      // original error is the one reported.
      bytes = intelToAnnexB(data, length, kMaxEncodedFrameBytes, false);
    } catch (...) {
      buffer->unlock();
      throw;
    }
    check(buffer->unlock(), 42, "Unlock Intel H264 output");

    AccessUnitInfo info = inspectAnnexBAccessUnit(bytes.data(), bytes.size(), kMaxEncodedFrameBytes);
    // A picture needs at least one slice, and a requested key frame must really contain an IDR
    // slice.
    if (info.hasSlice == 0 || (key && info.hasIdr == 0)) {
      throw Failure(42, "Intel output did not satisfy the AnnexB/IDR contract");
    }
    if (info.hasIdr != 0 && (info.hasSps == 0 || info.hasPps == 0)) {
      std::vector<std::uint8_t> headers = sequenceHeader();
      if (headers.size() + bytes.size() > kMaxEncodedFrameBytes) {
        throw Failure(42, "Intel picture plus headers exceeds wire bound");
      }
      // Headers go in front because a decoder needs SPS and PPS before the slices that use them.
      // The picture is then inspected again so that the flags and profile describe the joined
      // bytes.
      bytes.insert(bytes.begin(), headers.begin(), headers.end());
      info = inspectAnnexBAccessUnit(bytes.data(), bytes.size(), kMaxEncodedFrameBytes);
    }
    if (info.hasIdr != 0 && (info.hasSps == 0 || info.hasPps == 0 || info.profileIdc != 66)) {
      throw Failure(42, "Intel IDR did not carry Baseline SPS/PPS");
    }
    Frame frame;
    frame.bytes = std::move(bytes);
    frame.timestamp = timestamp;
    // Taken from the content rather than the request, so an IDR the encoder chose to insert is
    // marked as a key frame too.
    frame.keyFrame = info.hasIdr != 0;
    return frame;
  }

  // Also runs after a partly finished open, so results are ignored and whatever exists is
  // released. The transform is flushed and shut down before its manager and device go, and a
  // second call finds nothing left to do.
  void teardown() {
    if (transform_) {
      transform_->processMessage(MfMessage::commandFlush, nullptr);
      transform_->processMessage(MfMessage::endStreaming, nullptr);
      transform_->shutdown();
    }
    deviceManager_.reset();
    device_.reset();
    transform_.reset();
  }

  QsvMftEnvironment env_;
  std::unique_ptr<MfTransform> transform_;
  std::unique_ptr<EncoderDevice> device_;
  std::unique_ptr<MfDeviceManager> deviceManager_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t frameRate_ = 0;
  std::uint32_t bitrate_ = 0;
  // Ranges from 0 to 4 between calls: raised by need-input events, lowered by accepted inputs.
  std::int32_t pendingInputs_ = 0;
  // Either 0 or 1 in normal running; encode must find 0 before it submits.
  std::int32_t pendingOutputs_ = 0;
  std::uint32_t inputStreamId_ = 0;
  std::uint32_t outputStreamId_ = 0;
  bool hasLastTimestamp_ = false;
  bool keyFrameRequested_ = false;
  // Meaningful only while hasLastTimestamp_ is true, which allows a first timestamp of 0.
  std::uint64_t lastTimestamp_ = 0;
  EncoderBackendStatus status_;
};

}  // namespace

std::unique_ptr<EncoderImplementation> makeQsvMftEncoder(std::int32_t width, std::int32_t height,
                                                         std::uint32_t frameRate,
                                                         std::uint32_t bitrate,
                                                         const Adapter& adapter) {
  return makeQsvMftEncoder(platformQsvMftEnvironment(), width, height, frameRate, bitrate, adapter);
}

// Tries the enumerated transforms in order and returns the first that opens. Vendor and API checks
// come first, with their own codes, 34 and 36, so those causes are not confused with a failing
// encoder.
std::unique_ptr<EncoderImplementation> makeQsvMftEncoder(const QsvMftEnvironment& environment,
                                                         std::int32_t width, std::int32_t height,
                                                         std::uint32_t frameRate,
                                                         std::uint32_t bitrate,
                                                         const Adapter& adapter) {
  if (adapter.vendorId != kVendorIntel) throw Failure(34, "Selected adapter is not an Intel GPU");
  // An empty function counts as an unavailable API and is tested first, since calling it would
  // throw.
  if (!environment.transforms.hasEnum2 || !environment.transforms.hasEnum2()) {
    throw Failure(36, "Per-adapter hardware encoder API unavailable");
  }
  MfEnumeration found = environment.transforms.enumerate(adapter.luid);
  // The step decides the code: 33 when the adapter filter could not be set, 37 when the query
  // itself failed, and 39 or 43 when the filter could not be created.
  if (found.steps.step == 1) checkAllocation(found.steps.hr, "Create Intel adapter filter");
  if (found.steps.step == 2) failHr(found.steps.hr, 33, "Set exact Intel adapter filter");
  if (found.steps.step != 0) failHr(found.steps.hr, 37, "Query exact Intel hardware H264 encoder");
  if (found.transforms.empty() || found.transforms.size() > 256) {
    throw Failure(37, "Selected Intel adapter has no bounded hardware H264 encoder inventory");
  }
  std::int32_t lastCode = 38;
  for (std::unique_ptr<MfTransform>& transform : found.transforms) {
    try {
      // Ownership moves into the encoder. If open fails, the constructor shuts that transform down
      // before the next one is tried.
      return std::make_unique<QsvMftEncoder>(environment, std::move(transform), width, height,
                                             frameRate, bitrate, adapter);
    } catch (const Failure& failure) {
      // Only the last candidate's code survives: if the first fails with 37 and the second with
      // 43, the caller sees 43.
      lastCode = failure.code();
    } catch (const std::bad_alloc&) {
      lastCode = 39;
    } catch (...) {
      lastCode = 38;
    }
  }
  throw Failure(lastCode, "Selected Intel hardware H264 encoders could not initialize");
}

}  // namespace host::gpu
