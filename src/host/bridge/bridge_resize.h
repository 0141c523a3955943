// The stream side's readers of a single-monitor session's resize requests, as the service's
// bridge takes them: the request record, its decoder limits and the session's encoder limits.
#pragma once

#include "stream/session/stream_bridge_access.h"

namespace host {

void addResizeStreamAccess(StreamBridgeAccess& stream);

}  // namespace host
