/*
 * Each update and each snapshot of an audio record runs under that record's own mutex. Because a
 * snapshot formats and zeroes the counters under one lock, an update from another thread falls
 * wholly into one report or the next. The text starts with a comma, so it has to follow an earlier
 * member of the JSON object it joins.
 */
#include "media/capture/audio/audio_stats.h"

#include <algorithm>

namespace host {

void AudioCaptureStats::addLatency(std::uint64_t microseconds) {
  std::lock_guard lock(mutex);
  ++packets;
  totalUs += microseconds;
  maxUs = std::max(maxUs, microseconds);
}

void AudioSendStats::addSent(std::uint64_t n) {
  std::lock_guard lock(mutex);
  sent += n;
}

void AudioSendStats::addDropped(std::uint64_t n) {
  std::lock_guard lock(mutex);
  dropped += n;
}

void AudioSendStats::addQueued(std::uint64_t microseconds) {
  std::lock_guard lock(mutex);
  // A queued packet counts as sent here already; calling addSent for it too would count it twice.
  ++sent;
  ++queuePackets;
  queueTotalUs += microseconds;
  queueMaxUs = std::max(queueMaxUs, microseconds);
}

std::string audioCaptureStatsJson(AudioCaptureStats& stats) {
  std::lock_guard lock(stats.mutex);
  std::string text;
  if (stats.packets != 0) {
    text = ",\"audioCapture\":{\"packets\":" + std::to_string(stats.packets) +
           ",\"avgUs\":" + std::to_string(stats.totalUs / stats.packets) + ",\"maxUs\":" + std::to_string(stats.maxUs) +
           "}";
  }
  stats.packets = stats.totalUs = stats.maxUs = 0;
  return text;
}

std::string audioSendStatsJson(AudioSendStats& stats) {
  std::lock_guard lock(stats.mutex);
  std::string text;
  if (stats.sent != 0 || stats.dropped != 0) {
    text = ",\"audioSend\":{\"sent\":" + std::to_string(stats.sent) + ",\"dropped\":" + std::to_string(stats.dropped);
    // Packets from addSent carry no queue time, so sent can exceed queuePackets. The average
    // divides by queuePackets, which may be zero here.
    if (stats.queuePackets != 0) {
      text += ",\"queuePackets\":" + std::to_string(stats.queuePackets) +
              ",\"queueAvgUs\":" + std::to_string(stats.queueTotalUs / stats.queuePackets) +
              ",\"queueMaxUs\":" + std::to_string(stats.queueMaxUs);
    }
    text += "}";
  }
  stats.sent = stats.dropped = stats.queuePackets = stats.queueTotalUs = stats.queueMaxUs = 0;
  return text;
}

}  // namespace host
