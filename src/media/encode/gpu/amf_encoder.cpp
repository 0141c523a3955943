/*
 * Encodes H.264 on one chosen AMD GPU through the AMF runtime. Opening builds a chain in which
 * each link needs the one before: D3D11 device, library, factory, context, component, capability
 * checks, properties and Init, then a read-back of what the runtime kept. Each encode call copies
 * one NV12 picture to the GPU, submits it and waits for its single access unit, so no picture is
 * left queued between calls. Errors leave as a Failure with a numeric code, and the picture count
 * and last timestamp advance only after a picture has succeeded. There is no locking here, so
 * calls on one encoder must not overlap.
 */
#include "media/encode/gpu/amf_encoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "media/frame/media_frame.h"
#include "media/encode/gpu/amf_api.h"
#include "media/encode/gpu/gpu_encoder.h"

namespace host::gpu {

// The encoder reaches devices, the AMF library, the clock and the memory figures through this
// record, so a different environment can replace them all.
AmfEnvironment platformAmfEnvironment() {
  AmfEnvironment environment;
  environment.devices = platformGpuDeviceAccess();
  environment.runtime = platformAmfRuntimeAccess();
  environment.memory = platformFrameMemoryAccess();
  return environment;
}

namespace {

// Each row holds the level number (31 is level 3.1), macroblocks per second, macroblocks per
// picture, bits per second and buffer bits. Rows must stay in ascending order, because the search
// takes the first that fits and stops at the first above the limit.
constexpr std::array<AvcLevelLimits, 19> kLevels = {{
    {10, 1485, 99, 64000, 175000},
    {11, 3000, 396, 192000, 500000},
    {12, 6000, 396, 384000, 1000000},
    {13, 11880, 396, 768000, 2000000},
    {20, 11880, 396, 2000000, 2000000},
    {21, 19800, 792, 4000000, 4000000},
    {22, 20250, 1620, 4000000, 4000000},
    {30, 40500, 1620, 10000000, 10000000},
    {31, 108000, 3600, 14000000, 14000000},
    {32, 216000, 5120, 20000000, 20000000},
    {40, 245760, 8192, 20000000, 25000000},
    {41, 245760, 8192, 50000000, 62500000},
    {42, 522240, 8704, 50000000, 62500000},
    {50, 589824, 22080, 135000000, 135000000},
    {51, 983040, 36864, 240000000, 240000000},
    {52, 2073600, 36864, 240000000, 240000000},
    {60, 4177920, 139264, 240000000, 240000000},
    {61, 8355840, 139264, 480000000, 480000000},
    {62, 16711680, 139264, 800000000, 800000000},
}};

// The rate bound: the packet bound of 4 194 240 bytes in bits.
constexpr std::int64_t kRateBound = 33553920;
constexpr std::int64_t kVbvFloor = 1000;
// The longest encode waits for one picture, counted from after its submission.
constexpr std::uint32_t kDeadlineMs = 250;

// Gives the encoder a buffer of about one picture: 6000000 bits per second at 60 pictures gives
// 100000 bits. The upper bound matters at very low picture rates, where 100000000 at 1 per second
// is cut to 33553920. The divisor is at least 1, so a zero rate cannot divide by zero.
std::int64_t clampVbv(std::uint32_t bitrate, std::uint32_t frameRate) {
  return std::clamp<std::int64_t>(bitrate / std::max<std::uint32_t>(frameRate, 1), kVbvFloor,
                                  kRateBound);
}

// Some AMF results mean the same wherever they occur: out of memory becomes 39, a lost device 43
// and a missing interface 36. Any other result takes the code the caller gives for its step.
[[noreturn]] void failResult(amf::Result result, std::int32_t defaultCode, const char* text) {
  std::int32_t code = defaultCode;
  if (result == amf::kOutOfMemory) {
    code = 39;
  } else if (result == amf::kNoDevice || result == amf::kDirectXFailed) {
    code = 43;
  } else if (result == amf::kNoInterface || result == amf::kNotImplemented) {
    code = 36;
  }
  throw Failure(code, text);
}

void checkAmfResult(amf::Result result, std::int32_t defaultCode, const char* text) {
  if (result != amf::kOk) failResult(result, defaultCode, text);
}

// The property storage and the reference count of each AMF object kind.
const amf::PropertyStorageSlots<amf::Component>& storageOf(amf::Component* o) { return o->vtbl->storage; }
// Surfaces and buffers keep their property storage one level deeper, inside the data slots.
const amf::PropertyStorageSlots<amf::Surface>& storageOf(amf::Surface* o) { return o->vtbl->data.storage; }
const amf::PropertyStorageSlots<amf::Caps>& storageOf(amf::Caps* o) { return o->vtbl->storage; }
const amf::PropertyStorageSlots<amf::Buffer>& storageOf(amf::Buffer* o) { return o->vtbl->data.storage; }

// These overloads must stand before AmfRef. Its call to release is looked up where the template is
// written, and argument-dependent lookup searches only the amf namespace. storageOf must precede
// the property templates for the same reason.
void release(amf::Context* o) { o->vtbl->storage.base.Release(o); }
void release(amf::Component* o) { o->vtbl->storage.base.Release(o); }
void release(amf::Caps* o) { o->vtbl->storage.base.Release(o); }
void release(amf::IoCaps* o) { o->vtbl->base.Release(o); }
void release(amf::Data* o) { o->vtbl->data.storage.base.Release(o); }
void release(amf::Surface* o) { o->vtbl->data.storage.base.Release(o); }
void release(amf::Buffer* o) { o->vtbl->data.storage.base.Release(o); }

// One reference to an AMF object, released on every path.
template <typename T>
class AmfRef {
 public:
  AmfRef() = default;
  ~AmfRef() { reset(); }
  // A copy would release the same reference twice.
  AmfRef(const AmfRef&) = delete;
  AmfRef& operator=(const AmfRef&) = delete;
  T* get() const { return object_; }
  // Drops the held reference before lending the address, so the polling loop can pass the same
  // AmfRef to QueryOutput again and again without leaking.
  T** out() {
    reset();
    return &object_;
  }
  void reset() {
    if (object_ != nullptr) release(object_);
    object_ = nullptr;
  }

 private:
  T* object_ = nullptr;
};

amf::Variant int64Variant(std::int64_t value) {
  amf::Variant v{};
  v.type = amf::kVariantInt64;
  v.int64Value = value;
  return v;
}

amf::Variant boolVariant(bool value) {
  amf::Variant v{};
  v.type = amf::kVariantBool;
  v.boolValue = value;
  return v;
}

// A failed call and a value of another type both give nullopt; nothing is converted. Callers can
// therefore compare the result directly with the wanted number, and a missing property counts as
// different.
template <typename Self>
std::optional<std::int64_t> readInt(Self* object, const wchar_t* name) {
  amf::Variant v{};
  if (storageOf(object).GetProperty(object, name, &v) != amf::kOk || v.type != amf::kVariantInt64) {
    return std::nullopt;
  }
  return v.int64Value;
}

template <typename Self>
std::optional<bool> readBool(Self* object, const wchar_t* name) {
  amf::Variant v{};
  if (storageOf(object).GetProperty(object, name, &v) != amf::kOk || v.type != amf::kVariantBool) {
    return std::nullopt;
  }
  return v.boolValue;
}

// Success from SetProperty is not enough, since a runtime may accept a value and store another.
// The value is read back and must be equal, or the setting fails with the caller's code.
template <typename Self>
void setAmfInt(Self* object, const wchar_t* name, std::int64_t value, std::int32_t defaultCode) {
  checkAmfResult(storageOf(object).SetProperty(object, name, int64Variant(value)), defaultCode,
                 "AMF integer property was refused");
  if (readInt(object, name) != value) throw Failure(defaultCode, "AMF integer property was not applied");
}

template <typename Self>
void setAmfBool(Self* object, const wchar_t* name, bool value, std::int32_t defaultCode) {
  checkAmfResult(storageOf(object).SetProperty(object, name, boolVariant(value)), defaultCode,
                 "AMF boolean property was refused");
  if (readBool(object, name) != value) throw Failure(defaultCode, "AMF boolean property was not applied");
}

// When this returns false, out holds the wrapped product and must not be used.
bool multiplyFits(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

// Rounds both sides up to whole macroblocks: 1920x1080 is 120 by 68, or 8160. Widening before
// adding 15 keeps a width near the 32-bit limit from wrapping.
std::uint64_t macroblocksOf(std::uint32_t width, std::uint32_t height) {
  return ((static_cast<std::uint64_t>(width) + 15) / 16) * ((static_cast<std::uint64_t>(height) + 15) / 16);
}

// The width limit keeps a row of four-byte pixels within a signed 32-bit integer, and the area
// limit keeps width * height * 3 / 2 within 32 unsigned bits: 0xAAAAAAAA times 1.5 is 0xFFFFFFFF.
// Both sides must be even because chroma is halved each way.
bool representable(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0 && width <= 0x1FFFFFFF &&
         width * height <= 0xAAAAAAAA;
}

// A borrowed view of one plane. The pitch is in bytes, and span is pitch times all rows, padding
// included. It holds only while the surface stays in host memory.
struct PlaneLayout {
  std::uint8_t* native = nullptr;
  std::uint64_t pitch = 0;
  std::uint64_t span = 0;
};

// Width and height are counted in pixels of this plane, so chroma is asked for as half the picture
// each way with 2 bytes per pixel. A plane that is larger or padded is accepted; one that is
// tiled, offset or too small is not.
std::optional<PlaneLayout> amfPlaneLayout(amf::Plane* plane, std::int32_t width,
                                          std::int32_t height, std::int32_t pixelSize) {
  if (plane == nullptr) return std::nullopt;
  const amf::PlaneVtbl& p = *plane->vtbl;
  void* native = p.GetNative(plane);
  const std::int32_t planeWidth = p.GetWidth(plane);
  const std::int32_t planeHeight = p.GetHeight(plane);
  const std::int32_t hPitch = p.GetHPitch(plane);
  const std::int32_t vPitch = p.GetVPitch(plane);
  if (native == nullptr || p.IsTiled(plane) || planeWidth <= 0 || planeHeight <= 0 ||
      planeWidth < width || planeHeight < height || p.GetPixelSizeInBytes(plane) != pixelSize ||
      p.GetOffsetX(plane) != 0 || p.GetOffsetY(plane) != 0 || hPitch <= 0 || vPitch <= 0 ||
      static_cast<std::int64_t>(hPitch) < static_cast<std::int64_t>(width) * pixelSize ||
      vPitch < height) {
    return std::nullopt;
  }
  PlaneLayout layout;
  layout.native = static_cast<std::uint8_t*>(native);
  layout.pitch = static_cast<std::uint64_t>(hPitch);
  std::uint64_t span = 0;
  // Neither the size of the plane nor its end address may wrap, or the row offsets computed from
  // them could point elsewhere.
  if (!multiplyFits(static_cast<std::uint64_t>(vPitch), layout.pitch, span) ||
      span > std::numeric_limits<std::uintptr_t>::max() - reinterpret_cast<std::uintptr_t>(native)) {
    return std::nullopt;
  }
  layout.span = span;
  return layout;
}

}  // namespace

// Finds the lowest level that carries the picture size, macroblock rate, bitrate and buffer. For
// 1920x1080 at 60 and 6000000 bits, 8160 macroblocks make 489600 per second: levels 40 and 41 stop
// at 245760, so 42 is chosen.
std::optional<AvcLevelLimits> selectAvcLevel(std::uint32_t width, std::uint32_t height,
                                             std::uint32_t frameRate, std::uint32_t bitrate,
                                             std::uint32_t vbv, std::int64_t maxLevel) {
  // The limit must be one of the table's levels exactly; a number in between is refused, not
  // rounded down.
  if (std::none_of(kLevels.begin(), kLevels.end(),
                   [&](const AvcLevelLimits& row) { return row.levelIdc == maxLevel; })) {
    return std::nullopt;
  }
  if (width == 0 || height == 0 || frameRate == 0 || width % 2 != 0 || height % 2 != 0 ||
      bitrate == 0 || vbv == 0) {
    return std::nullopt;
  }
  const std::uint64_t macroblocks = macroblocksOf(width, height);
  std::uint64_t rate = 0;
  if (!multiplyFits(macroblocks, frameRate, rate)) return std::nullopt;
  const std::uint64_t columns = (static_cast<std::uint64_t>(width) + 15) / 16;
  const std::uint64_t rows = (static_cast<std::uint64_t>(height) + 15) / 16;
  for (const AvcLevelLimits& row : kLevels) {
    if (row.levelIdc > maxLevel) break;
    const auto maxFs = static_cast<std::uint64_t>(row.maxFs);
    // The two squared tests limit how long and thin a picture may be. At level 31, 8 * 3600 is
    // 28800, so neither side may exceed 169 macroblocks even when the area fits.
    if (maxFs >= macroblocks && 8 * maxFs >= columns * columns && 8 * maxFs >= rows * rows &&
        static_cast<std::uint64_t>(row.maxMbps) >= rate && row.maxBr >= bitrate &&
        row.maxCpb >= vbv) {
      return row;
    }
  }
  return std::nullopt;
}

namespace {

// Context and component each hold one reference that teardown gives back. The factory is only
// borrowed from the library.
struct AmfSession {
  void* library = nullptr;
  amf::Factory* factory = nullptr;
  amf::Context* context = nullptr;
  amf::Component* component = nullptr;
  std::unique_ptr<EncoderDevice> device;
};

class AmfEncoder final : public EncoderImplementation {
 public:
  AmfEncoder(const AmfEnvironment& environment, std::int32_t width, std::int32_t height,
             std::uint32_t frameRate, std::uint32_t bitrate, const Adapter& adapter)
      : env_(environment), adapter_(adapter) {
    try {
      open(width, height, frameRate, bitrate);
    } catch (...) {
      // The destructor does not run for an object whose constructor throws, so a half-opened
      // session has to be released here.
      teardown();
      throw;
    }
  }

  ~AmfEncoder() override { teardown(); }

  void encode(const std::uint8_t* nv12, std::uint64_t timestamp, std::vector<Frame>& out) override {
    // Timestamps must strictly increase. The upper limit is the largest value that still fits a
    // signed 64-bit integer after the multiplication by 10 below.
    if (nv12 == nullptr || frameRate_ < 1 || frameRate_ > 60 || timestamp > 0x0CCCCCCCCCCCCCCCull ||
        (hasLastTimestamp_ && timestamp <= lastTimestamp_) ||
        pictureCount_ == std::numeric_limits<std::uint64_t>::max()) {
      throw Failure(42, "AMF input timestamp is invalid");
    }
    // AMF counts in units of 100 nanoseconds, so a timestamp in microseconds is multiplied by 10.
    const auto pts = static_cast<std::int64_t>(timestamp * 10);
    requireAmfDevice();

    AmfRef<amf::Surface> surface;
    const amf::Result allocated = session_.context->vtbl->AllocSurface(
        session_.context, amf::kMemoryHost, amf::kSurfaceNv12, static_cast<std::int32_t>(width_),
        static_cast<std::int32_t>(height_), surface.out());
    if (allocated != amf::kOk) {
      std::int32_t code = 39;
      if (allocated == amf::kNoDevice || allocated == amf::kDirectXFailed) code = 43;
      if (allocated == amf::kNoInterface || allocated == amf::kNotImplemented) code = 36;
      throw Failure(code, "Allocate AMD NV12 upload surface");
    }
    amf::Surface* s = surface.get();
    if (s == nullptr) throw Failure(39, "Allocate AMD NV12 upload surface");
    const amf::SurfaceVtbl& sv = *s->vtbl;
    const auto w = static_cast<std::int32_t>(width_);
    const auto h = static_cast<std::int32_t>(height_);
    std::optional<PlaneLayout> luma;
    std::optional<PlaneLayout> chroma;
    std::optional<AvailableMemory> memory;
    // Planes are looked at only when the surface has the format, memory type and plane count that
    // were asked for. Otherwise the three optionals stay empty and the one check below refuses the
    // surface.
    if (sv.GetFormat(s) == amf::kSurfaceNv12 && sv.data.GetMemoryType(s) == amf::kMemoryHost &&
        sv.GetPlanesCount(s) == 2) {
      luma = amfPlaneLayout(sv.GetPlane(s, amf::kPlaneY), w, h, 1);
      chroma = amfPlaneLayout(sv.GetPlane(s, amf::kPlaneUv), w / 2, h / 2, 2);
      if (env_.memory.memoryStatus) memory = env_.memory.memoryStatus();
    }
    if (!luma || !chroma || !memory) throw Failure(42, "AMF NV12 host surface is invalid");
    // Either kind of memory can run out first, so the smaller figure counts. The spans include row
    // padding and can be well above width * height * 3 / 2.
    const std::uint64_t available = std::min(memory->availablePhysical, memory->availableVirtual);
    if (luma->span > std::numeric_limits<std::uint64_t>::max() - chroma->span ||
        luma->span + chroma->span > available) {
      throw Failure(39, "AMF padded NV12 allocation exceeds available memory");
    }
    if (!representable(w, h)) throw Failure(42, "AMF source NV12 layout is invalid");
    const std::uint64_t area = static_cast<std::uint64_t>(width_) * height_;
    // The source rows are packed without gaps, while the surface may pad its rows, so each row is
    // copied on its own. The caller must supply width * height * 3 / 2 bytes.
    for (std::uint32_t r = 0; r < height_; ++r) {
      std::memcpy(luma->native + luma->pitch * r, nv12 + static_cast<std::size_t>(width_) * r, width_);
    }
    // Chroma follows the luma directly: at 1920x1080 it starts at byte 2073600 and has 540 rows of
    // 1920 bytes, each being 960 pairs.
    const std::uint8_t* uv = nv12 + area;
    for (std::uint32_t r = 0; r < height_ / 2; ++r) {
      std::memcpy(chroma->native + chroma->pitch * r, uv + static_cast<std::size_t>(width_) * r, width_);
    }
    // The rows must be in place before this call, since it moves the picture to the GPU and the
    // plane pointers above no longer apply.
    checkAmfResult(sv.data.Convert(s, amf::kMemoryDx11), 40, "Upload NV12 to selected AMD D3D11 device");
    if (sv.data.GetMemoryType(s) != amf::kMemoryDx11 || sv.GetFormat(s) != amf::kSurfaceNv12) {
      throw Failure(42, "AMF did not produce native DX11 NV12 input");
    }
    sv.data.SetPts(s, pts);
    sv.data.SetDuration(s, 10000000 / frameRate_);
    sv.SetFrameType(s, amf::kFrameProgressive);

    // The encoder's own key-picture period is set to 0, so the choice is made here: the first
    // picture, a requested one, and every 60 seconds' worth, which is 3600 pictures at 60 per
    // second. As the count moves only on success, a failed first picture leaves the next one a key
    // picture.
    const bool key = pictureCount_ == 0 || keyFrameRequested_ ||
                     pictureCount_ % (static_cast<std::uint64_t>(frameRate_) * 60) == 0;
    setAmfInt(s, L"ForcePictureType", key ? 2 : 4, 40);
    // Headers are requested exactly with the key pictures, because readOutput refuses an IDR
    // picture without both of them.
    setAmfBool(s, L"InsertSPS", key, 40);
    setAmfBool(s, L"InsertPPS", key, 40);
    setAmfInt(s, L"PictureStructure", 1, 40);

    amf::Component* c = session_.component;
    const amf::Result submitted = c->vtbl->SubmitInput(c, reinterpret_cast<amf::Data*>(s));
    // If the encoder kept this picture back, its output would surface in a later call and be
    // matched with the wrong timestamp.
    if (submitted == amf::kNeedMoreInput) throw Failure(42, "AMF delayed a zero-reorder picture");
    checkAmfResult(submitted, 40, "Submit AMD H264 picture");

    const std::uint64_t deadline = env_.runtime.tickMs() + kDeadlineMs;
    AmfRef<amf::Data> data;
    for (;;) {
      // Checked on each round so that a lost device is reported as 43 and not as a timeout, 41.
      if (session_.device->removedReason() != 0) throw Failure(43, "Selected AMD D3D11 device was lost");
      const amf::Result queried = c->vtbl->QueryOutput(c, data.out());
      if (queried != amf::kOk && queried != amf::kRepeat) {
        failResult(queried, 42, "AMD H264 output query failed");
      }
      // Success without an object counts as "not ready", the same as kRepeat.
      if (queried == amf::kOk && data.get() != nullptr) break;
      // The clock is read after a query, so at least one query is made however late the thread
      // wakes. The property QueryTimeout is 0, so the waiting is done by the sleep below.
      if (env_.runtime.tickMs() >= deadline) {
        throw Failure(41, "AMD H264 output did not complete before its deadline");
      }
      env_.runtime.sleepMs(1);
    }

    Frame frame = readOutput(data.get(), timestamp, pts, key);
    // A second query shows that the output queue is empty. A leftover picture would otherwise be
    // taken for the result of the next call.
    AmfRef<amf::Data> extra;
    const amf::Result again = c->vtbl->QueryOutput(c, extra.out());
    if ((again != amf::kOk && again != amf::kRepeat) || extra.get() != nullptr) {
      throw Failure(42, "AMF produced an unexpected additional picture");
    }
    // State changes only from here on. An earlier failure adds nothing to out and leaves a
    // key-frame request pending for the next picture.
    out.push_back(std::move(frame));
    status_.hardwareVerified = true;
    hasLastTimestamp_ = true;
    keyFrameRequested_ = false;
    lastTimestamp_ = timestamp;
    pictureCount_ += 1;
  }

  // Returns false when the change cannot be made, and true at once when the rate is already set.
  // The buffer size is changed along with the rate, since it is derived from it.
  bool setBitrate(std::uint32_t newBitrate) override {
    if (newBitrate == bitrate_) return true;
    const std::int64_t vbv = clampVbv(newBitrate, frameRate_);
    // The level was fixed when the encoder opened, so a new rate must fit that level and not just
    // the hardware. At level 31, a request for 20000000 is refused because the level ends at
    // 14000000.
    if (!dynamicBitrate_ || newBitrate < 500000 || newBitrate > 100000000 ||
        newBitrate > maxBitrate_ || newBitrate > level_.maxBr || vbv > level_.maxCpb) {
      return false;
    }
    amf::Component* c = session_.component;
    try {
      requireAmfDevice();
      setAmfInt(c, L"TargetBitrate", newBitrate, 37);
      setAmfInt(c, L"PeakBitrate", newBitrate, 37);
      setAmfInt(c, L"VBVBufferSize", vbv, 37);
    } catch (...) {
      // A refused change must leave the encoder at its old rate: put back what may already
      // have been changed, so that the live properties and bitrate() agree with it.
      const amf::PropertyStorageSlots<amf::Component>& storage = storageOf(c);
      storage.SetProperty(c, L"TargetBitrate", int64Variant(bitrate_));
      storage.SetProperty(c, L"PeakBitrate", int64Variant(bitrate_));
      storage.SetProperty(c, L"VBVBufferSize", int64Variant(clampVbv(bitrate_, frameRate_)));
      return false;
    }
    bitrate_ = newBitrate;
    return true;
  }

  // Asks the component itself and not the stored number. Zero means that the property could not be
  // read or lies outside the accepted range.
  std::uint32_t bitrate() override {
    const std::optional<std::int64_t> live = readInt(session_.component, L"TargetBitrate");
    if (!live || *live < 500000 || *live > 100000000) return 0;
    return static_cast<std::uint32_t>(*live);
  }

  EncoderTuning tuning() override { return {66, -1, false}; }
  // Takes effect at the next encode call and stays set until a picture succeeds.
  void requestKeyFrame() override { keyFrameRequested_ = true; }
  EncoderBackendStatus status() override { return status_; }

 private:
  // Compares the device's LUID as well as its vendor and device numbers, since two equal cards
  // differ only in the LUID. It is used on the device made here and again on the one AMF reports
  // after its initialization.
  void requireAmfAdapter(void* device) {
    if (device == nullptr) throw Failure(33, "AMF D3D11 device is unavailable");
    AdapterDescription description;
    if (!env_.devices.deviceAdapter || !env_.devices.deviceAdapter(device, description)) {
      throw Failure(33, "AMF device adapter identity unavailable");
    }
    if (description.luid != adapter_.luid || description.vendorId != adapter_.vendorId ||
        description.deviceId != adapter_.deviceId) {
      throw Failure(33, "AMF did not retain the selected physical adapter");
    }
  }

  void requireAmfDevice() {
    if (session_.device->removedReason() != 0) throw Failure(43, "Selected AMD D3D11 device was lost");
  }

  void open(std::int32_t width, std::int32_t height, std::uint32_t frameRate, std::uint32_t bitrate) {
    if (adapter_.vendorId != kVendorAmd) throw Failure(34, "Selected adapter is not an AMD GPU");
    if (width < 16 || height < 16 || frameRate < 1 || frameRate > 60 || bitrate < 500000 ||
        bitrate > 100000000 || !representable(width, height)) {
      throw Failure(37, "AMF input representation is invalid");
    }
    width_ = static_cast<std::uint32_t>(width);
    height_ = static_cast<std::uint32_t>(height);
    frameRate_ = frameRate;
    bitrate_ = bitrate;
    requireFrameMemory(env_.memory, width, height, 0, 12, true);

    FoundAdapter found = findExactAdapter(
        env_.devices, adapter_,
        {"AMD adapter inventory unavailable", "AMD adapter inventory failed",
         "Selected AMD adapter disappeared", false});
    // The device is made before AMF is loaded and handed to it later, so that the runtime works on
    // this adapter and does not choose one itself.
    std::int32_t hr = 0;
    session_.device = found.factory->createDevice(found.index, kCreateDeviceBgraSupport, hr);
    if (!session_.device) throw Failure(38, "Selected AMD D3D11 device could not be created");
    requireAmfAdapter(session_.device->native());

    session_.library = env_.runtime.loadLibrary ? env_.runtime.loadLibrary() : nullptr;
    if (session_.library == nullptr) throw Failure(35, "Installed AMD AMF runtime is unavailable");
    const auto queryVersion = reinterpret_cast<amf::PfnQueryVersion>(
        env_.runtime.symbol(session_.library, "AMFQueryVersion"));
    if (queryVersion == nullptr) throw Failure(36, "AMF API entry unavailable");
    std::uint64_t version = 0;
    checkAmfResult(queryVersion(&version), 36, "AMF runtime version query failed");
    // The version is packed with the major number in the highest bits, so a plain comparison
    // orders it: 1.4.29 is 0x00010004001D0000 and falls below the required value.
    if (version < amf::kRequiredVersion) {
      throw Failure(36, "Installed AMF runtime predates the pinned API");
    }
    const auto init = reinterpret_cast<amf::PfnInit>(env_.runtime.symbol(session_.library, "AMFInit"));
    if (init == nullptr) throw Failure(36, "AMF API entry unavailable");
    // Asks for the version whose tables are declared in amf_api.h, not for the newer one the
    // runtime may have reported.
    checkAmfResult(init(amf::kRequiredVersion, &session_.factory), 36, "AMF API initialization failed");
    if (session_.factory == nullptr) throw Failure(36, "AMF did not return its factory");

    checkAmfResult(session_.factory->vtbl->CreateContext(session_.factory, &session_.context), 38,
                   "AMF context creation failed");
    if (session_.context == nullptr) throw Failure(38, "AMF context unavailable");
    amf::Context* context = session_.context;
    checkAmfResult(context->vtbl->InitDX11(context, session_.device->native(), amf::kDx11_0), 38,
                   "AMF selected-device initialization failed");
    requireAmfAdapter(context->vtbl->GetDX11Device(context, amf::kDx11_0));

    checkAmfResult(session_.factory->vtbl->CreateComponent(session_.factory, context,
                                                           L"AMFVideoEncoderVCE_AVC",
                                                           &session_.component),
                   37, "AMD H264 hardware component unavailable");
    if (session_.component == nullptr) throw Failure(37, "AMD H264 component unavailable");
    amf::Component* c = session_.component;

    AmfRef<amf::Caps> caps;
    checkAmfResult(c->vtbl->GetCaps(c, caps.out()), 37, "AMD H264 capabilities unavailable");
    if (caps.get() == nullptr) throw Failure(37, "AMD H264 component is not hardware accelerated");
    const std::int32_t acceleration = caps.get()->vtbl->GetAccelerationType(caps.get());
    // Other acceleration kinds, software among them, are refused so that a GPU encoder never
    // quietly runs on the processor.
    if (acceleration != amf::kAccelHardware && acceleration != amf::kAccelGpu) {
      throw Failure(37, "AMD H264 component is not hardware accelerated");
    }
    AmfRef<amf::IoCaps> input;
    checkAmfResult(caps.get()->vtbl->GetInputCaps(caps.get(), input.out()), 37,
                   "AMD H264 input capabilities unavailable");
    if (input.get() == nullptr) throw Failure(37, "AMD H264 input capabilities unavailable");
    // Must come before the level is selected, because it fills maxLevel_ and maxBitrate_ from the
    // hardware.
    checkCapabilities(caps.get(), input.get());

    const std::int64_t vbv = clampVbv(bitrate_, frameRate_);
    const std::optional<AvcLevelLimits> level =
        selectAvcLevel(width_, height_, frameRate_, bitrate_, static_cast<std::uint32_t>(vbv), maxLevel_);
    if (!level) throw Failure(37, "AMD H264 level cannot represent the requested picture/rate");
    level_ = *level;

    // Properties go in before Init, and the level among them must already be chosen.
    setProperties(c);
    applyAmfRate(c, bitrate_, true);
    checkAmfResult(c->vtbl->Init(c, amf::kSurfaceNv12, width, height), 38,
                   "Selected AMD H264 encoder initialization failed");
    // Init may adjust settings that were accepted before it, so they are read once more
    // afterwards.
    verifyAmfSettings(c);

    // One property that cannot be written while encoding is enough to turn off bitrate changes,
    // since rate, peak and buffer have to move together.
    dynamicBitrate_ = true;
    for (const wchar_t* name : {L"TargetBitrate", L"PeakBitrate", L"VBVBufferSize"}) {
      const amf::PropertyInfo* info = nullptr;
      if (c->vtbl->GetPropertyInfo(c, name, &info) != amf::kOk || info == nullptr ||
          (info->accessType & amf::kPropertyAccessWriteRuntime) == 0) {
        dynamicBitrate_ = false;
      }
    }

    // The encoder's device was made on this adapter and the runtime kept it: both read back.
    status_ = openedOn(adapter_);
  }

  void checkCapabilities(amf::Caps* caps, amf::IoCaps* input) {
    const amf::IoCapsVtbl& io = *input->vtbl;
    // The starting values lie outside what the check below accepts, so a range the runtime leaves
    // unfilled is refused.
    std::int32_t minW = -1, maxW = 0, minH = -1, maxH = 0;
    io.GetWidthRange(input, &minW, &maxW);
    io.GetHeightRange(input, &minH, &maxH);
    const auto w = static_cast<std::int64_t>(width_);
    const auto h = static_cast<std::int64_t>(height_);
    if (minW < 0 || minH < 0 || maxW < 1 || maxH < 1 || frameRate_ == 0 || w < minW || w > maxW ||
        h < minH || h > maxH) {
      throw Failure(37, "Requested picture exceeds actual AMD H264 dimensions");
    }
    const std::int32_t formats = io.GetNumOfFormats(input);
    const std::int32_t memoryTypes = io.GetNumOfMemoryTypes(input);
    // The upper limit keeps an absurd count from driving the query loops.
    if (formats < 1 || formats > 256 || memoryTypes < 1 || memoryTypes > 256) {
      throw Failure(37, "AMD H264 input inventory is invalid");
    }
    bool nv12 = false;
    for (std::int32_t i = 0; i < formats; ++i) {
      std::int32_t format = 0;
      bool native = false;
      checkAmfResult(io.GetFormatAt(input, i, &format, &native), 37, "AMD H264 surface query failed");
      // The format must also be marked native; one the runtime supports only by conversion does
      // not count.
      if (format == amf::kSurfaceNv12 && native) nv12 = true;
    }
    bool dx11 = false;
    for (std::int32_t i = 0; i < memoryTypes; ++i) {
      std::int32_t memoryType = 0;
      bool native = false;
      checkAmfResult(io.GetMemoryTypeAt(input, i, &memoryType, &native), 37,
                     "AMD H264 memory query failed");
      if (memoryType == amf::kMemoryDx11 && native) dx11 = true;
    }
    const std::optional<std::int64_t> maxBitrate = readInt(caps, L"MaxBitrate");
    const std::optional<std::int64_t> maxProfile = readInt(caps, L"MaxProfile");
    const std::optional<std::int64_t> maxLevel = readInt(caps, L"MaxLevel");
    const std::optional<std::int64_t> maxThroughput = readInt(caps, L"MaxThroughput");
    // The level is only required to be present here; whether its number is a known one is decided
    // by selectAvcLevel.
    if (!nv12 || !dx11 || !maxBitrate || *maxBitrate < bitrate_ || !maxProfile ||
        *maxProfile < 66 || !maxLevel || !maxThroughput) {
      throw Failure(37, "AMD H264 Baseline/NV12/rate capability unavailable");
    }
    // Throughput is counted in macroblocks per second, and what is already requested is taken off
    // first. With a maximum of 2000000 and 1600000 in use, 400000 remain, which is too little for
    // the 489600 of 1920x1080 at 60. A missing figure counts as nothing in use.
    const std::int64_t requested = readInt(caps, L"RequestedThroughput").value_or(0);
    std::uint64_t rate = 0;
    const bool fits = multiplyFits(macroblocksOf(width_, height_), frameRate_, rate) &&
                      rate <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!fits || *maxThroughput <= 0 || requested < 0 || *maxThroughput < requested ||
        *maxThroughput - requested < static_cast<std::int64_t>(rate)) {
      throw Failure(37, "Requested H264 rate exceeds available AMD macroblock throughput");
    }
    maxBitrate_ = *maxBitrate;
    maxLevel_ = *maxLevel;
  }

  void setProperties(amf::Component* c) {
    struct IntProperty {
      const wchar_t* name;
      std::int64_t value;
    };
    // Usage must stay first, because AMF loads a set of defaults with it that would replace values
    // set earlier. The spelling of NumOfTemporalEnhancmentLayers is the runtime's own key and must
    // not be corrected.
    const IntProperty first[] = {
        {L"Usage", 1},
        {L"Profile", 66},
        {L"ProfileLevel", level_.levelIdc},
        {L"MaxNumRefFrames", 1},
        {L"MaxOfLTRFrames", 0},
        {L"MaxNumOfTemporalLayers", 1},
        {L"NumOfTemporalEnhancmentLayers", 1},
        {L"ScanType", 0},
        {L"ColorBitDepth", 8},
        {L"QualityPreset", 1},
        {L"RateControlMethod", 1},
    };
    for (const IntProperty& p : first) setAmfInt(c, p.name, p.value, 37);

    // Size and rate have other variant types than the helpers handle, so they are written directly
    // here and read back in verifyAmfSettings.
    amf::Variant size{};
    size.type = amf::kVariantSize;
    size.sizeValue = {static_cast<std::int32_t>(width_), static_cast<std::int32_t>(height_)};
    checkAmfResult(storageOf(c).SetProperty(c, L"FrameSize", size), 37, "AMD H264 picture was refused");
    amf::Variant rate{};
    rate.type = amf::kVariantRate;
    rate.rateValue = {frameRate_, 1};
    checkAmfResult(storageOf(c).SetProperty(c, L"FrameRate", rate), 37,
                   "AMD H264 frame rate was refused");

    setAmfBool(c, L"LowLatencyInternal", true, 37);
    // A B picture needs a later picture before it can be coded, which would break the rule of one
    // output for each input.
    setAmfInt(c, L"BPicturesPattern", 0, 37);
    setAmfInt(c, L"MaxConsecutiveBPictures", 0, 37);
    setAmfBool(c, L"BReferenceEnable", false, 37);
    setAmfBool(c, L"AdaptiveMiniGOP", false, 37);
    setAmfBool(c, L"EnablePreAnalysis", false, 37);
    setAmfInt(c, L"RateControlPreanalysisEnable", 0, 37);
    // The one property that may be missing; a refusal of any other ends the opening.
    if (storageOf(c).HasProperty(c, L"EnableEncoderSmartAccessVideo")) {
      setAmfBool(c, L"EnableEncoderSmartAccessVideo", false, 37);
    }
    setAmfBool(c, L"RateControlSkipFrameEnable", false, 37);
    setAmfBool(c, L"FillerDataEnable", false, 37);
    setAmfBool(c, L"EnableVBAQ", false, 37);
    setAmfBool(c, L"EnforceHRD", true, 37);
    // IDRPeriod and HeaderInsertionSpacing at 0 leave key pictures and headers to encode, and
    // QueryTimeout at 0 makes output queries return at once.
    const IntProperty last[] = {
        {L"CABACEnable", 2},          {L"IDRPeriod", 0},          {L"HeaderInsertionSpacing", 0},
        {L"IntraRefreshMBsNumberPerSlot", 0}, {L"OutputMode", 0}, {L"QueryTimeout", 0},
        {L"InColorProfile", 0},       {L"OutColorProfile", 0},
    };
    for (const IntProperty& p : last) setAmfInt(c, p.name, p.value, 37);
    setAmfBool(c, L"FullRangeColor", false, 37);
    const IntProperty colour[] = {
        {L"InColorPrimaries", 2},
        {L"OutColorPrimaries", 2},
        {L"InColorTransferChar", 2},
        {L"OutColorTransferChar", 2},
    };
    for (const IntProperty& p : colour) setAmfInt(c, p.name, p.value, 37);
  }

  // Peak equals target, which asks for a constant rate. The size limit of an access unit does not
  // depend on the bitrate, so it is written only at opening.
  void applyAmfRate(amf::Component* c, std::uint32_t bitrate, bool withMaxAuSize) {
    setAmfInt(c, L"TargetBitrate", bitrate, 37);
    setAmfInt(c, L"PeakBitrate", bitrate, 37);
    setAmfInt(c, L"VBVBufferSize", clampVbv(bitrate, frameRate_), 37);
    if (withMaxAuSize) setAmfInt(c, L"MaxAUSize", kRateBound, 37);
  }

  // Repeats the checks that matter for the stream and its delay on the values left after Init. A
  // property that can no longer be read counts as changed.
  void verifyAmfSettings(amf::Component* c) {
    struct Expected {
      const wchar_t* name;
      std::int64_t value;
    };
    const Expected integers[] = {
        {L"Profile", 66},
        {L"ProfileLevel", level_.levelIdc},
        {L"MaxNumRefFrames", 1},
        {L"MaxOfLTRFrames", 0},
        {L"MaxNumOfTemporalLayers", 1},
        {L"NumOfTemporalEnhancmentLayers", 1},
        {L"ScanType", 0},
        {L"ColorBitDepth", 8},
        {L"BPicturesPattern", 0},
        {L"MaxConsecutiveBPictures", 0},
        {L"RateControlMethod", 1},
        {L"TargetBitrate", bitrate_},
        {L"QueryTimeout", 0},
        {L"InColorProfile", 0},
        {L"OutColorProfile", 0},
        {L"InColorPrimaries", 2},
        {L"OutColorPrimaries", 2},
        {L"InColorTransferChar", 2},
        {L"OutColorTransferChar", 2},
    };
    for (const Expected& e : integers) {
      if (readInt(c, e.name) != e.value) {
        throw Failure(38, "AMD H264 negotiated settings differ from the requested contract");
      }
    }
    struct ExpectedBool {
      const wchar_t* name;
      bool value;
    };
    const ExpectedBool bools[] = {
        {L"FullRangeColor", false},      {L"LowLatencyInternal", true},
        {L"AdaptiveMiniGOP", false},     {L"EnablePreAnalysis", false},
        {L"RateControlSkipFrameEnable", false},
    };
    for (const ExpectedBool& e : bools) {
      if (readBool(c, e.name) != e.value) {
        throw Failure(38, "AMD H264 latency or limited-range configuration changed during initialization");
      }
    }
    amf::Variant size{};
    amf::Variant rate{};
    const bool sizeOk = storageOf(c).GetProperty(c, L"FrameSize", &size) == amf::kOk &&
                        size.type == amf::kVariantSize &&
                        size.sizeValue.width == static_cast<std::int32_t>(width_) &&
                        size.sizeValue.height == static_cast<std::int32_t>(height_);
    const bool rateOk = storageOf(c).GetProperty(c, L"FrameRate", &rate) == amf::kOk &&
                        rate.type == amf::kVariantRate && rate.rateValue.num == frameRate_ &&
                        rate.rateValue.den == 1;
    if (!sizeOk || !rateOk) throw Failure(38, "AMD H264 dimensions/frame rate were not applied");
  }

  // Turns one output object into a Frame, accepting it only if it belongs to the submitted picture
  // and matches the promised stream. The caller keeps its reference to data; the buffer reference
  // taken here is released on return.
  Frame readOutput(amf::Data* data, std::uint64_t timestamp, std::int64_t pts, bool key) {
    constexpr const char* kShape = "AMF output timestamp, type or size is invalid";
    AmfRef<amf::Buffer> buffer;
    if (data->vtbl->data.storage.base.QueryInterface(data, &amf::kBufferIid,
                                                     reinterpret_cast<void**>(buffer.out())) != amf::kOk ||
        buffer.get() == nullptr) {
      throw Failure(42, kShape);
    }
    amf::Buffer* b = buffer.get();
    const amf::BufferVtbl& bv = *b->vtbl;
    const std::size_t size = bv.GetSize(b);
    // An equal time stamp ties this output to the picture just submitted.
    if (bv.data.GetPts(b) != pts || size < 1 || size > kMaxEncodedFrameBytes) throw Failure(42, kShape);
    // The bytes may still lie in GPU memory, so they are moved to the host before their address is
    // taken.
    checkAmfResult(bv.data.Convert(b, amf::kMemoryHost), 42, "Read AMD H264 host bitstream");
    const auto* bytes = static_cast<const std::uint8_t*>(bv.GetNative(b));
    const std::optional<std::int64_t> dataType = readInt(b, L"OutputDataType");
    if (bytes == nullptr || !dataType || *dataType < 0 || *dataType > 2) {
      throw Failure(42, "AMF output is not a zero-reorder H264 picture");
    }
    const AccessUnitInfo info = inspectAnnexBAccessUnit(bytes, size, kMaxEncodedFrameBytes);
    const bool idr = info.hasIdr != 0;
    // A requested key picture must come out as IDR. An IDR that was not requested is also
    // accepted, provided it has both headers and the runtime's own type, where 0 stands for IDR,
    // agrees with the bytes. Any SPS must show profile 66 and the level chosen at opening.
    if (info.hasSlice == 0 || (key && !idr) ||
        (info.hasSps != 0 && (info.profileIdc != 66 || info.levelIdc != level_.levelIdc)) ||
        (idr && (info.hasSps == 0 || info.hasPps == 0)) || idr != (*dataType == 0)) {
      throw Failure(42, "AMD H264 output violates Baseline AnnexB or IDR/header requirements");
    }
    Frame frame;
    // Copied because the bytes belong to the buffer, which is released when this method returns.
    frame.bytes.assign(bytes, bytes + size);
    frame.timestamp = timestamp;
    frame.keyFrame = idr;
    return frame;
  }

  // Releases in the reverse order of opening, and skips what was never made, so it also serves a
  // partly opened session. The library goes last, because the function tables and the code behind
  // them live in it.
  void teardown() {
    if (session_.component != nullptr) {
      session_.component->vtbl->Terminate(session_.component);
      release(session_.component);
      session_.component = nullptr;
    }
    if (session_.context != nullptr) {
      session_.context->vtbl->Terminate(session_.context);
      release(session_.context);
      session_.context = nullptr;
    }
    session_.device.reset();
    session_.factory = nullptr;
    if (session_.library != nullptr) env_.runtime.freeLibrary(session_.library);
    session_.library = nullptr;
  }

  AmfEnvironment env_;
  Adapter adapter_;
  AmfSession session_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t frameRate_ = 0;
  std::uint32_t bitrate_ = 0;
  std::int64_t maxBitrate_ = 0;
  std::int64_t maxLevel_ = 0;
  AvcLevelLimits level_;
  // Counts delivered pictures only; it decides the first and the periodic key pictures.
  std::uint64_t pictureCount_ = 0;
  std::uint64_t lastTimestamp_ = 0;
  // Kept apart from the value so that 0 is a valid first timestamp.
  bool hasLastTimestamp_ = false;
  bool keyFrameRequested_ = false;
  bool dynamicBitrate_ = false;
  EncoderBackendStatus status_;
};

}  // namespace

std::unique_ptr<EncoderImplementation> makeAmfEncoder(std::int32_t width, std::int32_t height,
                                                      std::uint32_t frameRate,
                                                      std::uint32_t bitrate,
                                                      const Adapter& adapter) {
  return makeAmfEncoder(platformAmfEnvironment(), width, height, frameRate, bitrate, adapter);
}

// Returns a fully opened encoder or throws; it does not return null.
std::unique_ptr<EncoderImplementation> makeAmfEncoder(const AmfEnvironment& environment,
                                                      std::int32_t width, std::int32_t height,
                                                      std::uint32_t frameRate,
                                                      std::uint32_t bitrate,
                                                      const Adapter& adapter) {
  return std::make_unique<AmfEncoder>(environment, width, height, frameRate, bitrate, adapter);
}

}  // namespace host::gpu
