/*
 * Runs one loopback capture on its own thread, steered through a mutex, a condition variable and
 * the stop flag. The constructor starts run(), which opens the audio, answers waitAvailable() and
 * then sleeps until go() or stop() wakes it. Exceptions end in run(), which keeps their text for
 * failure().
 */
#include "media/capture/audio/audio_thread.h"

#include <stdexcept>

#include "foundation/platform/hresult_check.h"
#include "foundation/platform/thread_start.h"

namespace host {

LoopbackAudioThread::LoopbackAudioThread(AudioThreadOptions options) : options_(std::move(options)) {
  thread_ = startThread(ThreadRole::audio, [this] { run(); });
}

LoopbackAudioThread::~LoopbackAudioThread() { stop(); }

std::optional<bool> LoopbackAudioThread::waitAvailable(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // On a timeout available_ is still empty, and that emptiness is the answer.
  changed_.wait_for(lock, timeout, [this] { return available_.has_value(); });
  return available_;
}

void LoopbackAudioThread::go() {
  std::lock_guard lock(mutex_);
  go_ = true;
  changed_.notify_all();
}

void LoopbackAudioThread::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that run() cannot check its condition, miss this change and then
    // sleep through the notification.
    stop_ = true;
    go_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackAudioThread::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void LoopbackAudioThread::run() {
  const auto report = [this](bool available) {
    std::lock_guard lock(mutex_);
    // The first answer stands: a capture that opened and fails later also reports false, which
    // must not replace the true.
    if (!available_) available_ = available;
    changed_.notify_all();
  };
  bool comStarted = false;
  try {
    if (options_.access.threadStartup) {
      const std::int32_t hr = options_.access.threadStartup();
      throwIfFailed(hr, options_.comStep);
      comStarted = true;
    }
    std::unique_ptr<LoopbackAudio> audio = openLoopbackAudio(options_.access);
    report(audio->active());
    if (audio->active()) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return go_ || stop_.load(); });
      }
      if (!stop_.load()) {
        captureLoopbackAudio(*audio, stop_, options_.clockOriginNs, options_.sink, options_.stats,
                             options_.opus && options_.opus->ok ? options_.opus.get() : nullptr);
      }
    }
  } catch (const std::exception& error) {
    report(false);
    {
      std::lock_guard lock(mutex_);
      failure_ = error.what();
    }
    if (options_.showStatus) {
      try {
        options_.showStatus(options_.failureText);
      } catch (...) {
      }
    }
  } catch (...) {
    report(false);
  }
  // The audio object died with the try block, so the endpoint is gone before COM is shut down.
  if (comStarted && options_.access.threadCleanup) options_.access.threadCleanup();
}

}  // namespace host
