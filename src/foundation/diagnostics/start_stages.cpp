#include "foundation/diagnostics/start_stages.h"

#include <algorithm>

namespace host {

void SessionStartTimeline::set(std::size_t point, std::int64_t monotonicNs) {
  if (point >= kPoints) return;
  points_[point] = Point{monotonicNs, true};
}

std::vector<StageDuration> SessionStartTimeline::stageDurations() const {
  static constexpr const char* kKeys[] = {"admitMs", "workerMs", "displayMs", "mediaMs"};
  std::vector<StageDuration> result;
  for (std::size_t i = 0; i + 1 < kPoints; ++i) {
    const Point& from = points_[i];
    const Point& to = points_[i + 1];
    if (!from.set || !to.set || to.ns < from.ns) continue;
    const auto ms = static_cast<std::uint64_t>(to.ns - from.ns) / 1000000u;
    result.emplace_back(kKeys[i], std::min<std::uint64_t>(ms, kStageCapMs));
  }
  return result;
}

std::string SessionStartTimeline::stagesJson() const {
  std::string text = "{";
  bool first = true;
  for (const auto& [key, ms] : stageDurations()) {
    if (!first) text += ',';
    first = false;
    text += '"';
    text += key;
    text += "\":";
    text += std::to_string(ms);
  }
  text += '}';
  return text;
}

}  // namespace host
