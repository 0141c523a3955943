// The time points of one session start and the stage durations the service reports once per
// session as "startStages".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace host {

// A stage's key (a fixed text) and its duration in milliseconds: the shape of an operational
// event value.
using StageDuration = std::pair<const char*, std::uint64_t>;

class SessionStartTimeline {
 public:
  // Points: 0 the bridge took the start request, 1 the session thread started, 2 the worker was
  // launched, 3 the session start goes to the worker, 4 the first "stream.info" was forwarded.
  static constexpr std::size_t kPoints = 5;
  static constexpr std::uint64_t kStageCapMs = 600000;

  // Stores a monotonic clock reading in nanoseconds; indexes outside 0..4 are ignored.
  void set(std::size_t point, std::int64_t monotonicNs);
  bool isSet(std::size_t point) const { return point < kPoints && points_[point].set; }

  // admitMs, workerMs, displayMs, mediaMs in this order; a stage whose points are not both set,
  // or whose later point is before its earlier one, is left out. Capped at 600 000 ms.
  std::vector<StageDuration> stageDurations() const;
  // {"admitMs":N,...} of the measurable stages; "{}" when none is.
  std::string stagesJson() const;

 private:
  struct Point {
    std::int64_t ns = 0;
    bool set = false;
  };
  std::array<Point, kPoints> points_{};
};

}  // namespace host
