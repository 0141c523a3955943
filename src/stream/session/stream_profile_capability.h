// Whether the console stream profile (and its tracks form) can be offered to a client now, and
// the capability members that announce it.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"

namespace host {

// configuration: native-display.json; profileSessionRunning: a stream-profile session runs.
bool streamProfileCapable(const DisplayState& state, const Json& configuration, bool nativeModeEnabled,
                          bool dynamicResolution, bool profileSessionRunning);

// sessionRunning: a profile or display v2 session runs; nativeState: native-display-state.json.
bool streamProfileTracksEligible(const DisplayState& state, const Json& configuration, bool nativeModeEnabled,
                                 bool dynamicResolution, bool sessionRunning, const Json& nativeState,
                                 std::uint32_t ownProcessId);

// The stream profile members when capable, else empty.
std::string consoleProfileCapabilityFields(bool capable);
// The stream profile tracks members when eligible (with the profile protocol itself only when
// not capable), else empty.
std::string profileTracksCapabilityFields(bool eligible, bool capable);

}  // namespace host
