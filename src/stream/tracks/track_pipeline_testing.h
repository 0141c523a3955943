// A scripted desktop of two owned monitors for track pipeline tests: captures that draw each
// track's own moving picture (NV12, and BGRA for lossless tiles), fail on demand and count their
// rebuilds; a monitor list whose rectangles a test can move; a manual clock for follow's waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/capture/track_packet.h"
#include "stream/tracks/track_source_pipeline.h"

namespace host::testing {

struct FakeTrackDesktop {
  std::mutex mutex;
  std::vector<CaptureMonitor> monitors;
  // Called (under the mutex) before every listing: lets a test move a monitor each time.
  std::function<void(std::vector<CaptureMonitor>&)> beforeList;
  // Captures made per track id, and the source rectangle of the last one.
  std::atomic<int> made[2] = {0, 0};
  capture::PixelRect lastSource[2];
  std::int64_t lastMadeNs[2] = {0, 0};
  // The next capture() of track i throws this once (empty: none).
  std::function<void()> failNext[2];
  // The factory answers null for track i.
  bool nullCapture[2] = {false, false};
  // The pictures change every frame; when false they stay still after the first.
  std::atomic<bool> moving{true};
  // Frames drawn with a changed pixel block at this tile (x, y in pixels), once.
  std::atomic<int> pokeOnce{-1};
  std::atomic<std::int64_t> nowNs{1000000000};
  // The cursor every capture observes (under the mutex), and what each track's capture was
  // last told about drawing it (-1: never told).
  cursor::Observation cursor;
  std::atomic<int> cursorDrawn[2] = {-1, -1};
  // The capture time each track's captures report, in milliseconds.
  std::atomic<double> captureMs[2] = {1.0, 1.0};

  FakeTrackDesktop(std::uint32_t width, std::uint32_t height);
  std::vector<CaptureMonitor> list();
  std::optional<capture::PixelRect> modeRect(const std::u16string& name);
  void move(std::size_t monitor, std::int32_t dx);
  TrackCaptureFactory factory();
  TrackPipelineAccess access(EncoderBackends backends);
  TrackSourcePlan plan(std::size_t tracks, std::int32_t bitrate = 4000000);
};

// The x264 encoder, never a GPU one.
EncoderBackends softwareBackends();

// Splits step() output by track: [track] -> packets in order (header checked).
struct SplitPackets {
  std::vector<TrackPacket> byTrack[2];
  std::vector<TrackPacket> cursor;
  std::vector<std::vector<std::uint8_t>> storage;
};
void appendPackets(SplitPackets& split, std::vector<std::vector<std::uint8_t>> packets);

}  // namespace host::testing
