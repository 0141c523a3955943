// native-display.json (the native provider's configuration, read only) and
// native-display-state.json (what the service publishes): their readers, the display manager
// choice, the state signature and the target parser. Failures of the state readers are
// "native_display_snapshot_invalid".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display/journals/display_lease.h"
#include "display/topology/ccd/ccd_records.h"
#include "foundation/text/json.h"

namespace host {

inline constexpr const char* kNativeDisplayProvider = "libvirtualdisplay-1.6.4";

// Null with exists false when the file is absent; throws "native_display_configuration_untrusted"
// for an untrusted or oversized file and the parser's errors. Cached while the file is unchanged.
Json readNativeDisplayConfig(bool* exists = nullptr);
bool nativeDisplayProviderSelected();
bool nativeDisplaySnapshotMatchesConfig(const Json& config, const Json& snapshot);
// settings first, then the configuration: "displayManager" "v1" decides false, "v2" true.
bool displayManagerChoice(const Json& settings, const Json& config);

// servicePid matches and tick is at most 5000 ms old and not in the future.
bool snapshotFreshForService(const Json& state, std::uint64_t now, std::uint32_t servicePid);
// Sorted by id; throws "native_display_snapshot_invalid".
std::vector<NativeDisplayTarget> parseNativeDisplayTargets(const Json& state);
// The lease the state shows for the service process: that process, a generation, an active lease
// neither pending nor in recovery, verified activation (unless waived) and a virtual display
// device; else "native_stream_profile_lease_changed". The targets' own errors pass.
NativeDisplayLease leaseFromNativeDisplayState(const Json& state, std::uint32_t servicePid, bool waiveActivation = false);
// deviceInstanceId:servicePid:generation/id:adapterHigh:adapterLow:target:width:height...
std::string nativeDisplayStateSignature(const Json& state);
// "activationVerified" true, neither "configurationPending" nor "recoveryRequired" true, and a
// valid signature. Never throws.
bool nativeDisplayStateReady(const Json& state);
// The state file, trusted and at most 4096 bytes, fresh for servicePid and matching the
// configuration; throws "native_display_snapshot_invalid".
Json readNativeDisplayStateFor(std::uint32_t servicePid, std::uint64_t now);

}  // namespace host
