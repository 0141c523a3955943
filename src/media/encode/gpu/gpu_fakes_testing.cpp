/*
 * Simulates a machine with adapters, devices and textures in memory, and supplies H.264 material
 * for encoder tests. access() is the entry point: its functions lead to a factory or straight to
 * the devices and textures that FakeGpuMachine owns. References are only counted, never used to
 * free anything, so tests can check that they balance. FakeHardware produces its pictures with
 * x264, and the NAL helpers cut up or alter such streams.
 */
#include "media/encode/gpu/gpu_fakes_testing.h"

#include <algorithm>
#include <stdexcept>

#include "media/encode/x264_encoder.h"

namespace host::testing {

// Widens byte by byte, so only ASCII names come out right; a name in another script has to be
// written into the description directly. At most 127 characters are copied.
gpu::AdapterDescription describeAdapter(const gpu::Adapter& adapter, std::uint32_t flags) {
  gpu::AdapterDescription description;
  description.luid = adapter.luid;
  description.vendorId = adapter.vendorId;
  description.deviceId = adapter.deviceId;
  description.flags = flags;
  for (std::size_t i = 0; i < adapter.name.size() && i < 127; ++i) {
    // Going through unsigned char prevents sign extension: byte 0xEA becomes 0x00EA and not
    // 0xFFEA.
    description.description[i] = static_cast<char16_t>(static_cast<unsigned char>(adapter.name[i]));
  }
  return description;
}

struct FakeGpuMachine::Texture {
  FakeDevice* device = nullptr;
  gpu::TextureDescription description;
  std::vector<std::uint8_t> nv12;
  // Starts at 1 for the creator's own reference, so a balanced user brings the count back to 1,
  // not to 0.
  std::atomic<std::int64_t> references{1};
};

namespace {

class FakeEncoderDevice final : public gpu::EncoderDevice {
 public:
  // Holds one counted reference for its lifetime, whether the device was created by the factory or
  // adopted from outside. It never owns the FakeDevice.
  explicit FakeEncoderDevice(FakeDevice* device) : device_(device) { device_->references += 1; }
  ~FakeEncoderDevice() override { device_->references -= 1; }
  void* native() const override { return device_; }
  std::int32_t removedReason() override { return device_->removedReason.load(); }

 private:
  FakeDevice* device_;
};

}  // namespace

// Reads the machine at each call instead of copying it, so a test can still change adapters or
// results after the factory exists.
class FakeAdapterFactory final : public gpu::AdapterFactory {
 public:
  explicit FakeAdapterFactory(FakeGpuMachine& machine) : machine_(machine) {}
  bool offersGpuPreference() override { return machine_.gpuPreference; }
  std::int32_t adapter(std::uint32_t index, bool, std::int32_t& descResult,
                       gpu::AdapterDescription& description) override {
    // Running past the end is how the caller learns that the enumeration is complete, as with
    // DXGI.
    if (index >= machine_.adapters.size()) return gpu::kDxgiErrorNotFound;
    const FakeAdapterEntry& entry = machine_.adapters[index];
    if (entry.enumResult < 0) return entry.enumResult;
    // The description is filled even if descResult reports a failure, so a caller has to look at
    // both the return value and descResult.
    descResult = entry.descResult;
    description = entry.description;
    return 0;
  }
  std::unique_ptr<gpu::EncoderDevice> createDevice(std::uint32_t index, std::uint32_t flags,
                                                   std::int32_t& hr) override {
    if (machine_.createDeviceResult < 0 || index >= machine_.adapters.size()) {
      // A scripted result wins over the generic error for an index out of range.
      hr = machine_.createDeviceResult < 0 ? machine_.createDeviceResult : gpu::kEFail;
      return nullptr;
    }
    hr = 0;
    // deviceReports lets the new device claim another adapter than the one it was created on,
    // which an identity check should notice.
    FakeDevice* device = machine_.makeDevice(
        machine_.deviceReports ? *machine_.deviceReports : machine_.adapters[index].description, flags);
    machine_.devicesCreated += 1;
    return std::make_unique<FakeEncoderDevice>(device);
  }

 private:
  FakeGpuMachine& machine_;
};

FakeGpuMachine::FakeGpuMachine() = default;
// Defined here, where Texture is complete: destroying the unique pointers to it needs the full
// type.
FakeGpuMachine::~FakeGpuMachine() = default;

FakeDevice* FakeGpuMachine::makeDevice(const gpu::AdapterDescription& description,
                                       std::uint32_t flags) {
  std::lock_guard lock(mutex_);
  auto device = std::make_unique<FakeDevice>();
  device->adapter = description;
  device->flags = flags;
  devices_.push_back(std::move(device));
  // The machine keeps ownership. The pointer stays valid when the vector grows, because only the
  // unique pointers move.
  return devices_.back().get();
}

// Returns a copied list, so callers can walk it without holding the lock.
std::vector<FakeDevice*> FakeGpuMachine::devices() const {
  std::lock_guard lock(mutex_);
  std::vector<FakeDevice*> all;
  for (const auto& d : devices_) all.push_back(d.get());
  return all;
}

FakeDevice* FakeGpuMachine::captureDevice(std::size_t index) {
  // at() throws std::out_of_range for an adapter that was not set up. These devices are not
  // counted in devicesCreated.
  return makeDevice(adapters.at(index).description, gpu::kCreateDeviceBgraSupport);
}

void* FakeGpuMachine::texture(FakeDevice* device, std::uint32_t width, std::uint32_t height,
                              const std::vector<std::uint8_t>& nv12, std::uint32_t format,
                              std::uint32_t arraySize) {
  std::lock_guard lock(mutex_);
  auto texture = std::make_unique<Texture>();
  texture->device = device;
  texture->description = {device, format, width, height, arraySize, 1};
  // The size is not compared with width and height; the caller supplies a matching picture.
  texture->nv12 = nv12;
  textures_.push_back(std::move(texture));
  return textures_.back().get();
}

void FakeGpuMachine::setTexturePicture(void* texture, const std::vector<std::uint8_t>& nv12) {
  // The handle must come from texture(), since the cast cannot check it.
  static_cast<Texture*>(texture)->nv12 = nv12;
}

const std::vector<std::uint8_t>& FakeGpuMachine::texturePicture(void* texture) {
  return static_cast<Texture*>(texture)->nv12;
}

std::int64_t FakeGpuMachine::textureReferences(void* texture) const {
  return static_cast<Texture*>(texture)->references.load();
}

// Several of the functions capture this, so the machine must outlive the access object and
// whatever keeps a copy of it.
gpu::GpuDeviceAccess FakeGpuMachine::access() {
  gpu::GpuDeviceAccess access;
  access.createFactory = [this](std::int32_t& hr) -> std::unique_ptr<gpu::AdapterFactory> {
    hr = factoryResult;
    if (factoryResult < 0) return nullptr;
    return std::make_unique<FakeAdapterFactory>(*this);
  };
  access.deviceAdapter = [this](void* device, gpu::AdapterDescription& description) {
    // Compares addresses only, so a pointer the machine did not create is answered with false and
    // never dereferenced.
    for (FakeDevice* known : devices()) {
      if (known == device) {
        description = known->adapter;
        return true;
      }
    }
    return false;
  };
  access.adoptDevice = [](void* device) -> std::unique_ptr<gpu::EncoderDevice> {
    return std::make_unique<FakeEncoderDevice>(static_cast<FakeDevice*>(device));
  };
  access.protectMultithreaded = [this](void*) { multithreadProtected += 1; };
  access.retainDevice = [](void* device) -> std::shared_ptr<void> {
    static_cast<FakeDevice*>(device)->references += 1;
    // The reference is returned when the last copy of the shared pointer goes, and the device
    // itself stays alive.
    return std::shared_ptr<void>(device, [](void* d) { static_cast<FakeDevice*>(d)->references -= 1; });
  };
  access.describeTexture = [](void* texture, gpu::TextureDescription& description) {
    if (texture == nullptr) return false;
    description = static_cast<Texture*>(texture)->description;
    return true;
  };
  access.retainTexture = [](void* texture) { static_cast<Texture*>(texture)->references += 1; };
  access.releaseTexture = [](void* texture) { static_cast<Texture*>(texture)->references -= 1; };
  return access;
}

FrameMemoryAccess plentifulMemory() {
  FrameMemoryAccess access;
  access.memoryStatus = [] {
    // 1 TiB in both fields, far more than a test picture needs.
    return std::optional<AvailableMemory>(AvailableMemory{1ull << 40, 1ull << 40});
  };
  return access;
}

FakeHardware::FakeHardware(std::int32_t width, std::int32_t height, std::uint32_t frameRate,
                           std::uint32_t bitrate, std::int32_t level) {
  X264Settings settings = defaultX264Settings();
  // Frame threads in x264 would delay output, while encode() insists on getting each picture back
  // at once.
  settings.threads = 1;
  // Zero or a negative level leaves the choice to x264.
  if (level > 0) settings.extraParameters.emplace_back("level", std::to_string(level));
  x264_ = makeX264Encoder(width, height, frameRate, bitrate, settings);
}

FakeHardware::~FakeHardware() = default;

std::vector<std::uint8_t> FakeHardware::encode(const std::uint8_t* nv12, std::uint64_t timestamp,
                                               bool key) {
  // Has to come before encode() to affect this picture and not the next.
  if (key) x264_->requestKeyFrame();
  std::vector<Frame> frames;
  x264_->encode(nv12, timestamp, frames);
  if (frames.size() != 1) throw std::logic_error("the fake hardware delayed a picture");
  return std::move(frames[0].bytes);
}

std::vector<std::uint8_t> movingNv12(std::int32_t width, std::int32_t height, int index) {
  // Full-size luma plus half as many chroma bytes: 320x240 gives 76800 + 38400 = 115200.
  std::vector<std::uint8_t> picture(static_cast<std::size_t>(width) * height * 3 / 2);
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      picture[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint8_t>(16 + ((x + y + index * 7) % 200));
    }
  }
  for (std::size_t i = static_cast<std::size_t>(width) * height; i < picture.size(); ++i) {
    picture[i] = static_cast<std::uint8_t>(128 + ((i + static_cast<std::size_t>(index)) % 16));
  }
  return picture;
}

namespace {

struct NalSpan {
  std::size_t start;  // first byte of the NAL unit
  std::size_t end;
};

// Finds the units between 00 00 01 start codes. In 00 00 00 01 67 42 00 00 00 01 68 the starts are
// 4 and 10; the first end is 10 - 3 = 7, and the zero at 6 belongs to the four-byte start code, so
// the span is 4 to 6.
std::vector<NalSpan> spans(const std::vector<std::uint8_t>& b) {
  std::vector<NalSpan> found;
  std::size_t i = 0;
  std::vector<std::size_t> starts;
  while (i + 3 <= b.size()) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 3;
    } else {
      ++i;
    }
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
    if (k + 1 < starts.size() && end > starts[k] && b[end - 1] == 0) end -= 1;
    found.push_back({starts[k], end});
  }
  return found;
}

}  // namespace

std::vector<std::uint8_t> withoutNalType(const std::vector<std::uint8_t>& annexB, int type) {
  std::vector<std::uint8_t> out;
  for (const NalSpan& s : spans(annexB)) {
    // The low five bits of the first byte are the NAL type, for example 0x67 gives 7.
    if ((annexB[s.start] & 0x1F) == type) continue;
    // Every kept unit gets a four-byte start code, so the result can differ from the input even if
    // nothing was removed.
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), annexB.begin() + static_cast<std::ptrdiff_t>(s.start),
               annexB.begin() + static_cast<std::ptrdiff_t>(s.end));
  }
  return out;
}

std::vector<std::uint8_t> withSpsProfile(const std::vector<std::uint8_t>& annexB, std::uint8_t profile) {
  std::vector<std::uint8_t> out = annexB;
  for (const NalSpan& s : spans(annexB)) {
    // The byte after the SPS header is profile_idc. It is replaced in place, so all offsets stay
    // valid.
    if ((annexB[s.start] & 0x1F) == 7 && s.start + 1 < s.end) out[s.start + 1] = profile;
  }
  return out;
}

std::vector<std::uint8_t> lengthPrefixed(const std::vector<std::uint8_t>& annexB) {
  std::vector<std::uint8_t> out;
  for (const NalSpan& s : spans(annexB)) {
    const std::size_t n = s.end - s.start;
    // Big-endian length in place of the start code: a unit of 300 bytes begins with 00 00 01 2C.
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), annexB.begin() + static_cast<std::ptrdiff_t>(s.start),
               annexB.begin() + static_cast<std::ptrdiff_t>(s.end));
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> nalUnits(const std::vector<std::uint8_t>& annexB, int type) {
  std::vector<std::vector<std::uint8_t>> found;
  for (const NalSpan& s : spans(annexB)) {
    if ((annexB[s.start] & 0x1F) == type) {
      // Copied without start code, in stream order; the result is empty if the type does not
      // occur.
      found.emplace_back(annexB.begin() + static_cast<std::ptrdiff_t>(s.start),
                         annexB.begin() + static_cast<std::ptrdiff_t>(s.end));
    }
  }
  return found;
}

}  // namespace host::testing
