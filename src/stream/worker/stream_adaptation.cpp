#include "stream/worker/stream_adaptation.h"

#include <cmath>

#include "media/encode/encoder_info.h"
#include "media/encode/encoder_usage.h"
#include "stream/worker/worker_stream.h"

namespace host {

EncodeScaleInputs encodeScaleInputs(const StreamLaunch& launch) {
    EncodeScaleInputs in;
    in.captureWidth = launch.captureWidth;
    in.captureHeight = launch.captureHeight;
    in.fps = launch.fps;
    in.width = launch.width;
    in.height = launch.height;
    if (launch.decoderLimits) {
        in.maxWidth = launch.decoderLimits->maxWidth;
        in.maxHeight = launch.decoderLimits->maxHeight;
        in.maxPixels = launch.decoderLimits->maxPixels;
        in.maxPixelRate = launch.decoderLimits->maxPixelRate;
    }
    in.adminPixelBudget = launch.adminPixelBudget;
    return in;
}

EncodeScaleMemory EncodeStateStore::recall(const std::string& sessionId) {
    std::lock_guard lock(mutex_);
    return sessionId == sessionId_ ? memory_ : EncodeScaleMemory{};
}

void EncodeStateStore::store(const std::string& sessionId, const EncodeScaleMemory& memory) {
    std::lock_guard lock(mutex_);
    sessionId_ = sessionId;
    memory_ = memory;
}

void ScaleWindowCounter::add(double captureMs, double convertMs, double encodeMs, bool encoded) {
    const auto finite = [](double v) { return std::isfinite(v) && v > 0 ? v : 0.0; };
    window_.workMs += finite(captureMs) + finite(convertMs) + finite(encodeMs);
    if (!encoded) return;
    ++window_.encodedIterations;
    window_.captureMs += finite(captureMs);
    window_.encodeMs += finite(convertMs) + finite(encodeMs);
}

ScaleWindow ScaleWindowCounter::take(double seconds) {
    ScaleWindow out = window_;
    out.seconds = seconds;
    window_ = {};
    return out;
}

VideoEncoder::Observer encoderUsageReporter(std::string sessionId, std::uint16_t epoch,
                                            std::function<GpuFailureDetail()> gpuFailure,
                                            std::function<void(const std::string&)> sendText) {
    return [sessionId = std::move(sessionId), epoch, gpuFailure = std::move(gpuFailure),
            sendText = std::move(sendText)](const EncoderOutputObservation& observation) {
        WorkerEncoderUsage usage;
        usage.sessionId = sessionId;
        usage.topologyEpoch = 0;
        usage.track.id.assign(1, '0');
        usage.track.epoch = epoch;
        usage.track.info = makeEncoderInfo(observation.backend, observation.status, observation.softwareFallbackCode);
        if (gpuFailure) usage.track.gpuFailure = gpuFailure();
        const std::string text = workerEncoderUsageJson(usage);
        if (!text.empty() && sendText) sendText(text);
    };
}

}  // namespace host
