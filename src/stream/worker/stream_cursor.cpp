#include "stream/worker/stream_cursor.h"

#include <system_error>
#include <utility>

#include "media/frame/media_frame.h"

namespace host {
namespace {

constexpr std::uint64_t kEchoIntervalUs = 2000;

}  // namespace

StreamCursor::StreamCursor(const capture::PixelRect& rect, std::int32_t encodeWidth, std::int32_t encodeHeight, bool echo,
                           std::function<std::shared_ptr<DesktopPlatform>()> desktop, StreamCursorLinks links)
    : links_(std::move(links)), shapes_(desktop()) {
    channel_ = std::make_unique<CursorChannel>(
        std::vector<capture::PixelRect>{rect}, true, [this] { return ++nextShapeId_; },
        [this](CursorHandle handle) { return cursorShapeFromHandle(*shapes_, handle); });
    channel_->setOutputSize(encodeWidth, encodeHeight);
    if (echo && links_.echoWord) {
        // The echo thread asks its own desktop, so that it never shares one with the loop.
        echoDesktop_ = desktop();
        try {
            echo_ = std::make_unique<CursorEcho>(
                *links_.echoWord, links_.echoWake, [this] { return echoDesktop_->cursorInfo(); },
                [this](const cursor::Observation& o, bool changed) { this->echo(o, changed); }, kEchoIntervalUs);
        } catch (const std::system_error&) {
            // No echo thread: the cursor still goes with the picture.
            echo_.reset();
        }
    }
}

StreamCursor::~StreamCursor() { echo_.reset(); }

void StreamCursor::configure(Capture& capture, const capture::PixelRect& rect, std::int32_t encodeWidth,
                             std::int32_t encodeHeight) {
    std::lock_guard lock(mutex_);
    channel_->setRectangle(0, rect);
    channel_->setOutputSize(encodeWidth, encodeHeight);
    capture.cursorEnabled = channel_->composeCursor();
}

void StreamCursor::update(Capture& capture, std::uint64_t pts) {
    const PointerInputRecord input = links_.pointerSample ? links_.pointerSample() : PointerInputRecord{};
    std::vector<std::vector<std::uint8_t>> records;
    {
        std::lock_guard lock(mutex_);
        channel_->composeRequested = links_.composeRequested && links_.composeRequested();
        records = channel_->update(capture.cursorObservation(), input, links_.monotonicUs());
        capture.cursorEnabled = channel_->composeCursor();
    }
    for (const auto& record : records) send(pts, record);
}

void StreamCursor::videoKeyFrame() {
    std::lock_guard lock(mutex_);
    channel_->videoStarted = true;
}

StreamCursorStats StreamCursor::takeStats() {
    std::lock_guard lock(mutex_);
    StreamCursorStats stats;
    stats.shapes = std::exchange(channel_->shapesSent, 0);
    stats.states = std::exchange(channel_->statesSent, 0);
    stats.warps = std::exchange(channel_->correctionsSent, 0);
    stats.composed = std::exchange(channel_->shapeFallbacks, 0);
    if (echo_) stats.echoes = channel_->takePositionReports();
    return stats;
}

void StreamCursor::echo(const cursor::Observation& observation, bool generationChanged) {
    std::optional<std::vector<std::uint8_t>> record;
    {
        std::lock_guard lock(mutex_);
        if (generationChanged) channel_->forgetReportedPosition();
        std::optional<cursor::Position> sample;
        if (observation.valid) sample = cursor::Position{observation.x, observation.y};
        record = channel_->samplePosition(sample, links_.monotonicUs());
    }
    if (record) send(links_.ptsNow(), *record);
}

void StreamCursor::send(std::uint64_t pts, const std::vector<std::uint8_t>& record) {
    links_.sendMedia(packMediaFrame(static_cast<std::uint8_t>(MediaKind::cursor), pts, record.data(), record.size(), false,
                                    false));
}

}  // namespace host
