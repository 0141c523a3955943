#include "media/encode/gpu/nvenc_fake_testing.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>

#include "media/frame/media_frame.h"

namespace host::testing {

namespace nv = gpu::nvenc;

NvencScript::NvencScript() {
  caps = {{nv::kCapsWidthMax, 4096},          {nv::kCapsHeightMax, 4096},
          {nv::kCapsAsyncEncodeSupport, 1},   {nv::kCapsSupportCustomVbvBufSize, 1},
          {nv::kCapsSupportDynBitrateChange, 1}, {nv::kCapsSupportRefPicInvalidation, 1},
          {nv::kCapsSupportMultipleRefFrames, 1}, {nv::kCapsWidthMin, 32},
          {nv::kCapsHeightMin, 32}};
  profiles = {{0x60B5C1D4, 0x67FE, 0x4790, {0x94, 0xD5, 0xC4, 0x72, 0x6D, 0x7B, 0x6E, 0x6D}},
              nv::kProfileBaseline};
  inputFormats = {0x10, nv::kBufferFormatNv12};
}

namespace {

struct FakeEvent {
  std::mutex mutex;
  std::condition_variable cv;
  bool set = false;
  bool closed = false;
  // Fake milliseconds the next completion takes; a wait shorter than this times out.
  std::uint32_t delay = 0;
  bool never = false;

  void signal() {
    std::lock_guard lock(mutex);
    set = true;
    cv.notify_all();
  }
};

struct InputBuffer {
  std::uint32_t pitch = 0;
  std::vector<std::uint8_t> bytes;
};

struct Bitstream {
  std::mutex mutex;
  std::vector<std::uint8_t> bytes;
  std::uint64_t timestamp = 0;
  std::uint32_t pictureType = 0;
  int picture = -1;
  int busy = 0;
};

struct Registration {
  void* texture = nullptr;
};

struct Mapping {
  void* texture = nullptr;
};

}  // namespace

struct FakeNvencRuntime::State {
  FakeNvencRuntime* owner = nullptr;
  mutable std::mutex mutex;
  NvencRecord record;
  std::vector<std::unique_ptr<FakeEvent>> events;
  std::atomic<bool> loaded{false};

  struct Session {
    State* state = nullptr;
    std::unique_ptr<FakeHardware> hardware;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frameRate = 0;
    std::uint32_t bitrate = 0;
    std::vector<std::unique_ptr<InputBuffer>> inputs;
    std::vector<std::unique_ptr<Bitstream>> bitstreams;
    std::vector<std::unique_ptr<Registration>> registrations;
    std::vector<std::unique_ptr<Mapping>> mappings;
    int picture = 0;
    int eventsRegistered = 0;
    std::thread worker;
    std::mutex jobsMutex;
    std::condition_variable jobsReady;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;

    void start() {
      worker = std::thread([this] {
        for (;;) {
          std::function<void()> job;
          {
            std::unique_lock lock(jobsMutex);
            jobsReady.wait(lock, [&] { return stopping || !jobs.empty(); });
            if (jobs.empty()) return;
            job = std::move(jobs.front());
            jobs.pop_front();
          }
          job();
        }
      });
    }
    void post(std::function<void()> job) {
      std::lock_guard lock(jobsMutex);
      jobs.push_back(std::move(job));
      jobsReady.notify_one();
    }
    void stop() {
      {
        std::lock_guard lock(jobsMutex);
        stopping = true;
        jobsReady.notify_one();
      }
      if (worker.joinable()) worker.join();
    }
    template <typename T>
    bool owns(const std::vector<std::unique_ptr<T>>& list, void* p) {
      for (const auto& item : list) {
        if (item.get() == p) return true;
      }
      return false;
    }
  };
  std::vector<std::unique_ptr<Session>> sessions;

  NvencScript& script() { return owner->script; }
};

namespace {

std::atomic<FakeNvencRuntime::State*> current{nullptr};

using State = FakeNvencRuntime::State;
using Session = FakeNvencRuntime::State::Session;

State& state() {
  State* s = current.load();
  if (s == nullptr) throw std::logic_error("no fake NVENC runtime");
  return *s;
}

Session* session(void* encoder) { return static_cast<Session*>(encoder); }

nv::Status getMaxVersion(std::uint32_t* version) {
  *version = state().script().maxVersion;
  return state().script().versionStatus;
}

nv::Status openSession(nv::OpenEncodeSessionExParams* params, void** encoder) {
  State& s = state();
  if (params->version != nv::kOpenSessionVersion) return nv::kErrInvalidVersion;
  {
    std::lock_guard lock(s.mutex);
    s.record.openedDevice = params->device;
    s.record.openedApiVersion = params->apiVersion;
  }
  if (s.script().openStatus != 0) return s.script().openStatus;
  auto created = std::make_unique<Session>();
  created->state = &s;
  created->start();
  *encoder = created.get();
  std::lock_guard lock(s.mutex);
  s.record.sessionsOpened += 1;
  s.sessions.push_back(std::move(created));
  return nv::kSuccess;
}

nv::Status getCaps(void* encoder, nv::Guid codec, nv::CapsParam* param, int* value) {
  NvencScript& script = session(encoder)->state->script();
  if (!(codec == nv::kCodecH264) || param->version != nv::kCapsParamVersion) return nv::kErrInvalidVersion;
  const auto status = script.capsStatus.find(param->capsToQuery);
  if (status != script.capsStatus.end()) return status->second;
  const auto found = script.caps.find(param->capsToQuery);
  *value = found == script.caps.end() ? 0 : found->second;
  return nv::kSuccess;
}

nv::Status profileCount(void* encoder, nv::Guid, std::uint32_t* count) {
  *count = static_cast<std::uint32_t>(session(encoder)->state->script().profiles.size());
  return nv::kSuccess;
}

nv::Status profileGuids(void* encoder, nv::Guid, nv::Guid* guids, std::uint32_t size,
                        std::uint32_t* count) {
  const auto& profiles = session(encoder)->state->script().profiles;
  const std::uint32_t n = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(profiles.size()));
  std::copy(profiles.begin(), profiles.begin() + n, guids);
  *count = n;
  return nv::kSuccess;
}

nv::Status formatCount(void* encoder, nv::Guid, std::uint32_t* count) {
  *count = static_cast<std::uint32_t>(session(encoder)->state->script().inputFormats.size());
  return nv::kSuccess;
}

nv::Status formats(void* encoder, nv::Guid, std::uint32_t* out, std::uint32_t size,
                   std::uint32_t* count) {
  const auto& list = session(encoder)->state->script().inputFormats;
  const std::uint32_t n = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(list.size()));
  std::copy(list.begin(), list.begin() + n, out);
  *count = n;
  return nv::kSuccess;
}

nv::Status presetConfig(void* encoder, nv::Guid codec, nv::Guid preset, std::uint32_t tuning,
                        nv::PresetConfig* config) {
  State& s = *session(encoder)->state;
  if (s.script().presetStatus != 0) return s.script().presetStatus;
  if (!(codec == nv::kCodecH264) || !(preset == nv::kPresetP1) ||
      config->version != nv::kPresetConfigVersion) {
    return nv::kErrInvalidVersion;
  }
  {
    std::lock_guard lock(s.mutex);
    s.record.presetTuning = tuning;
  }
  // A preset with what the backend must switch off: B pictures, look-ahead, AQ, CABAC.
  nv::Config& c = config->presetCfg;
  c.gopLength = 250;
  c.frameIntervalP = 3;
  c.rcParams.rateControlMode = 1;
  c.rcParams.flags = nv::kRcEnableAq | nv::kRcEnableLookahead | nv::kRcEnableTemporalAq;
  c.rcParams.lookaheadDepth = 8;
  c.encodeCodecConfig.h264Config.flags = nv::kH264DisableSpsPps;
  c.encodeCodecConfig.h264Config.entropyCodingMode = 1;
  c.encodeCodecConfig.h264Config.idrPeriod = 250;
  c.encodeCodecConfig.h264Config.maxNumRefFrames = 4;
  return nv::kSuccess;
}

nv::Status initialize(void* encoder, nv::InitializeParams* params) {
  State& s = *session(encoder)->state;
  if (params->version != nv::kInitializeParamsVersion || params->encodeConfig == nullptr ||
      params->encodeConfig->version != nv::kConfigVersion) {
    return nv::kErrInvalidVersion;
  }
  {
    std::lock_guard lock(s.mutex);
    s.record.init = std::make_shared<nv::InitializeParams>(*params);
    s.record.initConfig = std::make_shared<nv::Config>(*params->encodeConfig);
  }
  if (s.script().initializeStatus != 0) return s.script().initializeStatus;
  Session* x = session(encoder);
  x->width = params->encodeWidth;
  x->height = params->encodeHeight;
  x->frameRate = params->frameRateNum;
  x->bitrate = params->encodeConfig->rcParams.averageBitRate;
  return nv::kSuccess;
}

nv::Status createInput(void* encoder, nv::CreateInputBuffer* params) {
  NvencScript& script = session(encoder)->state->script();
  if (script.createInputStatus != 0) return script.createInputStatus;
  if (params->bufferFmt != nv::kBufferFormatNv12) return 8;
  Session* x = session(encoder);
  auto buffer = std::make_unique<InputBuffer>();
  const std::uint32_t pitch =
      script.lockPitch != 0 ? script.lockPitch : (params->width + 63) / 64 * 64;
  buffer->pitch = pitch;
  buffer->bytes.resize(static_cast<std::size_t>(std::max(pitch, params->width)) *
                       (params->height + params->height / 2));
  params->inputBuffer = buffer.get();
  x->inputs.push_back(std::move(buffer));
  return nv::kSuccess;
}

nv::Status createBitstream(void* encoder, nv::CreateBitstreamBuffer* params) {
  Session* x = session(encoder);
  x->bitstreams.push_back(std::make_unique<Bitstream>());
  params->bitstreamBuffer = x->bitstreams.back().get();
  return nv::kSuccess;
}

nv::Status destroyBuffer(void*, void*) { return nv::kSuccess; }

nv::Status registerEvent(void* encoder, nv::EventParams* params) {
  State& s = *session(encoder)->state;
  if (params->version != nv::kEventParamsVersion) return nv::kErrInvalidVersion;
  // The flush event is the first one a session registers.
  if (session(encoder)->eventsRegistered++ == 0 && s.script().registerFlushStatus != 0) {
    return s.script().registerFlushStatus;
  }
  std::lock_guard lock(s.mutex);
  s.record.eventsRegistered += 1;
  return nv::kSuccess;
}

nv::Status unregisterEvent(void* encoder, nv::EventParams*) {
  State& s = *session(encoder)->state;
  std::lock_guard lock(s.mutex);
  if (s.owner->script.unregisterEventStatus != 0) return s.owner->script.unregisterEventStatus;
  s.record.eventsUnregistered += 1;
  return nv::kSuccess;
}

nv::Status lockInput(void* encoder, nv::LockInputBuffer* params) {
  auto* buffer = static_cast<InputBuffer*>(params->inputBuffer);
  if (!session(encoder)->owns(session(encoder)->inputs, buffer)) return 8;
  params->bufferDataPtr = buffer->bytes.data();
  params->pitch = buffer->pitch;
  return nv::kSuccess;
}

nv::Status unlockInput(void*, void*) { return nv::kSuccess; }

nv::Status encodePicture(void* encoder, nv::PicParams* params) {
  State& s = *session(encoder)->state;
  Session* x = session(encoder);
  if (params->version != nv::kPicParamsVersion) return nv::kErrInvalidVersion;
  auto* event = static_cast<FakeEvent*>(params->completionEvent);
  if ((params->encodePicFlags & nv::kPicFlagEos) != 0) {
    {
      std::lock_guard lock(s.mutex);
      s.record.eosPictures += 1;
    }
    if (s.script().flushCompletes) {
      x->post([event] { event->signal(); });
    } else {
      event->never = true;
    }
    return nv::kSuccess;
  }
  const int index = x->picture++;
  {
    std::lock_guard lock(s.mutex);
    s.record.pictureFlags.push_back(params->encodePicFlags);
    s.record.pictureTimestamps.push_back(params->inputTimeStamp);
  }
  const auto status = s.script().encodeStatus.find(index);
  if (status != s.script().encodeStatus.end()) return status->second;

  std::vector<std::uint8_t> nv12(static_cast<std::size_t>(x->width) * x->height * 3 / 2);
  if (x->owns(x->inputs, params->inputBuffer)) {
    const auto* input = static_cast<InputBuffer*>(params->inputBuffer);
    for (std::uint32_t r = 0; r < x->height + x->height / 2; ++r) {
      std::memcpy(nv12.data() + static_cast<std::size_t>(x->width) * r,
                  input->bytes.data() + static_cast<std::size_t>(params->inputPitch) * r, x->width);
    }
  } else if (x->owns(x->mappings, params->inputBuffer)) {
    nv12 = FakeGpuMachine::texturePicture(static_cast<Mapping*>(params->inputBuffer)->texture);
  } else {
    return nv::kErrGeneric;
  }
  // The hardware is made with the first picture, so that opening needs no x264.
  if (!x->hardware) {
    x->hardware = std::make_unique<FakeHardware>(static_cast<std::int32_t>(x->width),
                                                 static_cast<std::int32_t>(x->height),
                                                 x->frameRate, x->bitrate);
  }
  auto* bitstream = static_cast<Bitstream*>(params->outputBitstream);
  const bool key = (params->encodePicFlags & nv::kPicFlagForceIdr) != 0 &&
                   s.script().ignoreForceIdr.count(index) == 0;
  const auto delay = s.script().completionDelayMs.find(index);
  event->delay = delay == s.script().completionDelayMs.end() ? 0 : delay->second;
  std::function<void(std::vector<std::uint8_t>&, std::uint64_t&, std::uint32_t&)> mangle;
  if (const auto m = s.script().mangle.find(index); m != s.script().mangle.end()) mangle = m->second;
  const int busy = s.script().lockBusy.count(index) != 0 ? s.script().lockBusy.at(index) : 0;
  const std::uint64_t timestamp = params->inputTimeStamp;
  x->post([x, nv12 = std::move(nv12), bitstream, event, key, timestamp, index, busy, mangle] {
    std::vector<std::uint8_t> bytes = x->hardware->encode(nv12.data(), timestamp, key);
    std::uint64_t ts = timestamp;
    std::uint32_t type =
        inspectAnnexBAccessUnit(bytes.data(), bytes.size(), kMaxEncodedFrameBytes).hasIdr != 0
            ? nv::kPicTypeIdr
            : nv::kPicTypeP;
    if (mangle) mangle(bytes, ts, type);
    {
      std::lock_guard lock(bitstream->mutex);
      bitstream->bytes = std::move(bytes);
      bitstream->timestamp = ts;
      bitstream->pictureType = type;
      bitstream->picture = index;
      bitstream->busy = busy;
    }
    event->signal();
  });
  return nv::kSuccess;
}

nv::Status lockBitstream(void*, nv::LockBitstream* params) {
  auto* bitstream = static_cast<Bitstream*>(params->outputBitstream);
  std::lock_guard lock(bitstream->mutex);
  if (bitstream->busy > 0) {
    bitstream->busy -= 1;
    return nv::kErrLockBusy;
  }
  params->bitstreamBufferPtr = bitstream->bytes.data();
  params->bitstreamSizeInBytes = static_cast<std::uint32_t>(bitstream->bytes.size());
  params->outputTimeStamp = bitstream->timestamp;
  params->pictureType = bitstream->pictureType;
  return nv::kSuccess;
}

nv::Status unlockBitstream(void*, void*) { return nv::kSuccess; }

nv::Status registerResource(void* encoder, nv::RegisterResource* params) {
  State& s = *session(encoder)->state;
  if (s.script().registerResourceStatus != 0) return s.script().registerResourceStatus;
  if (params->version != nv::kRegisterResourceVersion ||
      params->resourceType != nv::kInputResourceTypeDirectX ||
      params->bufferFormat != nv::kBufferFormatNv12) {
    return nv::kErrInvalidVersion;
  }
  Session* x = session(encoder);
  x->registrations.push_back(std::make_unique<Registration>(Registration{params->resourceToRegister}));
  params->registeredResource = x->registrations.back().get();
  std::lock_guard lock(s.mutex);
  s.record.registered += 1;
  return nv::kSuccess;
}

nv::Status unregisterResource(void* encoder, void* registered) {
  State& s = *session(encoder)->state;
  Session* x = session(encoder);
  std::erase_if(x->registrations, [&](const auto& r) { return r.get() == registered; });
  std::lock_guard lock(s.mutex);
  s.record.unregistered += 1;
  return nv::kSuccess;
}

nv::Status mapResource(void* encoder, nv::MapInputResource* params) {
  State& s = *session(encoder)->state;
  Session* x = session(encoder);
  auto* registration = static_cast<Registration*>(params->registeredResource);
  if (!x->owns(x->registrations, registration)) return 16;
  x->mappings.push_back(std::make_unique<Mapping>(Mapping{registration->texture}));
  params->mappedResource = x->mappings.back().get();
  params->mappedBufferFmt = nv::kBufferFormatNv12;
  std::lock_guard lock(s.mutex);
  s.record.mapped += 1;
  return nv::kSuccess;
}

nv::Status unmapResource(void* encoder, void* mapped) {
  State& s = *session(encoder)->state;
  Session* x = session(encoder);
  std::erase_if(x->mappings, [&](const auto& m) { return m.get() == mapped; });
  std::lock_guard lock(s.mutex);
  s.record.unmapped += 1;
  return nv::kSuccess;
}

nv::Status reconfigure(void* encoder, nv::ReconfigureParams* params) {
  State& s = *session(encoder)->state;
  if (params->version != nv::kReconfigureParamsVersion ||
      params->reInitEncodeParams.encodeConfig == nullptr) {
    return nv::kErrInvalidVersion;
  }
  std::lock_guard lock(s.mutex);
  if (s.owner->script.reconfigureStatus != 0) return s.owner->script.reconfigureStatus;
  s.record.reconfiguredConfigs.push_back(
      std::make_shared<nv::Config>(*params->reInitEncodeParams.encodeConfig));
  s.record.reconfigureFlags.push_back(params->flags);
  return nv::kSuccess;
}

nv::Status invalidate(void* encoder, std::uint64_t timestamp) {
  State& s = *session(encoder)->state;
  std::lock_guard lock(s.mutex);
  if (s.owner->script.invalidateStatus != 0) return s.owner->script.invalidateStatus;
  s.record.invalidated.push_back(timestamp);
  return nv::kSuccess;
}

nv::Status destroyEncoder(void* encoder) {
  State& s = *session(encoder)->state;
  if (s.script().destroyStatus != 0) return s.script().destroyStatus;
  session(encoder)->stop();
  std::lock_guard lock(s.mutex);
  s.record.sessionsDestroyed += 1;
  return nv::kSuccess;
}

nv::Status createInstance(nv::FunctionList* list) {
  NvencScript& script = state().script();
  if (list->version != nv::kFunctionListVersion) return nv::kErrInvalidVersion;
  if (script.createInstanceStatus != 0) return script.createInstanceStatus;
  const auto put = [&](auto& slot, auto function, const char* name) {
    slot = script.missingEntries.count(name) != 0 ? nullptr : function;
  };
  put(list->nvEncOpenEncodeSessionEx, &openSession, "nvEncOpenEncodeSessionEx");
  put(list->nvEncGetEncodeCaps, &getCaps, "nvEncGetEncodeCaps");
  put(list->nvEncGetEncodeProfileGUIDCount, &profileCount, "nvEncGetEncodeProfileGUIDCount");
  put(list->nvEncGetEncodeProfileGUIDs, &profileGuids, "nvEncGetEncodeProfileGUIDs");
  put(list->nvEncGetInputFormatCount, &formatCount, "nvEncGetInputFormatCount");
  put(list->nvEncGetInputFormats, &formats, "nvEncGetInputFormats");
  put(list->nvEncGetEncodePresetConfigEx, &presetConfig, "nvEncGetEncodePresetConfigEx");
  put(list->nvEncInitializeEncoder, &initialize, "nvEncInitializeEncoder");
  put(list->nvEncCreateInputBuffer, &createInput, "nvEncCreateInputBuffer");
  put(list->nvEncDestroyInputBuffer, &destroyBuffer, "nvEncDestroyInputBuffer");
  put(list->nvEncCreateBitstreamBuffer, &createBitstream, "nvEncCreateBitstreamBuffer");
  put(list->nvEncDestroyBitstreamBuffer, &destroyBuffer, "nvEncDestroyBitstreamBuffer");
  put(list->nvEncEncodePicture, &encodePicture, "nvEncEncodePicture");
  put(list->nvEncLockBitstream, &lockBitstream, "nvEncLockBitstream");
  put(list->nvEncUnlockBitstream, &unlockBitstream, "nvEncUnlockBitstream");
  put(list->nvEncLockInputBuffer, &lockInput, "nvEncLockInputBuffer");
  put(list->nvEncUnlockInputBuffer, &unlockInput, "nvEncUnlockInputBuffer");
  put(list->nvEncRegisterAsyncEvent, &registerEvent, "nvEncRegisterAsyncEvent");
  put(list->nvEncUnregisterAsyncEvent, &unregisterEvent, "nvEncUnregisterAsyncEvent");
  put(list->nvEncMapInputResource, &mapResource, "nvEncMapInputResource");
  put(list->nvEncUnmapInputResource, &unmapResource, "nvEncUnmapInputResource");
  put(list->nvEncDestroyEncoder, &destroyEncoder, "nvEncDestroyEncoder");
  put(list->nvEncInvalidateRefFrames, &invalidate, "nvEncInvalidateRefFrames");
  put(list->nvEncRegisterResource, &registerResource, "nvEncRegisterResource");
  put(list->nvEncUnregisterResource, &unregisterResource, "nvEncUnregisterResource");
  put(list->nvEncReconfigureEncoder, &reconfigure, "nvEncReconfigureEncoder");
  return nv::kSuccess;
}

}  // namespace

FakeNvencRuntime::FakeNvencRuntime(FakeClock& clock) : clock(clock), state_(std::make_unique<State>()) {
  state_->owner = this;
}

FakeNvencRuntime::~FakeNvencRuntime() {
  for (auto& s : state_->sessions) s->stop();
  State* self = state_.get();
  current.compare_exchange_strong(self, nullptr);
}

NvencRecord FakeNvencRuntime::record() const {
  std::lock_guard lock(state_->mutex);
  return state_->record;
}

int FakeNvencRuntime::openEvents() const {
  std::lock_guard lock(state_->mutex);
  int open = 0;
  for (const auto& e : state_->events) open += e->closed ? 0 : 1;
  return open;
}

bool FakeNvencRuntime::libraryLoaded() const { return state_->loaded.load(); }

gpu::NvencRuntimeAccess FakeNvencRuntime::access() {
  gpu::NvencRuntimeAccess access;
  State* s = state_.get();
  access.loadLibrary = [this, s]() -> void* {
    if (!script.libraryPresent) return nullptr;
    // The library exports that take no session act on the runtime loaded last.
    current.store(s);
    s->loaded = true;
    return s;
  };
  access.symbol = [this](void*, const char* name) -> void* {
    const std::string n = name;
    if (n == "NvEncodeAPIGetMaxSupportedVersion" && script.versionExport) {
      return reinterpret_cast<void*>(&getMaxVersion);
    }
    if (n == "NvEncodeAPICreateInstance") return reinterpret_cast<void*>(&createInstance);
    return nullptr;
  };
  access.freeLibrary = [s](void*) { s->loaded = false; };
  access.createEvent = [s](std::uint32_t& error) -> void* {
    error = 0;
    std::lock_guard lock(s->mutex);
    s->events.push_back(std::make_unique<FakeEvent>());
    return s->events.back().get();
  };
  access.resetEvent = [](void* event, std::uint32_t&) {
    auto* e = static_cast<FakeEvent*>(event);
    std::lock_guard lock(e->mutex);
    e->set = false;
    return true;
  };
  access.waitEvent = [this](void* event, std::uint32_t milliseconds) -> std::uint32_t {
    auto* e = static_cast<FakeEvent*>(event);
    if (e->never || e->delay >= milliseconds) {
      clock.advance(milliseconds);
      return 258;
    }
    clock.advance(e->delay);
    std::unique_lock lock(e->mutex);
    // The hardware thread signals promptly; the bound only keeps a broken test from hanging.
    if (!e->cv.wait_for(lock, std::chrono::seconds(30), [&] { return e->set; })) return 0xFFFFFFFF;
    e->set = false;
    return 0;
  };
  access.closeEvent = [s](void* event) {
    std::lock_guard lock(s->mutex);
    static_cast<FakeEvent*>(event)->closed = true;
  };
  access.tickMs = [this] { return clock.now(); };
  access.sleepMs = [this](std::uint32_t ms) { clock.sleep(ms); };
  return access;
}

gpu::Adapter nvidiaAdapter(std::uint64_t luid) {
  return {luid, gpu::kVendorNvidia, 0x2204, "NVIDIA GeForce RTX 3090"};
}

gpu::NvencEnvironment nvencEnvironment(FakeGpuMachine& machine, FakeNvencRuntime& runtime,
                                       gpu::NvencAdmission& admission) {
  gpu::NvencEnvironment environment;
  environment.devices = machine.access();
  environment.runtime = runtime.access();
  environment.memory = plentifulMemory();
  environment.admission = &admission;
  return environment;
}

}  // namespace host::testing
