// The stream's desktop sound: the Opus encoder (when the client asked for Opus) and the loopback
// audio thread the stream starts before its capture, asks within a bounded wait whether sound is
// available, lets flow once the video has started, and stops when the stream ends. Sound never
// holds the picture up: without it the stream goes on silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/capture/audio/audio_stats.h"
#include "media/capture/audio/audio_thread.h"

namespace host {

struct StreamAudioSetup {
    bool audio = true;  // the session start's "audio"
    bool opus = false;  // the client asked for Opus
    // The platform's loopback capture; empty: the stream has no sound.
    std::function<LoopbackAudioAccess()> access;
    // Stream time counts from here (steady clock, nanoseconds).
    std::int64_t clockOriginNs = 0;
    // Each packed media frame of kind 2 (the stream's outbound path).
    std::function<void(std::vector<std::uint8_t> frame)> sink;
    AudioCaptureStats* stats = nullptr;
    std::function<void(const std::u16string&)> showStatus;
};

class StreamAudio {
public:
    // Makes the Opus encoder when audio and opus are asked for, then starts the audio thread when
    // audio is; the capture statistics gathered before this stream are discarded.
    explicit StreamAudio(StreamAudioSetup setup);
    ~StreamAudio();  // stop()
    StreamAudio(const StreamAudio&) = delete;
    StreamAudio& operator=(const StreamAudio&) = delete;

    // The Opus encoder was made.
    bool opusReady() const { return opusReady_; }
    // Whether the stream announces sound: asked for, and the thread said within `wait` that
    // capture opened. Asked once; later calls return the first answer.
    bool waitAvailable(std::chrono::milliseconds wait);
    // The video has started: captured sound flows.
    void go();
    // Ends the capture and joins the thread; idempotent.
    void stop();

private:
    std::unique_ptr<LoopbackAudioThread> thread_;
    bool opusReady_ = false;
    std::optional<bool> available_;
};

// The ,"name": prefix of a statistics fragment taken off, leaving its object text (empty stays
// empty).
std::string statsFragmentObject(const std::string& fragment);

}  // namespace host
