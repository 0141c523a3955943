// The stream side's readers that a tracks session needs on the bridge.
#pragma once

#include "stream/session/stream_bridge_access.h"

namespace host {

// Fills the track packet kind (video and audio; cursor packets are judged by the session) and
// the session start's source tracks.
void addTrackStreamAccess(StreamBridgeAccess& stream);

}  // namespace host
