#include "stream/tracks/track_pipeline_testing.h"

#include <cstring>
#include <stdexcept>

#include "media/capture/desktop/capture_platform.h"
#include "media/capture/track_packet.h"

namespace host::testing {

namespace {

class FakeComposed : public ComposedFrame {
 public:
  std::vector<std::uint8_t> bgra;
  std::int32_t width = 0;
  std::optional<std::vector<capture::PixelRect>> changedRects() override { return std::nullopt; }
  void visit(const std::vector<capture::PixelRect>& rects, const Visitor& visitor) override {
    for (const capture::PixelRect& r : rects) {
      visitor(bgra.data() + (static_cast<std::size_t>(r.top) * width + r.left) * 4, std::int64_t{width} * 4, r);
    }
  }
};

// Each track its own picture: a bar that moves one step per frame over a background whose
// colour names the track.
class FakeTrackCapture : public TrackCapture {
 public:
  FakeTrackCapture(FakeTrackDesktop& desktop, std::uint8_t id, std::uint32_t w, std::uint32_t h)
      : desktop_(desktop), id_(id), w_(w), h_(h) {
    composed_.width = static_cast<std::int32_t>(w);
    composed_.bgra.assign(std::size_t{w} * h * 4, 0);
    nv12_.assign(std::size_t{w} * h * 3 / 2, 0);
  }
  CapturedTrackFrame capture() override {
    if (auto fail = std::exchange(desktop_.failNext[id_], nullptr)) fail();
    const bool draw = frame_ == 0 || desktop_.moving.load();
    if (draw) {
      const std::uint32_t bar = (frame_ * 8) % w_;
      for (std::uint32_t y = 0; y < h_; ++y) {
        for (std::uint32_t x = 0; x < w_; ++x) {
          const bool onBar = x >= bar && x < bar + 16;
          const std::uint8_t luma = onBar ? 235 : (id_ == 0 ? 60 : 180);
          nv12_[std::size_t{y} * w_ + x] = luma;
          std::uint8_t* p = &composed_.bgra[(std::size_t{y} * w_ + x) * 4];
          p[0] = p[1] = p[2] = luma;
          p[3] = 255;
        }
      }
      std::memset(nv12_.data() + std::size_t{w_} * h_, 128, std::size_t{w_} * h_ / 2);
    }
    const int poke = desktop_.pokeOnce.exchange(-1);
    if (poke >= 0) {
      for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) {
          const std::size_t px = static_cast<std::size_t>(poke) + x;
          nv12_[std::size_t{y} * w_ + px] ^= 0x55;
          composed_.bgra[(std::size_t{y} * w_ + px) * 4] ^= 0x55;
        }
      }
    }
    ++frame_;
    return CapturedTrackFrame{&nv12_, draw || poke >= 0, desktop_.captureMs[id_].load(), 0.5, std::nullopt};
  }
  ComposedFrame* composedFrame() override { return &composed_; }
  void* frameEvent() override { return nullptr; }
  std::optional<std::uint64_t> adapterLuid() override { return std::nullopt; }
  void setMeasureReadback(bool) override {}
  void setCursorEnabled(bool on) override { desktop_.cursorDrawn[id_] = on ? 1 : 0; }
  cursor::Observation cursorObservation() override {
    std::lock_guard<std::mutex> lock(desktop_.mutex);
    return desktop_.cursor;
  }
  std::string backendName() override { return "gdi"; }

 private:
  FakeTrackDesktop& desktop_;
  std::uint8_t id_;
  std::uint32_t w_, h_;
  std::uint32_t frame_ = 0;
  std::vector<std::uint8_t> nv12_;
  FakeComposed composed_;
};

}  // namespace

FakeTrackDesktop::FakeTrackDesktop(std::uint32_t width, std::uint32_t height) {
  const auto w = static_cast<std::int32_t>(width), h = static_cast<std::int32_t>(height);
  monitors = {CaptureMonitor{u"\\\\.\\DISPLAY3", u"ID3|key3", {0, 0, w, h}, true},
              CaptureMonitor{u"\\\\.\\DISPLAY4", u"ID4|key4", {w, 0, 2 * w, h}, false}};
}

std::vector<CaptureMonitor> FakeTrackDesktop::list() {
  std::lock_guard<std::mutex> lock(mutex);
  if (beforeList) beforeList(monitors);
  return monitors;
}

std::optional<capture::PixelRect> FakeTrackDesktop::modeRect(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(mutex);
  for (const CaptureMonitor& m : monitors) {
    if (m.name == name) return m.rect;
  }
  return std::nullopt;
}

void FakeTrackDesktop::move(std::size_t monitor, std::int32_t dx) {
  std::lock_guard<std::mutex> lock(mutex);
  monitors[monitor].rect.left += dx;
  monitors[monitor].rect.right += dx;
}

TrackCaptureFactory FakeTrackDesktop::factory() {
  return [this](const OwnedTrackSource& track) -> std::unique_ptr<TrackCapture> {
    const std::uint8_t id = track.geometry.id;
    if (nullCapture[id]) return nullptr;
    ++made[id];
    lastSource[id] = track.selection.area;
    lastMadeNs[id] = nowNs.load();
    return std::make_unique<FakeTrackCapture>(*this, id, track.geometry.width, track.geometry.height);
  };
}

TrackPipelineAccess FakeTrackDesktop::access(EncoderBackends backends) {
  TrackPipelineAccess a;
  a.nowNs = [this] { return nowNs.load(); };
  a.sleepNs = [this](std::int64_t ns) { nowNs += ns > 0 ? ns : 0; };
  a.encoderBackends = std::move(backends);
  return a;
}

TrackSourcePlan FakeTrackDesktop::plan(std::size_t tracks, std::int32_t bitrate) {
  TrackSourcePlan p;
  p.sessionId = "0f8e2a52-95b4-4b8e-9c1d-1d5d0c2e7a10";
  p.topologyEpoch = 7;
  p.fps = 30;
  p.bitrate = bitrate;
  std::vector<std::uint64_t> areas;
  for (std::size_t i = 0; i < tracks; ++i) {
    const CaptureMonitor& m = monitors[i];
    PlannedTrack t;
    const auto w = static_cast<std::uint32_t>(m.rect.width()), h = static_cast<std::uint32_t>(m.rect.height());
    t.geometry = TrackGeometry{static_cast<std::uint8_t>(i), static_cast<std::uint32_t>(i + 2), w, h, w, h,
                               m.rect.left, m.rect.top, i == 0};
    t.selection.area = m.rect;
    t.selection.monitors = {m};
    t.selection.monitors[0].primary = false;
    areas.push_back(std::uint64_t{w} * h);
    p.tracks.push_back(t);
  }
  const std::vector<std::int32_t> shares = splitTrackBitrate(bitrate, areas);
  for (std::size_t i = 0; i < tracks; ++i) p.tracks[i].bitrate = shares[i];
  p.captureArea = p.tracks[0].selection.area;
  p.captureArea.right = p.tracks.back().selection.area.right;
  return p;
}

EncoderBackends softwareBackends() {
  EncoderBackends b = platformEncoderBackends();
  b.cpuTestConfiguration = [] { return std::uint8_t{1}; };
  b.loadX264Settings = [] { return defaultX264Settings(); };
  return b;
}

void appendPackets(SplitPackets& split, std::vector<std::vector<std::uint8_t>> packets) {
  for (auto& bytes : packets) {
    split.storage.push_back(std::move(bytes));
    const auto& stored = split.storage.back();
    TrackPacket packet;
    if (!parseTrackPacketHeader(stored.data(), stored.size(), packet, false) ||
        (packet.kind != 3 && packet.track > 1))
      throw std::runtime_error("step returned a malformed track packet");
    if (packet.kind == 3) {
      split.cursor.push_back(packet);
    } else {
      split.byTrack[packet.track].push_back(packet);
    }
  }
}

}  // namespace host::testing
