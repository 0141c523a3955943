#include "stream/tracks/track_messages.h"

#include "foundation/text/json.h"
#include "stream/reports/stream_messages.h"

namespace host {

std::string streamTracksInfoJson(const TrackSourcePlan& plan, bool audioAccepted) {
  std::string out = "{\"type\":\"stream.tracks.info\",\"sessionId\":" + jsonQuote(plan.sessionId) +
                    ",\"codec\":\"h264\",\"topologyEpoch\":" + std::to_string(plan.topologyEpoch) +
                    ",\"fpsTarget\":" + std::to_string(plan.fps) + ",\"bitrateTarget\":" + std::to_string(plan.bitrate) +
                    ",\"tracks\":[";
  for (std::size_t i = 0; i < plan.tracks.size(); ++i) {
    const TrackGeometry& g = plan.tracks[i].geometry;
    if (i) out += ',';
    out += "{\"id\":\"" + std::to_string(g.id) + "\",\"epoch\":" + std::to_string(g.epoch) +
           ",\"width\":" + std::to_string(g.width) + ",\"height\":" + std::to_string(g.height) +
           ",\"sourceWidth\":" + std::to_string(g.sourceWidth) + ",\"sourceHeight\":" + std::to_string(g.sourceHeight) +
           ",\"left\":" + std::to_string(g.left) + ",\"top\":" + std::to_string(g.top) +
           ",\"primary\":" + (g.primary ? "true" : "false") +
           ",\"bitrateTarget\":" + std::to_string(plan.tracks[i].bitrate) + "}";
  }
  const bool available = plan.audio && audioAccepted;
  out += "],\"audio\":" + audioCapabilityJson(available, available && plan.opus);
  if (!plan.resizeId.empty()) {
    out += ",\"requestId\":" + jsonQuote(plan.requestId) + ",\"resizeId\":" + jsonQuote(plan.resizeId);
  }
  return out + "}";
}

std::string streamTracksStatsJson(const std::string& sessionId, std::uint32_t topologyEpoch, std::uint32_t measuredMs,
                                  const std::vector<TrackStatsEntry>& tracks) {
  const double ms = measuredMs == 0 ? 1.0 : static_cast<double>(measuredMs);
  std::string out = "{\"type\":\"stream.tracks.stats\",\"sessionId\":" + jsonQuote(sessionId) +
                    ",\"topologyEpoch\":" + std::to_string(topologyEpoch) +
                    ",\"measuredMs\":" + std::to_string(measuredMs) + ",\"tracks\":[";
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const TrackStatsEntry& t = tracks[i];
    if (i) out += ',';
    out += "{\"id\":\"" + std::to_string(t.id) + "\",\"epoch\":" + std::to_string(t.epoch) +
           ",\"capturedFps\":" + fixed2(static_cast<double>(t.capturedFrames) * 1000.0 / ms) +
           ",\"encodedFps\":" + fixed2(static_cast<double>(t.encodedFrames) * 1000.0 / ms) +
           ",\"bitrateKbps\":" + fixed2(static_cast<double>(t.videoBytes) * 8.0 / ms) +
           ",\"encoderInfo\":" + (t.encoderInfo.empty() ? std::string("null") : t.encoderInfo) + "}";
  }
  return out + "]}";
}

}  // namespace host
