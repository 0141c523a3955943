#include "stream/worker/stream_audio.h"
#include "foundation/platform/thread_start.h"

namespace host {

StreamAudio::StreamAudio(StreamAudioSetup setup) {
    if (setup.stats) (void)audioCaptureStatsJson(*setup.stats);
    if (!setup.audio || !setup.access) return;
    AudioThreadOptions options;
    if (setup.opus) {
        auto opus = std::make_unique<OpusAudioEncoder>(createOpusEncoder());
        opusReady_ = opus->ok;
        if (opusReady_) options.opus = std::move(opus);
    }
    options.access = setup.access();
    options.clockOriginNs = setup.clockOriginNs;
    options.sink = std::move(setup.sink);
    options.stats = setup.stats;
    options.showStatus = std::move(setup.showStatus);
    try {
        thread_ = std::make_unique<LoopbackAudioThread>(std::move(options));
    } catch (const std::exception&) {
        // No thread for the sound: the session streams without it, as without a render device.
        thread_.reset();
    }
}

StreamAudio::~StreamAudio() { stop(); }

bool StreamAudio::waitAvailable(std::chrono::milliseconds wait) {
    if (!available_) available_ = thread_ && thread_->waitAvailable(wait).value_or(false);
    return *available_;
}

void StreamAudio::go() {
    if (thread_) thread_->go();
}

void StreamAudio::stop() {
    if (thread_) thread_->stop();
}

std::string statsFragmentObject(const std::string& fragment) {
    const std::size_t colon = fragment.find("\":");
    if (fragment.empty() || colon == std::string::npos) return {};
    return fragment.substr(colon + 2);
}

}  // namespace host
