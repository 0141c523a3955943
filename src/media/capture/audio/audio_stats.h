// The two audio statistics records of a stream: the capture latency the worker's audio thread
// measures, and the service's audio sending. Each is guarded by its own mutex, held only for an
// update or a snapshot; a snapshot for "stream.stats" resets the record.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace host {

struct AudioCaptureStats {
  std::mutex mutex;
  std::uint64_t packets = 0;
  std::uint64_t totalUs = 0;
  std::uint64_t maxUs = 0;

  void addLatency(std::uint64_t microseconds);
};

struct AudioSendStats {
  std::mutex mutex;
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
  std::uint64_t queuePackets = 0;
  std::uint64_t queueTotalUs = 0;
  std::uint64_t queueMaxUs = 0;

  void addSent(std::uint64_t n);
  void addDropped(std::uint64_t n);
  // One sent packet that waited `microseconds` in the queue.
  void addQueued(std::uint64_t microseconds);
};

// ,"audioCapture":{"packets":P,"avgUs":A,"maxUs":M}, or empty without packets; resets.
std::string audioCaptureStatsJson(AudioCaptureStats& stats);
// ,"audioSend":{"sent":S,"dropped":D[,"queuePackets":N,"queueAvgUs":A,"queueMaxUs":M]}, or
// empty when nothing was sent or dropped; resets.
std::string audioSendStatsJson(AudioSendStats& stats);

}  // namespace host
