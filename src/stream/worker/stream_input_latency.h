// The capture side of the input latency sampler: the stream loop asks it before each capture and
// again once it knows whether the captured frame changed. A changed frame shows the sample that
// was pending before its capture, unless the change continues the screen's own periodic changes
// (then it counts as ambient and the sample waits for the next change); a sample no frame showed
// within the expiry window counts as expired. The encoded-frame delivery then reports the sample
// ("input.frame", InputFrameTiming::inputFrameMessage). Capture thread only; the sampler itself
// is guarded by the timing record's lock.
#pragma once

#include <cstdint>
#include <optional>

#include "input/input_latency.h"
#include "media/capture/stream_statistics.h"

namespace host {

class StreamInputLatency {
public:
    explicit StreamInputLatency(InputFrameTiming& timing) : timing_(timing) {}

    // Before the capture (monotonic microseconds).
    void beforeCapture(std::uint64_t nowUs);
    // After the encode decision for the frame stamped pts.
    void observeFrame(std::uint64_t pts, bool changed, std::uint64_t nowUs);

    // Changes within this time after an injection are taken as the input's, not the screen's own.
    static constexpr std::uint64_t kInjectionGuardUs = 300'000;

private:
    InputFrameTiming& timing_;
    std::optional<InputLatencyState::Pending> inFlight_;
    // Recent changes seen without a sample in flight: the screen's own rhythm.
    HitchHistory changes_;
};

}  // namespace host
