#include "media/capture/tracks/track_capture.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "foundation/platform/thread_start.h"

namespace host {

WindowsTrackCapture::WindowsTrackCapture(std::uint32_t width, std::uint32_t height, const capture::PixelRect& source,
                                         std::shared_ptr<DesktopPlatform> platform)
    : capture_(width, height, source, nullptr, std::move(platform)), composed_(capture_) {}

CapturedTrackFrame WindowsTrackCapture::capture() {
  CapturedTrackFrame frame;
  frame.nv12 = &capture_.captureFrame();
  frame.newContent = capture_.newContent();
  frame.captureMs = capture_.captureMs();
  frame.conversionMs = capture_.conversionMs();
  if (capture_.measureReadback) frame.readbackMs = capture_.readbackMs();
  return frame;
}

void WindowsTrackCapture::setMeasureReadback(bool on) { capture_.measureReadback = on; }

TrackCaptureFactory windowsTrackCaptureFactory(std::function<std::shared_ptr<DesktopPlatform>()> desktop) {
  return [desktop](const OwnedTrackSource& track) -> std::unique_ptr<TrackCapture> {
    std::shared_ptr<DesktopPlatform> platform = desktop ? desktop() : nullptr;
    return std::make_unique<WindowsTrackCapture>(track.geometry.width, track.geometry.height, track.selection.area,
                                                 platform ? std::move(platform) : platformDesktop());
  };
}

std::optional<capture::PixelRect> validateOwnedCaptureArea(const CaptureMonitor& selected,
                                                           const std::vector<CaptureMonitor>& current,
                                                           const std::optional<capture::PixelRect>& modeRect) {
  if (!modeRect || selected.name.empty() || selected.identity.empty()) return std::nullopt;
  try {
    return validateOwnedCaptureArea(selected.name, selected.identity, current, *modeRect);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

CaptureTopologyWatch::CaptureTopologyWatch(std::function<void()> check, std::uint64_t periodMs)
    : check_(std::move(check)), periodMs_(periodMs), thread_(startThread(ThreadRole::captureTopologyWatch, [this] { run(); })) {}

CaptureTopologyWatch::~CaptureTopologyWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::optional<std::string> CaptureTopologyWatch::change() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!changed_) return std::nullopt;
  return lastError_;
}

void CaptureTopologyWatch::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    lock.unlock();
    std::optional<std::string> error;
    try {
      check_();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "Cannot validate the selected virtual monitor topology";
    }
    lock.lock();
    ++checks_;
    if (error) {
      lastError_ = *error;
      changed_ = true;
      return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(periodMs_);
    wake_.wait_until(lock, until, [this] { return stop_; });
  }
}

std::unique_ptr<CaptureTopologyWatch> watchTrackSourceTopology(
    const TrackSourcePlan& plan, const std::function<std::vector<CaptureMonitor>()>& monitors) {
  std::vector<CaptureSelection> selections;
  for (const PlannedTrack& t : plan.tracks) selections.push_back(t.selection);
  const std::vector<CaptureMonitor> present = monitors();
  for (const CaptureSelection& s : selections) validateCaptureSelection(s, present);
  return std::make_unique<CaptureTopologyWatch>(
      [selections, monitors] {
        const std::vector<CaptureMonitor> now = monitors();
        for (const CaptureSelection& s : selections) validateCaptureSelection(s, now);
      },
      100);
}

TrackPoint mapPointToTrack(const capture::PixelRect& source, std::int32_t w, std::int32_t h, std::int32_t x,
                           std::int32_t y) {
  const std::int64_t sw = std::int64_t{source.right} - source.left;
  const std::int64_t sh = std::int64_t{source.bottom} - source.top;
  if (sw > 0 && sh > 0 && w > 0 && h > 0 && (sw != w || sh != h)) {
    const std::int64_t mx = std::int64_t{w} * (std::int64_t{x} - source.left) / sw;
    const std::int64_t my = std::int64_t{h} * (std::int64_t{y} - source.top) / sh;
    return {static_cast<std::int32_t>(std::clamp<std::int64_t>(mx, 0, w - 1)),
            static_cast<std::int32_t>(std::clamp<std::int64_t>(my, 0, h - 1))};
  }
  return {static_cast<std::int32_t>(static_cast<std::uint32_t>(x) - static_cast<std::uint32_t>(source.left)),
          static_cast<std::int32_t>(static_cast<std::uint32_t>(y) - static_cast<std::uint32_t>(source.top))};
}

}  // namespace host
