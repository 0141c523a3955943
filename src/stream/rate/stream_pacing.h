// The numbers the capture-and-encode loop runs by: the bitrate ceiling of a frame size, the
// per-frame byte budget of the encode policy, the encode size under a pixel budget, and the
// pacing of iterations to the frame rate over an injectable clock and wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace host {

// x rounded down to even, at least 16: one side of an encode size.
std::int32_t evenAtLeast16(double x);

// width x 0.04 x height x fps, clamped to [2000000, 20000000]; 2000000 when an argument is <= 0.
std::int32_t maxBitrateForFrame(std::int32_t width, std::int32_t height, std::int32_t fps);

struct EncodeRefinement {
    std::uint64_t frameBytes = 0;
    std::uint64_t halfBytes = 0;
    std::uint64_t quarterBytes = 0;
    std::uint32_t steps = 3;
    std::uint32_t windowFrames = 0;
    std::uint64_t intervalUs = 100000;
    friend bool operator==(const EncodeRefinement&, const EncodeRefinement&) = default;
};
// (bitrate / 8) / fps bytes a frame, halves and quarters, 3 steps over fps x 3 / 2 frames.
EncodeRefinement frameBudgetForBitrate(std::int32_t bitrate, std::int32_t fps);

// The encode size of a capture under a pixel budget (pixels per frame at 60 frames per second).
std::pair<std::int32_t, std::int32_t> encodeSizeForPixelBudget(std::int32_t captureWidth, std::int32_t captureHeight,
                                                               std::int32_t width, std::int32_t height,
                                                               std::int32_t fps, std::uint64_t budget);
// The plain encode size: the capture scaled by min(1, w/cw, h/ch), each side even and at least 16.
std::pair<std::int32_t, std::int32_t> scaledEncodeSize(std::int32_t captureWidth, std::int32_t captureHeight,
                                                       std::int32_t width, std::int32_t height);

// Whole milliseconds from a to b clamped to [0, 600000].
std::int32_t elapsedMs(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b);

// What the pacing waits on, in microseconds of one steady clock. Handles are the capture's frame
// event and the input wake event (opaque; the binding knows their kind).
struct PacingWaitAccess {
    std::function<std::int64_t()> nowUs;
    // Returns when the clock reaches the time (timer, or sleep and yield as the fallback).
    std::function<void(std::int64_t untilUs)> sleepUntil;
    // Waits until a handle is signalled (true) or the time is reached (false); at most 1100 ms.
    std::function<bool(const std::vector<void*>& handles, std::int64_t untilUs)> waitAny;
    // Whether a handle is signalled now, without waiting.
    std::function<bool(const std::vector<void*>& handles)> poll;
};

// The real clock and waits of this build (a waitable high-resolution timer on Windows, with the
// sleep-and-yield fallback; timerfd and poll on Linux).
PacingWaitAccess platformPacingWait();

// Paces the loop's iterations to a frame interval. One thread.
class StreamPacer {
public:
    StreamPacer(PacingWaitAccess access, std::int64_t startUs) : access_(std::move(access)), nextDueUs_(startUs) {}
    // At the end of an iteration: the next due time follows the last by the interval (never
    // before workEndUs); waits for it, or for a handle once 90 % of the interval has passed
    // since lastActiveUs, which makes the next iteration due at once.
    void pace(std::int64_t intervalUs, std::int64_t workEndUs, std::int64_t lastActiveUs,
              const std::vector<void*>& handles);
    std::int64_t nextDueUs() const { return nextDueUs_; }

private:
    PacingWaitAccess access_;
    std::int64_t nextDueUs_;
};

}  // namespace host
