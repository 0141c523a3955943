// A session start's request for the console stream profile ("consoleProfile"): which machine's
// console it expects and its display model.
#pragma once

#include <string>

#include "display/topology/console_profile/console_identity.h"

namespace host {

struct Json;

// machineUuid and model as the request gives them, not normalised. Throws
// "native_stream_profile_request_invalid" or "native_stream_profile_tracks_unavailable".
NativeConsoleModelProof parseConsoleProfileRequest(const Json& sessionStart, bool allowTracks);

}  // namespace host
