// The worker's tracks-mode stream: from a checked "session.start", one thread that builds the
// track source pipeline, announces the tracks with "stream.tracks.info", paces the pipeline's
// steps to the frame rate (woken early by the captures' frame events), hands every "ZRT1" packet
// to the outbound path, and sends "stream.tracks.stats" about once a second and each track's
// encoder usage. A failure ends the stream with "stream.unavailable".
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "input/track_input.h"
#include "stream/tracks/track_source_plan.h"
#include "stream/worker/worker_stream.h"

namespace host {

// The shared state of a track stream between the worker's stream side and its thread.
struct TrackStreamShared {
  std::atomic<bool> stop{false};
  std::atomic<bool> lossless{false};
  std::atomic<bool> videoReady{false};
  std::shared_ptr<TrackSourceInput> input;
};

// "stream.unavailable" of a track stream: "capture_failed", or with detailed reasons the frame
// memory texts and "encoder_format_unsupported" as they are.
std::string trackStreamUnavailableJson(const std::string& sessionId, const std::string& failure, bool detailedReasons);

// The thread body. Returns when the stream stopped or failed.
void runTrackStream(const StreamAgentLink& agent, const WorkerStreamAccess& access, const Json& sessionStart,
                    TrackSourcePlan plan, TrackStreamShared& shared);

// The track input of a plan: each track's desktop rectangle, the plan's union as the desktop.
TrackInputPlan trackInputPlan(const TrackSourcePlan& plan);

}  // namespace host
