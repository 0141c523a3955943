// One track's view of the desktop: the capture interface a track pipeline drives (over a Capture
// of the track's owned monitor), the check that turns an owned monitor into a capture rectangle
// that can be trusted, the watch that notices when the monitors no longer match the plan, and the
// mapping of desktop points into a track's picture.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/capture/cursor/cursor_records.h"
#include "media/capture/desktop/capture.h"
#include "media/selection/capture_selection.h"
#include "stream/tracks/track_source_plan.h"

namespace host {

struct CapturedTrackFrame {
  const std::vector<std::uint8_t>* nv12 = nullptr;  // width x height x 3 / 2; null: nothing captured
  bool newContent = false;
  double captureMs = 0;
  double conversionMs = 0;
  std::optional<double> readbackMs;
};

// Created, used and destroyed on its track's thread.
class TrackCapture {
 public:
  virtual ~TrackCapture() = default;
  virtual CapturedTrackFrame capture() = 0;
  // The last frame as lossless tiles read it; null when the capture offers none.
  virtual ComposedFrame* composedFrame() = 0;
  // Signalled when a new desktop frame arrived; null when there is none (GDI).
  virtual void* frameEvent() = 0;
  virtual std::optional<std::uint64_t> adapterLuid() = 0;
  virtual void setMeasureReadback(bool on) = 0;
  virtual void setCursorEnabled(bool on) = 0;
  virtual cursor::Observation cursorObservation() = 0;
  // "gdi", "wgc-warp" or "wgc-d3d11".
  virtual std::string backendName() = 0;
};

// A TrackCapture over a Capture of the track's source rectangle at its output size (on Linux the
// same Capture runs over the simulated desktop).
class WindowsTrackCapture : public TrackCapture {
 public:
  WindowsTrackCapture(std::uint32_t width, std::uint32_t height, const capture::PixelRect& source,
                      std::shared_ptr<DesktopPlatform> platform);
  CapturedTrackFrame capture() override;
  ComposedFrame* composedFrame() override { return &composed_; }
  void* frameEvent() override { return capture_.frameEvent(); }
  std::optional<std::uint64_t> adapterLuid() override { return capture_.adapterLuid(); }
  void setMeasureReadback(bool on) override;
  void setCursorEnabled(bool on) override { capture_.cursorEnabled = on; }
  cursor::Observation cursorObservation() override { return capture_.cursorObservation(); }
  std::string backendName() override { return capture_.backendName(); }

 private:
  Capture capture_;
  CapturedComposedFrame composed_;
};

using TrackCaptureFactory = std::function<std::unique_ptr<TrackCapture>(const OwnedTrackSource&)>;

// Makes WindowsTrackCapture objects, each on a desktop of its own from `desktop` (the process's
// when empty): a desktop's screen state is not shared between the tracks' threads.
TrackCaptureFactory windowsTrackCaptureFactory(std::function<std::shared_ptr<DesktopPlatform>()> desktop = {});

// The selected monitor's trusted rectangle: exactly one present monitor with its name and
// identity, whose rectangle equals the display mode's and passes the capture selection check
// as a whole area. Empty when anything fails; never throws.
std::optional<capture::PixelRect> validateOwnedCaptureArea(const CaptureMonitor& selected,
                                                           const std::vector<CaptureMonitor>& current,
                                                           const std::optional<capture::PixelRect>& modeRect);

// Runs check at once and then every periodMs on its own thread until the first failure, whose
// text it keeps; a check that throws something else than std::exception reads as
// "Cannot validate the selected virtual monitor topology".
class CaptureTopologyWatch {
 public:
  CaptureTopologyWatch(std::function<void()> check, std::uint64_t periodMs);
  ~CaptureTopologyWatch();
  CaptureTopologyWatch(const CaptureTopologyWatch&) = delete;
  CaptureTopologyWatch& operator=(const CaptureTopologyWatch&) = delete;

  // The failure's text once the watch saw a change.
  std::optional<std::string> change();
  std::uint64_t checks() const { return checks_.load(); }

 private:
  void run();

  std::function<void()> check_;
  std::uint64_t periodMs_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::string lastError_;
  bool changed_ = false;
  std::atomic<std::uint64_t> checks_{0};
  std::thread thread_;
};

// Checks every track's selection against one fresh monitor list (throwing the check's texts),
// then watches them every 100 ms.
std::unique_ptr<CaptureTopologyWatch> watchTrackSourceTopology(
    const TrackSourcePlan& plan, const std::function<std::vector<CaptureMonitor>()>& monitors);

// A desktop point in a track's output pixels: scaled and clamped when the source and output sizes
// differ, a plain offset (unclamped) when they are equal.
struct TrackPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const TrackPoint&, const TrackPoint&) = default;
};
TrackPoint mapPointToTrack(const capture::PixelRect& source, std::int32_t outputWidth, std::int32_t outputHeight,
                           std::int32_t x, std::int32_t y);

}  // namespace host
