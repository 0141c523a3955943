#include "media/encode/gpu/amf_fake_testing.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "media/frame/media_frame.h"

namespace host::testing {

namespace amf = gpu::amf;

AmfScript::AmfScript() {
  formats = {{7, false}, {amf::kSurfaceNv12, true}};
  memoryTypes = {{amf::kMemoryHost, true}, {amf::kMemoryDx11, true}};
  caps = {{L"MaxBitrate", 100000000},
          {L"MaxProfile", 100},
          {L"MaxLevel", 51},
          {L"MaxThroughput", 2000000},
          {L"RequestedThroughput", 0}};
}

namespace {

constexpr amf::Result kInvalidArg = 3;
constexpr amf::Result kNotFound = 11;

using Props = std::map<std::wstring, amf::Variant>;

amf::Variant int64Value(std::int64_t value) {
  amf::Variant v{};
  v.type = amf::kVariantInt64;
  v.int64Value = value;
  return v;
}

amf::Result readProp(const Props& props, const wchar_t* name, amf::Variant* out) {
  const auto found = props.find(name);
  if (found == props.end()) return kNotFound;
  *out = found->second;
  return amf::kOk;
}

struct FakePlane {
  amf::Plane face;
  std::vector<std::uint8_t> data;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t pixelSize = 1;
  std::int32_t hPitch = 0;
  std::int32_t vPitch = 0;
};

struct FakeContext;
struct FakeComponent;

struct FakeSurface {
  amf::Surface face;
  FakeAmfRuntime::State* state;
  int refs = 1;
  Props props;
  std::int32_t memoryType = amf::kMemoryHost;
  std::int32_t format = amf::kSurfaceNv12;
  std::int64_t pts = 0;
  std::int64_t duration = 0;
  FakePlane y;
  FakePlane uv;
};

struct FakeBuffer {
  amf::Buffer face;
  FakeAmfRuntime::State* state;
  int refs = 1;
  Props props;
  std::int32_t memoryType = amf::kMemoryDx11;
  std::vector<std::uint8_t> bytes;
  std::int64_t pts = 0;
};

struct FakeCaps {
  amf::Caps face;
  FakeAmfRuntime::State* state;
  int refs = 1;
};

struct FakeIoCaps {
  amf::IoCaps face;
  FakeAmfRuntime::State* state;
  int refs = 1;
};

struct FakeContext {
  amf::Context face;
  FakeAmfRuntime::State* state;
  int refs = 1;
  void* device = nullptr;
};

struct FakeComponent {
  amf::Component face;
  FakeAmfRuntime::State* state;
  int refs = 1;
  Props props;
  bool initialized = false;
  std::map<std::wstring, amf::PropertyInfo> infos;
  std::unique_ptr<FakeHardware> hardware;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::deque<FakeBuffer*> outputs;
  int picture = 0;
  int repeats = 0;
};

struct FakeFactory {
  amf::Factory face;
};

}  // namespace

struct FakeAmfRuntime::State {
  FakeAmfRuntime* owner = nullptr;
  mutable std::mutex mutex;
  AmfRecord record;
  bool loaded = false;
  int live = 0;
  FakeFactory factory;
  FakeComponent* component = nullptr;
  std::vector<std::unique_ptr<FakeContext>> contexts;
  std::vector<std::unique_ptr<FakeComponent>> components;
  std::vector<std::unique_ptr<FakeCaps>> caps;
  std::vector<std::unique_ptr<FakeIoCaps>> ioCaps;
  std::vector<std::unique_ptr<FakeSurface>> surfaces;
  std::vector<std::unique_ptr<FakeBuffer>> buffers;
  AmfScript& script() { return owner->script; }
};

namespace {

using State = FakeAmfRuntime::State;

std::atomic<State*> current{nullptr};

template <typename Fake, typename Face>
Fake* fake(Face* face) {
  return reinterpret_cast<Fake*>(face);
}

template <typename Fake>
std::int32_t acquire(Fake* f) {
  f->refs += 1;
  return f->refs;
}

template <typename Fake>
std::int32_t releaseRef(Fake* f) {
  f->refs -= 1;
  if (f->refs == 0) f->state->live -= 1;
  return f->refs;
}

// ---- context ----
std::int32_t contextAcquire(amf::Context* c) { return acquire(fake<FakeContext>(c)); }
std::int32_t contextRelease(amf::Context* c) { return releaseRef(fake<FakeContext>(c)); }
amf::Result contextTerminate(amf::Context* c) {
  fake<FakeContext>(c)->state->record.terminated += 1;
  return amf::kOk;
}
amf::Result contextInitDx11(amf::Context* c, void* device, std::int32_t version) {
  FakeContext* x = fake<FakeContext>(c);
  x->state->record.initDx11Device = device;
  if (version != amf::kDx11_0) return kInvalidArg;
  if (x->state->script().initDx11Result != amf::kOk) return x->state->script().initDx11Result;
  x->device = device;
  return amf::kOk;
}
void* contextDx11Device(amf::Context* c, std::int32_t) {
  FakeContext* x = fake<FakeContext>(c);
  if (x->state->script().contextSwapsDevice) {
    FakeDevice* other = x->state->owner->machine.captureDevice(0);
    other->adapter.luid += 1;
    return other;
  }
  return x->device;
}

FakePlane makePlane(std::int32_t width, std::int32_t height, std::int32_t pixelSize) {
  FakePlane plane;
  plane.width = width;
  plane.height = height;
  plane.pixelSize = pixelSize;
  plane.hPitch = (width * pixelSize + 255) / 256 * 256;
  plane.vPitch = height;
  plane.data.resize(static_cast<std::size_t>(plane.hPitch) * plane.vPitch);
  return plane;
}

extern const amf::SurfaceVtbl kSurfaceVtbl;
extern const amf::PlaneVtbl kPlaneVtbl;
extern const amf::BufferVtbl kBufferVtbl;
extern const amf::CapsVtbl kCapsVtbl;
extern const amf::IoCapsVtbl kIoCapsVtbl;

amf::Result contextAllocSurface(amf::Context* c, std::int32_t memoryType, std::int32_t format,
                                std::int32_t width, std::int32_t height, amf::Surface** out) {
  State* s = fake<FakeContext>(c)->state;
  if (memoryType != amf::kMemoryHost || format != amf::kSurfaceNv12) return kInvalidArg;
  auto surface = std::make_unique<FakeSurface>();
  surface->face.vtbl = &kSurfaceVtbl;
  surface->state = s;
  surface->y = makePlane(width, height, 1);
  surface->uv = makePlane(width / 2, height / 2, 2);
  surface->y.face.vtbl = &kPlaneVtbl;
  surface->uv.face.vtbl = &kPlaneVtbl;
  s->live += 1;
  *out = &surface->face;
  s->surfaces.push_back(std::move(surface));
  return amf::kOk;
}

const amf::ContextVtbl kContextVtbl = [] {
  amf::ContextVtbl v{};
  v.storage.base.Acquire = &contextAcquire;
  v.storage.base.Release = &contextRelease;
  v.Terminate = &contextTerminate;
  v.InitDX11 = &contextInitDx11;
  v.GetDX11Device = &contextDx11Device;
  v.AllocSurface = &contextAllocSurface;
  return v;
}();

// ---- component ----
std::int32_t componentAcquire(amf::Component* c) { return acquire(fake<FakeComponent>(c)); }
std::int32_t componentRelease(amf::Component* c) { return releaseRef(fake<FakeComponent>(c)); }

amf::Result componentSet(amf::Component* c, const wchar_t* name, amf::Variant value) {
  FakeComponent* x = fake<FakeComponent>(c);
  AmfScript& script = x->state->script();
  const std::wstring key = name;
  if ((!x->initialized && script.refused.count(key) != 0) ||
      (x->initialized && script.refusedAfterInit.count(key) != 0)) {
    return kInvalidArg;
  }
  x->props[key] = value;
  if (value.type == amf::kVariantInt64) {
    x->state->record.setIntegers[key] = value.int64Value;
    x->state->record.setOrder.push_back(key);
  }
  return amf::kOk;
}

amf::Result componentGet(amf::Component* c, const wchar_t* name, amf::Variant* out) {
  FakeComponent* x = fake<FakeComponent>(c);
  const std::wstring key = name;
  if (x->initialized) {
    const auto drift = x->state->script().driftAfterInit.find(key);
    if (drift != x->state->script().driftAfterInit.end()) {
      *out = int64Value(drift->second);
      return amf::kOk;
    }
  }
  return readProp(x->props, name, out);
}

bool componentHas(amf::Component* c, const wchar_t* name) {
  return fake<FakeComponent>(c)->props.count(name) != 0;
}

amf::Result componentInfo(amf::Component* c, const wchar_t* name, const amf::PropertyInfo** out) {
  FakeComponent* x = fake<FakeComponent>(c);
  amf::PropertyInfo& info = x->infos[name];
  info.accessType = x->state->script().notRuntimeWritable.count(name) != 0 ? 3 : 7;
  *out = &info;
  return amf::kOk;
}

amf::Result componentInit(amf::Component* c, std::int32_t format, std::int32_t width, std::int32_t height) {
  FakeComponent* x = fake<FakeComponent>(c);
  if (x->state->script().componentInitResult != amf::kOk) return x->state->script().componentInitResult;
  if (format != amf::kSurfaceNv12) return kInvalidArg;
  x->width = width;
  x->height = height;
  x->initialized = true;
  return amf::kOk;
}

amf::Result componentTerminate(amf::Component* c) {
  fake<FakeComponent>(c)->state->record.terminated += 1;
  return amf::kOk;
}

amf::Result componentSubmit(amf::Component* c, amf::Data* data) {
  FakeComponent* x = fake<FakeComponent>(c);
  State* s = x->state;
  const int index = x->picture++;
  const auto scripted = s->script().submitResult.find(index);
  if (scripted != s->script().submitResult.end()) return scripted->second;
  FakeSurface* surface = fake<FakeSurface>(data);
  if (surface->memoryType != amf::kMemoryDx11) return kInvalidArg;
  // The hardware is made with the first picture, so that opening needs no x264.
  if (!x->hardware) {
    const auto integer = [&](const wchar_t* name) {
      const auto found = x->props.find(name);
      return found == x->props.end() ? 0 : found->second.int64Value;
    };
    const auto rate = x->props.find(L"FrameRate");
    const std::uint32_t fps = rate == x->props.end() ? 30 : rate->second.rateValue.num;
    x->hardware = std::make_unique<FakeHardware>(
        x->width, x->height, fps, static_cast<std::uint32_t>(integer(L"TargetBitrate")),
        static_cast<std::int32_t>(integer(L"ProfileLevel")));
  }
  const std::int32_t w = surface->y.width;
  const std::int32_t h = surface->y.height;
  std::vector<std::uint8_t> nv12(static_cast<std::size_t>(w) * h * 3 / 2);
  for (std::int32_t r = 0; r < h; ++r) {
    std::memcpy(nv12.data() + static_cast<std::size_t>(w) * r,
                surface->y.data.data() + static_cast<std::size_t>(surface->y.hPitch) * r, w);
  }
  for (std::int32_t r = 0; r < h / 2; ++r) {
    std::memcpy(nv12.data() + static_cast<std::size_t>(w) * (h + r),
                surface->uv.data.data() + static_cast<std::size_t>(surface->uv.hPitch) * r, w);
  }
  const auto forced = surface->props.find(L"ForcePictureType");
  const bool key = forced != surface->props.end() && forced->second.int64Value == 2;
  s->record.keyRequests.push_back(key);
  s->record.pictureTimes.push_back(surface->pts);
  std::vector<std::uint8_t> bytes = x->hardware->encode(nv12.data(), static_cast<std::uint64_t>(surface->pts / 10), key);
  std::int64_t pts = surface->pts;
  std::int64_t dataType =
      inspectAnnexBAccessUnit(bytes.data(), bytes.size(), kMaxEncodedFrameBytes).hasIdr != 0 ? 0 : 2;
  if (const auto m = s->script().mangle.find(index); m != s->script().mangle.end()) {
    m->second(bytes, pts, dataType);
  }
  const int copies = s->script().extraOutput.count(index) != 0 ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    auto buffer = std::make_unique<FakeBuffer>();
    buffer->face.vtbl = &kBufferVtbl;
    buffer->state = s;
    buffer->bytes = bytes;
    buffer->pts = pts;
    buffer->props[L"OutputDataType"] = int64Value(dataType);
    s->live += 1;
    x->outputs.push_back(buffer.get());
    s->buffers.push_back(std::move(buffer));
  }
  const auto repeats = s->script().repeatsBeforeOutput.find(index);
  x->repeats = repeats == s->script().repeatsBeforeOutput.end() ? 0 : repeats->second;
  return amf::kOk;
}

amf::Result componentQuery(amf::Component* c, amf::Data** out) {
  FakeComponent* x = fake<FakeComponent>(c);
  *out = nullptr;
  if (x->repeats > 0) {
    x->repeats -= 1;
    return amf::kRepeat;
  }
  if (x->outputs.empty()) return amf::kRepeat;
  *out = reinterpret_cast<amf::Data*>(&x->outputs.front()->face);
  x->outputs.pop_front();
  return amf::kOk;
}

amf::Result componentCaps(amf::Component* c, amf::Caps** out) {
  State* s = fake<FakeComponent>(c)->state;
  auto caps = std::make_unique<FakeCaps>();
  caps->face.vtbl = &kCapsVtbl;
  caps->state = s;
  s->live += 1;
  *out = &caps->face;
  s->caps.push_back(std::move(caps));
  return amf::kOk;
}

const amf::ComponentVtbl kComponentVtbl = [] {
  amf::ComponentVtbl v{};
  v.storage.base.Acquire = &componentAcquire;
  v.storage.base.Release = &componentRelease;
  v.storage.SetProperty = &componentSet;
  v.storage.GetProperty = &componentGet;
  v.storage.HasProperty = &componentHas;
  v.GetPropertyInfo = &componentInfo;
  v.Init = &componentInit;
  v.Terminate = &componentTerminate;
  v.SubmitInput = &componentSubmit;
  v.QueryOutput = &componentQuery;
  v.GetCaps = &componentCaps;
  return v;
}();

// ---- capabilities ----
std::int32_t capsAcquire(amf::Caps* c) { return acquire(fake<FakeCaps>(c)); }
std::int32_t capsRelease(amf::Caps* c) { return releaseRef(fake<FakeCaps>(c)); }
amf::Result capsGet(amf::Caps* c, const wchar_t* name, amf::Variant* out) {
  const auto& caps = fake<FakeCaps>(c)->state->script().caps;
  const auto found = caps.find(name);
  if (found == caps.end()) return kNotFound;
  *out = int64Value(found->second);
  return amf::kOk;
}
std::int32_t capsAcceleration(amf::Caps* c) { return fake<FakeCaps>(c)->state->script().acceleration; }
amf::Result capsInput(amf::Caps* c, amf::IoCaps** out) {
  State* s = fake<FakeCaps>(c)->state;
  auto io = std::make_unique<FakeIoCaps>();
  io->face.vtbl = &kIoCapsVtbl;
  io->state = s;
  s->live += 1;
  *out = &io->face;
  s->ioCaps.push_back(std::move(io));
  return amf::kOk;
}

const amf::CapsVtbl kCapsVtbl = [] {
  amf::CapsVtbl v{};
  v.storage.base.Acquire = &capsAcquire;
  v.storage.base.Release = &capsRelease;
  v.storage.GetProperty = &capsGet;
  v.GetAccelerationType = &capsAcceleration;
  v.GetInputCaps = &capsInput;
  return v;
}();

std::int32_t ioAcquire(amf::IoCaps* c) { return acquire(fake<FakeIoCaps>(c)); }
std::int32_t ioRelease(amf::IoCaps* c) { return releaseRef(fake<FakeIoCaps>(c)); }
void ioWidth(amf::IoCaps* c, std::int32_t* minimum, std::int32_t* maximum) {
  *minimum = fake<FakeIoCaps>(c)->state->script().minWidth;
  *maximum = fake<FakeIoCaps>(c)->state->script().maxWidth;
}
void ioHeight(amf::IoCaps* c, std::int32_t* minimum, std::int32_t* maximum) {
  *minimum = fake<FakeIoCaps>(c)->state->script().minHeight;
  *maximum = fake<FakeIoCaps>(c)->state->script().maxHeight;
}
std::int32_t ioFormats(amf::IoCaps* c) {
  return static_cast<std::int32_t>(fake<FakeIoCaps>(c)->state->script().formats.size());
}
amf::Result ioFormatAt(amf::IoCaps* c, std::int32_t i, std::int32_t* format, bool* native) {
  const auto& list = fake<FakeIoCaps>(c)->state->script().formats;
  if (i < 0 || static_cast<std::size_t>(i) >= list.size()) return kInvalidArg;
  *format = list[static_cast<std::size_t>(i)].first;
  *native = list[static_cast<std::size_t>(i)].second;
  return amf::kOk;
}
std::int32_t ioMemoryTypes(amf::IoCaps* c) {
  return static_cast<std::int32_t>(fake<FakeIoCaps>(c)->state->script().memoryTypes.size());
}
amf::Result ioMemoryAt(amf::IoCaps* c, std::int32_t i, std::int32_t* type, bool* native) {
  const auto& list = fake<FakeIoCaps>(c)->state->script().memoryTypes;
  if (i < 0 || static_cast<std::size_t>(i) >= list.size()) return kInvalidArg;
  *type = list[static_cast<std::size_t>(i)].first;
  *native = list[static_cast<std::size_t>(i)].second;
  return amf::kOk;
}

const amf::IoCapsVtbl kIoCapsVtbl = [] {
  amf::IoCapsVtbl v{};
  v.base.Acquire = &ioAcquire;
  v.base.Release = &ioRelease;
  v.GetWidthRange = &ioWidth;
  v.GetHeightRange = &ioHeight;
  v.GetNumOfFormats = &ioFormats;
  v.GetFormatAt = &ioFormatAt;
  v.GetNumOfMemoryTypes = &ioMemoryTypes;
  v.GetMemoryTypeAt = &ioMemoryAt;
  return v;
}();

// ---- surfaces and planes ----
std::int32_t surfaceAcquire(amf::Surface* x) { return acquire(fake<FakeSurface>(x)); }
std::int32_t surfaceRelease(amf::Surface* x) { return releaseRef(fake<FakeSurface>(x)); }
amf::Result surfaceSet(amf::Surface* x, const wchar_t* name, amf::Variant value) {
  fake<FakeSurface>(x)->props[name] = value;
  return amf::kOk;
}
amf::Result surfaceGet(amf::Surface* x, const wchar_t* name, amf::Variant* out) {
  return readProp(fake<FakeSurface>(x)->props, name, out);
}
std::int32_t surfaceMemory(amf::Surface* x) { return fake<FakeSurface>(x)->memoryType; }
amf::Result surfaceConvert(amf::Surface* x, std::int32_t type) {
  fake<FakeSurface>(x)->memoryType = type;
  return amf::kOk;
}
void surfaceSetPts(amf::Surface* x, std::int64_t pts) { fake<FakeSurface>(x)->pts = pts; }
std::int64_t surfacePts(amf::Surface* x) { return fake<FakeSurface>(x)->pts; }
void surfaceSetDuration(amf::Surface* x, std::int64_t d) { fake<FakeSurface>(x)->duration = d; }
std::int32_t surfaceFormat(amf::Surface* x) { return fake<FakeSurface>(x)->format; }
std::size_t surfacePlanes(amf::Surface*) { return 2; }
amf::Plane* surfacePlane(amf::Surface* x, std::int32_t type) {
  FakeSurface* s = fake<FakeSurface>(x);
  if (type == amf::kPlaneY) return &s->y.face;
  if (type == amf::kPlaneUv) return &s->uv.face;
  return nullptr;
}
void surfaceFrameType(amf::Surface*, std::int32_t) {}

const amf::SurfaceVtbl kSurfaceVtbl = [] {
  amf::SurfaceVtbl v{};
  v.data.storage.base.Acquire = &surfaceAcquire;
  v.data.storage.base.Release = &surfaceRelease;
  v.data.storage.SetProperty = &surfaceSet;
  v.data.storage.GetProperty = &surfaceGet;
  v.data.GetMemoryType = &surfaceMemory;
  v.data.Convert = &surfaceConvert;
  v.data.SetPts = &surfaceSetPts;
  v.data.GetPts = &surfacePts;
  v.data.SetDuration = &surfaceSetDuration;
  v.GetFormat = &surfaceFormat;
  v.GetPlanesCount = &surfacePlanes;
  v.GetPlane = &surfacePlane;
  v.SetFrameType = &surfaceFrameType;
  return v;
}();

FakePlane* plane(amf::Plane* p) { return reinterpret_cast<FakePlane*>(p); }
void* planeNative(amf::Plane* p) { return plane(p)->data.data(); }
std::int32_t planePixel(amf::Plane* p) { return plane(p)->pixelSize; }
std::int32_t planeZero(amf::Plane*) { return 0; }
std::int32_t planeWidth(amf::Plane* p) { return plane(p)->width; }
std::int32_t planeHeight(amf::Plane* p) { return plane(p)->height; }
std::int32_t planeHPitch(amf::Plane* p) { return plane(p)->hPitch; }
std::int32_t planeVPitch(amf::Plane* p) { return plane(p)->vPitch; }
bool planeTiled(amf::Plane*) { return false; }

const amf::PlaneVtbl kPlaneVtbl = [] {
  amf::PlaneVtbl v{};
  v.GetNative = &planeNative;
  v.GetPixelSizeInBytes = &planePixel;
  v.GetOffsetX = &planeZero;
  v.GetOffsetY = &planeZero;
  v.GetWidth = &planeWidth;
  v.GetHeight = &planeHeight;
  v.GetHPitch = &planeHPitch;
  v.GetVPitch = &planeVPitch;
  v.IsTiled = &planeTiled;
  return v;
}();

// ---- output buffers ----
std::int32_t bufferAcquire(amf::Buffer* x) { return acquire(fake<FakeBuffer>(x)); }
std::int32_t bufferRelease(amf::Buffer* x) { return releaseRef(fake<FakeBuffer>(x)); }
amf::Result bufferQuery(amf::Buffer* x, const amf::Guid* iid, void** out) {
  if (std::memcmp(iid, &amf::kBufferIid, sizeof(amf::Guid)) != 0) return amf::kNoInterface;
  acquire(fake<FakeBuffer>(x));
  *out = x;
  return amf::kOk;
}
amf::Result bufferGet(amf::Buffer* x, const wchar_t* name, amf::Variant* out) {
  return readProp(fake<FakeBuffer>(x)->props, name, out);
}
std::int32_t bufferMemory(amf::Buffer* x) { return fake<FakeBuffer>(x)->memoryType; }
amf::Result bufferConvert(amf::Buffer* x, std::int32_t type) {
  fake<FakeBuffer>(x)->memoryType = type;
  return amf::kOk;
}
std::int64_t bufferPts(amf::Buffer* x) { return fake<FakeBuffer>(x)->pts; }
std::size_t bufferSize(amf::Buffer* x) { return fake<FakeBuffer>(x)->bytes.size(); }
void* bufferNative(amf::Buffer* x) {
  FakeBuffer* b = fake<FakeBuffer>(x);
  return b->memoryType == amf::kMemoryHost ? b->bytes.data() : nullptr;
}

const amf::BufferVtbl kBufferVtbl = [] {
  amf::BufferVtbl v{};
  v.data.storage.base.Acquire = &bufferAcquire;
  v.data.storage.base.Release = &bufferRelease;
  v.data.storage.base.QueryInterface = &bufferQuery;
  v.data.storage.GetProperty = &bufferGet;
  v.data.GetMemoryType = &bufferMemory;
  v.data.Convert = &bufferConvert;
  v.data.GetPts = &bufferPts;
  v.GetSize = &bufferSize;
  v.GetNative = &bufferNative;
  return v;
}();

// ---- factory and exports ----
amf::Result factoryContext(amf::Factory*, amf::Context** out) {
  State* s = current.load();
  if (s->script().createContextResult != amf::kOk) return s->script().createContextResult;
  auto context = std::make_unique<FakeContext>();
  context->face.vtbl = &kContextVtbl;
  context->state = s;
  s->live += 1;
  *out = &context->face;
  s->contexts.push_back(std::move(context));
  return amf::kOk;
}

amf::Result factoryComponent(amf::Factory*, amf::Context*, const wchar_t* id, amf::Component** out) {
  State* s = current.load();
  if (s->script().createComponentResult != amf::kOk) return s->script().createComponentResult;
  if (std::wstring(id) != L"AMFVideoEncoderVCE_AVC") return amf::kNotImplemented;
  auto component = std::make_unique<FakeComponent>();
  component->face.vtbl = &kComponentVtbl;
  component->state = s;
  amf::Variant smart{};
  smart.type = amf::kVariantBool;
  smart.boolValue = true;
  component->props[L"EnableEncoderSmartAccessVideo"] = smart;
  s->live += 1;
  s->component = component.get();
  *out = &component->face;
  s->components.push_back(std::move(component));
  return amf::kOk;
}

const amf::FactoryVtbl kFactoryVtbl = [] {
  amf::FactoryVtbl v{};
  v.CreateContext = &factoryContext;
  v.CreateComponent = &factoryComponent;
  return v;
}();

amf::Result queryVersion(std::uint64_t* version) {
  State* s = current.load();
  *version = s->script().version;
  return s->script().queryVersionResult;
}

amf::Result init(std::uint64_t version, amf::Factory** factory) {
  State* s = current.load();
  s->record.initVersion = version;
  if (s->script().initResult != amf::kOk) return s->script().initResult;
  *factory = &s->factory.face;
  return amf::kOk;
}

}  // namespace

FakeAmfRuntime::FakeAmfRuntime(FakeClock& clock, FakeGpuMachine& machine)
    : clock(clock), machine(machine), state_(std::make_unique<State>()) {
  state_->owner = this;
  state_->factory.face.vtbl = &kFactoryVtbl;
}

FakeAmfRuntime::~FakeAmfRuntime() {
  State* self = state_.get();
  current.compare_exchange_strong(self, nullptr);
}

AmfRecord FakeAmfRuntime::record() const { return state_->record; }

std::optional<std::int64_t> FakeAmfRuntime::componentInteger(const std::wstring& name) const {
  if (state_->component == nullptr) return std::nullopt;
  const auto found = state_->component->props.find(name);
  if (found == state_->component->props.end() || found->second.type != amf::kVariantInt64) {
    return std::nullopt;
  }
  return found->second.int64Value;
}

int FakeAmfRuntime::liveObjects() const { return state_->live; }

bool FakeAmfRuntime::libraryLoaded() const { return state_->loaded; }

gpu::AmfRuntimeAccess FakeAmfRuntime::access() {
  gpu::AmfRuntimeAccess access;
  State* s = state_.get();
  access.loadLibrary = [this, s]() -> void* {
    if (!script.libraryPresent) return nullptr;
    current.store(s);
    s->loaded = true;
    return s;
  };
  access.symbol = [this](void*, const char* name) -> void* {
    const std::string n = name;
    if (n == "AMFQueryVersion" && script.queryVersionExport) return reinterpret_cast<void*>(&queryVersion);
    if (n == "AMFInit") return reinterpret_cast<void*>(&init);
    return nullptr;
  };
  access.freeLibrary = [s](void*) { s->loaded = false; };
  access.tickMs = [this] { return clock.now(); };
  access.sleepMs = [this](std::uint32_t ms) { clock.sleep(ms); };
  return access;
}

gpu::AmfEnvironment amfEnvironment(FakeGpuMachine& machine, FakeAmfRuntime& runtime) {
  gpu::AmfEnvironment environment;
  environment.devices = machine.access();
  environment.runtime = runtime.access();
  environment.memory = plentifulMemory();
  return environment;
}

gpu::Adapter amdAdapter(std::uint64_t luid) {
  return {luid, gpu::kVendorAmd, 0x73BF, "AMD Radeon RX 6800 XT"};
}

}  // namespace host::testing
