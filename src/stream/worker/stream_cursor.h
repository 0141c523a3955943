// The one-stream cursor channel of a stream that negotiated the cursor protocol: once per captured
// frame it sends the cursor's shape and state records (media frames of kind 3) and decides
// whether the capture paints the cursor into the picture itself; with cursor echo negotiated, the
// echo thread samples the cursor between frames while the client asks for it and sends a state
// record whenever the position moved. The channel is shared by the loop and the echo thread
// under its mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "input/remote_input.h"
#include "media/capture/cursor/cursor_channel.h"
#include "media/capture/cursor/cursor_echo.h"
#include "media/capture/desktop/capture.h"
#include "stream/reports/stream_messages.h"

namespace host {

struct StreamCursorLinks {
    // A packed media frame for the outbound path.
    std::function<void(std::vector<std::uint8_t> frame)> sendMedia;
    // The agent's compose switch (the client asked for the cursor in the picture).
    std::function<bool()> composeRequested;
    // The last injected pointer position.
    std::function<PointerInputRecord()> pointerSample;
    // The echo's watch word and its wake (both owned by the agent); null: no echo.
    std::atomic<std::uint32_t>* echoWord = nullptr;
    InputWake* echoWake = nullptr;
    // Microseconds since the stream start (the echo's record timestamps) and the monotonic clock.
    std::function<std::uint64_t()> ptsNow;
    std::function<std::uint64_t()> monotonicUs;
};

class StreamCursor {
public:
    // rect: the captured desktop area, reported in the encode size's pixels. The echo runs every
    // 2 ms when `echo`. Throws "Invalid cursor channel" and "Invalid cursor echo".
    StreamCursor(const capture::PixelRect& rect, std::int32_t encodeWidth, std::int32_t encodeHeight, bool echo,
                 std::function<std::shared_ptr<DesktopPlatform>()> desktop, StreamCursorLinks links);
    ~StreamCursor();  // the echo stops before the channel goes
    StreamCursor(const StreamCursor&) = delete;
    StreamCursor& operator=(const StreamCursor&) = delete;

    // After each capture: sends this frame's records at pts and tells the capture whether to
    // paint the cursor into the next frames.
    void update(Capture& capture, std::uint64_t pts);
    // A new capture (at the start, after a recovery or a size change): positions map from its
    // area into the encode size, and it paints the cursor only when the channel says so.
    void configure(Capture& capture, const capture::PixelRect& rect, std::int32_t encodeWidth, std::int32_t encodeHeight);
    // A video key frame went out: the client can place cursor records now.
    void videoKeyFrame();
    // The records sent since the last call, whose counts start again from 0; "echoes" while
    // the echo runs. Any thread.
    StreamCursorStats takeStats();

private:
    void echo(const cursor::Observation& observation, bool generationChanged);
    void send(std::uint64_t pts, const std::vector<std::uint8_t>& record);

    StreamCursorLinks links_;
    std::shared_ptr<DesktopPlatform> shapes_;
    std::shared_ptr<DesktopPlatform> echoDesktop_;
    std::mutex mutex_;
    std::uint32_t nextShapeId_ = 0;
    std::unique_ptr<CursorChannel> channel_;
    std::unique_ptr<CursorEcho> echo_;
};

}  // namespace host
