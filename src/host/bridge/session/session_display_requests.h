// The display requests a session start arms for its worker: the initial viewport and the
// initial stream profile tracks. Each is armed once per session by the bridge's start, accepted
// once from the worker's answer during the launch exchange, and reset by stop. Also the encoder
// limits a resize applies. All of it is guarded by the bridge's display state mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "display/virtual/exchange/bridge_display_access.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"
#include "stream/session/session_shapes.h"
#include "stream/session/stream_bridge_access.h"

namespace host {

// Stores the worker's reported display in the bridge's cache; true when it was stored.
using DisplayConfirm = std::function<bool(const DisplayState& display)>;

struct InitialViewportRequest {
    PendingResize identity;
    StreamResize viewport;
    Json sessionStart;            // the session start it was armed with
    std::uint32_t startWidth = 0;  // the session.start's own "width" and "height"
    std::uint32_t startHeight = 0;
    std::optional<Json> command;  // stored on acceptance
    bool armed = false;
    bool accepted = false;
    bool confirmed = false;  // the worker's first "stream.info" confirmed the viewport

    // Once per session: false when already armed or when the stream side refuses the request.
    bool arm(const Json& sessionStart, bool consoleProfile, const StreamBridgeAccess& stream);
    // The worker's "worker.initial.result": true (with the command stored) when it answers this
    // request with a display that fits it and `confirm` stored that display. Never throws.
    bool accept(const Json& message, bool qualified, const DisplayConfirm& confirm, const StreamBridgeAccess& stream,
                const BridgeDisplayAccess& display);
};

struct InitialTracksRequest {
    Json message;  // the session.start it was armed with
    std::optional<Json> command;
    std::string sessionId;
    std::string requestId;
    std::string resizeId;
    NativeTrackResize tracks;
    bool armed = false;

    // Once per session, only with the stream profile trial enabled and no display reservation.
    bool arm(const Json& sessionStart, bool trialEnabled, bool reservationHeld, const StreamBridgeAccess& stream);
    // The worker's 9-member "worker.initial.tracks.result". Never throws.
    bool accept(const Json& answer, bool qualified, const DisplayConfirm& confirm, const StreamBridgeAccess& stream,
                const BridgeDisplayAccess& display);
    // A display v2 tracks start confirmed these tracks: the session.start becomes the command.
    bool acceptDisplayV2(const DisplayState& display, bool qualified, const DisplayConfirm& confirm,
                         const StreamBridgeAccess& stream);
    bool completed() const { return command.has_value(); }
};

// Encoder limits beyond this are never applied, whatever a client's decoder claims.
inline constexpr std::uint32_t kMaxAppliedEncoderDimension = 0x1FFFFFFF;

// The limits an accepted resize applies: the request's decoder limits (capped) when the session
// has viewport encoder limits and the request carries decoder limits, else the session's own.
ViewportEncoderLimits appliedEncoderLimits(const ViewportEncoderLimits& session,
                                           const std::optional<ResizeDecoderLimits>& decoder);

}  // namespace host
