#include "stream/worker/stream_lossless.h"

namespace host {
namespace {

constexpr std::int64_t kSentWindowUs = 500000;
// The least refill rate of an adaptive stream's tile budget, in bytes per second.
constexpr std::uint64_t kAdaptiveFloorBytes = 62500;

std::uint64_t bytesPerSecond(std::int32_t bitrate) { return bitrate > 0 ? static_cast<std::uint64_t>(bitrate) / 8 : 0; }

}  // namespace

bool StreamLossless::fits(std::int32_t captureWidth, std::int32_t captureHeight, std::int32_t frameWidth,
                          std::int32_t frameHeight, std::int32_t encodeWidth, std::int32_t encodeHeight) {
    if (captureWidth != frameWidth || captureHeight != frameHeight || captureWidth != encodeWidth ||
        captureHeight != encodeHeight || captureWidth <= 0 || captureHeight <= 0)
        return false;
    return losslessTilesFit(static_cast<std::uint32_t>(captureWidth), static_cast<std::uint32_t>(captureHeight));
}

LosslessSettings StreamLossless::settingsFor(std::int32_t bitrate, bool adaptive,
                                             const std::atomic<std::uint64_t>& budget) {
    if (!adaptive) return LosslessSettings::forBitrate(bitrate);
    LosslessSettings settings;
    settings.budget = [&budget] { return budget.load(std::memory_order_relaxed); };
    settings.floorByteRate = kAdaptiveFloorBytes;
    return settings;
}

StreamLossless::StreamLossless(std::uint32_t width, std::uint32_t height, std::int32_t bitrate, bool adaptive)
    : adaptive_(adaptive),
      byteBudget_(bytesPerSecond(bitrate)),
      source_(width, height, settingsFor(bitrate, adaptive, byteBudget_)) {}

std::optional<LosslessTick> StreamLossless::tick(bool wanted, ComposedFrame& frame, FrameEncodePolicy& policy,
                                                 const std::uint8_t* picture, std::size_t pictureBytes,
                                                 std::optional<bool> gpuFrameChanged, std::uint64_t pts,
                                                 const std::function<void()>& encode, bool force) {
    std::optional<LosslessTick> result;
    if (gpuFrameChanged) {
        result = losslessRetireGpu(source_, retired_, policy, *gpuFrameChanged, pts, encode, force);
    } else if (!wanted) {
        result = losslessRetire(source_, retired_, policy, picture, pictureBytes, pts, encode, force);
    } else {
        retired_ = false;
        result = losslessTick(source_, helper_, frame, policy, picture, pictureBytes, pts, encode, force);
    }
    if (result) {
        windowTileMs_ += result->losslessMs;
        if (result->message) {
            ++windowPackets_;
            windowBytes_ += result->message->size();
        }
    }
    return result;
}

std::optional<StreamLosslessStats> StreamLossless::takeWindow() {
    StreamLosslessStats stats;
    stats.presentTiles = source_.presentTiles();
    stats.packets = std::exchange(windowPackets_, 0);
    stats.bytes = std::exchange(windowBytes_, 0);
    stats.tileMs = std::exchange(windowTileMs_, 0.0);
    stats.mismatches = source_.mismatches();
    if (retired_) return std::nullopt;
    return stats;
}

void StreamLossless::recordSent(std::uint64_t bytes, std::int64_t nowUs, std::int32_t bitrate) {
    if (!adaptive_) return;
    if (bytes != 0) {
        sent_.emplace_back(nowUs, bytes);
        sentBytes_ += bytes;
    }
    while (!sent_.empty() && nowUs - sent_.front().first > kSentWindowUs) {
        sentBytes_ -= sent_.front().second;
        sent_.pop_front();
    }
    const std::uint64_t target = bytesPerSecond(bitrate);
    byteBudget_.store(target > 2 * sentBytes_ ? target - 2 * sentBytes_ : 0, std::memory_order_relaxed);
}

}  // namespace host
