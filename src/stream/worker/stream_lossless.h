// The single stream's lossless tiles: a tile source and its helper thread, made once the switch
// is on for a picture that reaches the encoder unscaled and fits the tiles, driven beside the
// encoder every frame, and retiring every tile in one batch when the switch goes off. With
// adaptive bitrate its byte budget is what the video leaves of the target. Lives on the capture
// thread and exists only once tiles were wanted, so a stream without them pays nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "media/capture/desktop/capture.h"
#include "media/capture/frame_encode_policy.h"
#include "media/capture/tracks/lossless_tiles.h"
#include "media/capture/tracks/parallel_work.h"
#include "stream/reports/stream_messages.h"

namespace host {

class StreamLossless {
public:
    // Whether tiles may start: the capture area, the composed frame and the encoded picture are
    // one size (nothing scaled), and that size fits the tiles (losslessTilesFit).
    static bool fits(std::int32_t captureWidth, std::int32_t captureHeight, std::int32_t frameWidth,
                     std::int32_t frameHeight, std::int32_t encodeWidth, std::int32_t encodeHeight);

    // adaptive: the budget follows recordSent; otherwise bitrate / 8 bytes per second. Throws
    // "Invalid lossless tile settings" for a size that does not fit.
    StreamLossless(std::uint32_t width, std::uint32_t height, std::int32_t bitrate, bool adaptive);

    // One captured frame. A GPU frame (gpuFrameChanged set) or the switch off retires every tile
    // once; a CPU frame with the switch on compares and refines tiles on the helper while
    // `encode` runs here. Nothing when there is nothing to do (already retired, not forced):
    // the caller then decides the frame alone. Throws what losslessTick and the retirements throw.
    std::optional<LosslessTick> tick(bool wanted, ComposedFrame& frame, FrameEncodePolicy& policy,
                                     const std::uint8_t* picture, std::size_t pictureBytes,
                                     std::optional<bool> gpuFrameChanged, std::uint64_t pts,
                                     const std::function<void()>& encode, bool force);

    // The statistics window since the last call, which starts again: none once every tile was
    // retired (until tiles run again).
    std::optional<StreamLosslessStats> takeWindow();

    // Video bytes just sent (0 only ages the window), at the bitrate in force: the budget becomes
    // bitrate / 8 less twice the bytes of the last 500 ms, at least 0. Nothing without adaptive.
    void recordSent(std::uint64_t bytes, std::int64_t nowUs, std::int32_t bitrate);

private:
    static LosslessSettings settingsFor(std::int32_t bitrate, bool adaptive, const std::atomic<std::uint64_t>& budget);

    const bool adaptive_;
    // Written here, read by the tile source's batch selection on the helper.
    std::atomic<std::uint64_t> byteBudget_;
    std::deque<std::pair<std::int64_t, std::uint64_t>> sent_;
    std::uint64_t sentBytes_ = 0;
    LosslessTileSource source_;
    ParallelWork helper_;  // after the source: joined before the source goes
    bool retired_ = false;
    // The window's batches (each tick's batch goes out), their bytes and the tile work.
    std::uint64_t windowPackets_ = 0;
    std::uint64_t windowBytes_ = 0;
    double windowTileMs_ = 0;
};

}  // namespace host
