// native-display.json (the native provider's configuration, read only) and
// native-display-state.json (what the service publishes): their readers, the display manager
// choice, the state signature and the target parser. Failures of the state readers are
// "native_display_snapshot_invalid".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "display/journals/display_lease.h"
#include "display/journals/journal_file_access.h"
#include "display/topology/ccd/ccd_records.h"
#include "foundation/text/json.h"
#include "servicecontrol/service_control.h"

namespace host {

inline constexpr const char* kNativeDisplayProvider = "libvirtualdisplay-1.6.4";

// Null with exists false when the file is absent; throws "native_display_configuration_untrusted"
// for an untrusted or oversized file and the parser's errors. Cached while the file is unchanged.
Json readNativeDisplayConfig(bool* exists = nullptr);
// The same judged by `trusted` instead of the host's own owner and access check, never cached.
Json readNativeDisplayConfig(const JournalTrust& trusted, bool* exists = nullptr);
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
// configuration; throws "native_display_snapshot_invalid", or a filesystem_error "file_size" when
// the trusted file's size cannot be read (so for every state reader below). Fresh is judged at the
// tick read after the file, so a snapshot the service publishes meanwhile is never one from the
// future.
Json readNativeDisplayStateFor(std::uint32_t servicePid);
// The same with both files judged by `trusted` (the host's own check is trustedSystemPathPredicate()).
Json readNativeDisplayStateFor(std::uint32_t servicePid, const JournalTrust& trusted);

// The "ZorvaneHost" service's status; throws WindowsOperationError "Windows service access" when
// the manager or the service cannot be opened and "native_display_snapshot_invalid" when the
// query fails.
ServiceStatusProcess queryHostServiceStatus(const ServiceControlAccess& access);
ServiceStatusProcess queryHostServiceStatus();
// The same, kept for 60 s once it shows the service RUNNING in this very process, until the
// service starts again in this process (noteHostServiceStarted).
ServiceStatusProcess serviceStatusCached();
void noteHostServiceStarted();
// The worker's read: the state file of the RUNNING service, fresh for its process and matching
// the configuration. Throws "native_display_snapshot_invalid".
Json readNativeDisplayState();
Json readNativeDisplayState(const JournalTrust& trusted);
// The service's recovery read: the state its running (or stopping) process published for that
// device and generation, with the lease active and neither a change pending nor recovery asked.
Json readServiceNativeDisplayState(std::uint32_t expectedPid, const std::string& expectedDeviceId,
                                   std::uint32_t expectedGeneration);

// For tests: runs as each state reader above begins to read the file, so that a test can publish
// a snapshot at exactly that point. Empty by default; not for use while readers run.
void setNativeDisplayStateReadHook(std::function<void()> hook);

}  // namespace host
