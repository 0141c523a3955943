// Pointer and key input of a tracks-mode stream: the client addresses a track by id and epoch
// with coordinates normalised to that track. Only messages for the bound topology with exactly
// the allowed members pass; track coordinates are rewritten onto the plan's desktop rectangle
// (the remote input's input region in this mode) and handed to a callback, which injects them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/text/json.h"
#include "input/input_records.h"

namespace host {

// What the track input keeps of the bound track source plan.
struct TrackInputPlan {
    struct Track {
        std::uint8_t id = 0;
        std::uint32_t epoch = 0;
        InputRect rect;  // the track's desktop rectangle
    };
    std::string sessionId;
    std::uint32_t topologyEpoch = 0;
    std::vector<Track> tracks;
    InputRect desktop;
};

// "session.start" of a stream-mode tracks session that offers relative mouse for tracks
// ("relativeMouseProtocol" "relative-mouse-v1" and "relativeMouseTracksProtocol"
// "relative-mouse-tracks-v1").
bool sessionStartUsesRelativeMouseTracks(const Json& sessionStart);

class TrackSourceInput {
public:
    TrackSourceInput(TrackInputPlan plan, bool relativeMouse);

    // Under the track input lock (the callback runs with it held, so the remote input's lock is
    // always taken after it): true when the callback was called with the checked, rewritten copy.
    bool forwardInput(const Json& message, const std::function<void(const Json&)>& callback);
    // The client's "stream.tracks.ready" for this binding was accepted.
    void activate();
    // The local track pipeline or the stream ended: everything is refused from now on.
    void finish();
    // A track's capture moved (a rebuilt capture): its rectangle is stored for every track of that
    // id and the desktop becomes the union of all track rectangles, which is returned.
    InputRect updateTrackRect(std::uint8_t id, const InputRect& rect);

    // The session and topology of the plan do not change; the rectangles may (updateTrackRect).
    const TrackInputPlan& plan() const { return plan_; }

private:
    std::mutex mutex_;
    TrackInputPlan plan_;
    const bool relativeMouse_;
    bool finished_ = false;
    bool active_ = false;
};

}  // namespace host
