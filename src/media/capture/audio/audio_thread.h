// The audio thread of a stream: the unit a stream loop starts when the session asked for sound.
// It starts COM for itself, opens the loopback capture, reports whether sound is available, waits
// until the stream lets audio flow (the video has started) and then runs the capture until it is
// stopped. Its failures never reach the stream: they show the given text and end the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "media/capture/audio/audio_stats.h"
#include "media/capture/audio/loopback_audio.h"
#include "media/capture/audio/opus_audio_encoder.h"

namespace host {

// The user text of a single stream whose sound fails, and of a tracks stream.
inline constexpr char16_t kStreamAudioUnavailableText[] = u"소리 캡처를 사용할 수 없습니다. 화면 연결은 유지합니다.";
inline constexpr char16_t kTrackAudioUnavailableText[] = u"소리 캡처를 사용할 수 없습니다.";

struct AudioThreadOptions {
  LoopbackAudioAccess access;
  // Steady-clock nanoseconds that stream time counts from.
  std::int64_t clockOriginNs = 0;
  // The Opus encoder when the client asked for Opus and it was made; null sends 16-bit PCM.
  std::unique_ptr<OpusAudioEncoder> opus;
  // Takes each media frame of kind 2 (the stream's outbound path); may throw, which ends audio.
  AudioFrameSink sink;
  AudioCaptureStats* stats = nullptr;
  // The step name of a failed COM start ("Audio COM startup", "Track audio COM").
  std::string comStep = "Audio COM startup";
  std::u16string failureText = kStreamAudioUnavailableText;
  std::function<void(const std::u16string&)> showStatus;
};

class LoopbackAudioThread {
 public:
  explicit LoopbackAudioThread(AudioThreadOptions options);
  ~LoopbackAudioThread();  // stop()
  LoopbackAudioThread(const LoopbackAudioThread&) = delete;
  LoopbackAudioThread& operator=(const LoopbackAudioThread&) = delete;

  // Whether capture opened, once the thread has said so within `timeout`; nothing when it did
  // not answer in time (the stream then runs without sound).
  std::optional<bool> waitAvailable(std::chrono::milliseconds timeout);
  // Lets captured sound flow (the stream's video has started).
  void go();
  // Ends the capture and joins the thread; idempotent.
  void stop();
  // The last failure text of the thread, empty when none (after stop()).
  std::string failure() const;

 private:
  void run();

  AudioThreadOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> available_;
  bool go_ = false;
  std::atomic<bool> stop_{false};
  std::string failure_;
  std::thread thread_;
};

}  // namespace host
