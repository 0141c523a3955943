// The two texts a track stream describes itself with: "stream.tracks.info" once the pipeline is
// built, "stream.tracks.stats" about once a second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stream/tracks/track_source_plan.h"

namespace host {

std::string streamTracksInfoJson(const TrackSourcePlan& plan, bool audioAccepted);

// One track's window of statistics; encoderInfo is the encoder's "h264-encoder-v1" object text.
struct TrackStatsEntry {
  std::uint8_t id = 0;
  std::uint32_t epoch = 0;
  std::uint64_t capturedFrames = 0;
  std::uint64_t encodedFrames = 0;
  std::uint64_t videoBytes = 0;
  std::string encoderInfo;
};
// measuredMs: the window, 1..10000.
std::string streamTracksStatsJson(const std::string& sessionId, std::uint32_t topologyEpoch, std::uint32_t measuredMs,
                                  const std::vector<TrackStatsEntry>& tracks);

}  // namespace host
