// The layout a stream profile remembers ("profile" in native-stream-profile.json): the topology
// seen when the displays were taken, the owned targets and the console path switched off. Only
// topology, targets and console are written; the shifted layout is rebuilt from them on reading,
// so a stored payload is always one the layout functions give.
#pragma once

#include <span>
#include <string>

#include "display/topology/console_profile/stream_profile_layout.h"

namespace host {

struct Json;

// `originTopology` of the payload is the layout's `layout`.
using NativeStreamProfilePayload = StreamProfileLayout;
using NativeStreamSuppressedConsole = DisplayV2Console;

inline constexpr std::size_t kStreamProfilePayloadCap = 60000;

// Throws "native_stream_profile_payload_invalid" or validateProfileCheckpoint's reasons.
std::string streamProfilePayloadJson(const NativeStreamProfilePayload& payload);
// Throws "native_stream_profile_payload_invalid", "native_baseline_invalid" for a path value, or
// the layout functions' reasons.
NativeStreamProfilePayload parseStreamProfilePayload(const Json& value);
// The written path arrays back as CCD data, modes interned in order of first use. A value that is
// no canonical decimal within its bounds throws "native_baseline_invalid"; every other fault
// "native_stream_profile_payload_invalid".
NativeCcdData ccdFromPathFingerprints(const Json& value);

// The payload's display at the origin is at the origin of the current snapshot (an owned one
// found by its id among the current targets). Throws "native_topology_mode_invalid".
bool samePrimaryDisplay(const NativeStreamProfilePayload& payload, const NativeCcdData& current,
                        std::span<const NativeDisplayTarget> currentTargets);
// Some path driving no owned target has its source, in the payload's topology, at the origin.
bool foreignDisplayIsPrimary(std::span<const DisplayConfigPath> paths, const NativeStreamProfilePayload& payload);

}  // namespace host
