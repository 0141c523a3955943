// What the agent needs of stream session control: starting and ending a session's stream,
// the lossless switch, the track input of a tracks-mode stream, the client's feedback and the
// media paths' messages. The base class is the form without a stream backend: it starts no
// stream, so "session.start" leaves the agent idle and the stream messages that depend on a
// running stream are ignored as for any idle agent. A real backend derives from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/text/json.h"

namespace host {

class StreamSide {
public:
    virtual ~StreamSide() = default;

    // Whether this build can stream at all.
    virtual bool available() const { return false; }
    // "session.start", after the agent recorded the session; runs the stream loop.
    virtual void start(const Json& sessionStart) { (void)sessionStart; }
    // Stops the stream threads, closes the track input, resets send state.
    virtual void end() {}
    // The worker's lossless switch for the track pipeline.
    virtual void setLossless(bool on) { (void)on; }
    // A track source input is current (tracks-mode stream in the worker).
    virtual bool hasTrackInput() const { return false; }
    virtual void tracksReady(const Json& message) { (void)message; }
    // Maps a track input event and calls `inject` with the event to inject.
    virtual void injectTrackInput(const Json& event, const std::function<bool(const Json&)>& inject) {
        (void)event;
        (void)inject;
    }
    // "stream.feedback" for the media rate state.
    virtual void streamFeedback(const Json& message) { (void)message; }
};

}  // namespace host
