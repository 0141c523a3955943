// What the service bridge asks of the virtual display control and of the native display
// service for one session: whether the native display is ready, the catalog runner's gate, and
// the release of a session's display lease or stream profile. Every member may be empty: an
// empty member answers as a host without the native display provider.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "display/topology/display_state.h"
#include "foundation/json.h"

namespace host {

// The key of a console stream profile.
struct StreamProfileKey {
    std::string sessionId;
    std::string profileOperation;
    std::string deviceInstanceId;
    std::uint32_t windowsSessionId = 0xFFFFFFFFu;
};

struct BridgeDisplayAccess {
    // Whether a native display service exists (the bridge was given one).
    bool hasNativeDisplayService = false;
    std::function<bool()> nativeDisplayModeEnabled;
    // native-display-state.json; throws "native_display_snapshot_invalid".
    std::function<Json()> readNativeDisplayState;
    std::function<bool(const Json& state)> nativeDisplayStateReady;
    std::function<std::string(const Json& state)> nativeDisplayStateSignature;
    // A shared ticket of the catalog runner's gate; empty when it gives none. Absent: no runner.
    std::function<std::shared_ptr<void>()> catalogGateEnter;
    std::function<bool()> reservationHeld;
    std::function<void(const std::string& sessionId)> cancelResizeOperation;
    std::function<void(const std::string& sessionId)> releaseLease;
    // True when the profile could be released at once.
    std::function<bool(const StreamProfileKey& key, std::uint32_t leaseGeneration, bool sessionStartSent,
                       bool ended)>
        releaseUnpreparedStreamProfile;
    // Hands a stream profile nobody could give back to the deferred recovery.
    std::function<void(const StreamProfileKey& key, bool exited)> offerProfileRecovery;
    // The worker's "worker.profile.active": true with `display` set when the console stream
    // profile is active for this session's lease and worker.
    std::function<bool(const Json& message, DisplayState& display)> confirmProfileActive;
    // The worker's display requests during a session: a reply text when the message was theirs.
    std::function<std::optional<std::string>(const Json& message, bool displayV2Active)> displayV2Packet;
    std::function<std::optional<std::string>(const Json& message)> handleNativeTracksResize;
    std::function<std::optional<std::string>(const Json& message)> handleNativeViewportResize;
    // The display with that device instance id is back in its stable state.
    std::function<bool(const std::string& deviceInstanceId)> displayRestored;
};

}  // namespace host
