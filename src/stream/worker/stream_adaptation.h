// What the single stream's loop adds around its capture and encoder while it runs: the encode
// scale controller's inputs and the session's remembered state, the per-window load figures the
// controller reads, and the encoder usage report to the service. Kept apart from the loop so
// that the loop only calls them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "stream/rate/encode_scale.h"
#include "media/encode/video_encoder.h"

namespace host {

struct StreamLaunch;

// The encode scale controller's inputs for a launch with decoder limits.
EncodeScaleInputs encodeScaleInputs(const StreamLaunch& launch);

// The last adapted encode state, per session: a stream restarted for the same session (after a
// resize) starts from it. Any thread.
class EncodeStateStore {
public:
    EncodeScaleMemory recall(const std::string& sessionId);
    void store(const std::string& sessionId, const EncodeScaleMemory& memory);

private:
    std::mutex mutex_;
    std::string sessionId_;
    EncodeScaleMemory memory_;
};

// Sums of one statistics window for the controller.
class ScaleWindowCounter {
public:
    // One iteration: its capture, convert and encode times, and whether it encoded.
    void add(double captureMs, double convertMs, double encodeMs, bool encoded);
    // The window of `seconds` length; restarts the count.
    ScaleWindow take(double seconds);

private:
    ScaleWindow window_;
};

// The encoder's output observer for a single stream: each observation becomes
// "worker.encoder.usage" (track "0", topology epoch 0, the stream's epoch), sent when the record
// is one the service accepts. `gpuFailure` reads the owner's last GPU failure detail.
VideoEncoder::Observer encoderUsageReporter(std::string sessionId, std::uint16_t epoch,
                                            std::function<GpuFailureDetail()> gpuFailure,
                                            std::function<void(const std::string&)> sendText);

}  // namespace host
