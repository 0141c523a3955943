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
#include <vector>

#include "display/journals/display_lease.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/profile/stream_launch.h"
#include "display/topology/resize_requests.h"
#include "display/v2/v2_requests.h"
#include "display/virtual/exchange/activation_probe.h"
#include "display/virtual/exchange/display_operation.h"
#include "display/virtual/native/native_change.h"
#include "display/virtual/exchange/host_display_exchange.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"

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
    // The same after a worker reported a display that needs recovery: with nothing pending, the
    // native display is marked for recovery.
    std::function<void(const std::string& sessionId)> cancelResizeForRecovery;
    // True when no stream profile holds the display afterwards and the state was published.
    std::function<bool(const std::string& sessionId)> releaseLease;
    // Renews the reserved lease (the stop watchdog's keep-alive).
    std::function<bool()> renewReservation;
    // native-stream-profile.json; nothing when absent; throws when untrusted.
    std::function<std::optional<std::string>()> readStreamProfile;
    // native-stream-viewport-commit.json, read with native-display-runtime.json beside it, shows
    // that the profile's resize moved its lease to `lease`; throws when a file is untrusted.
    std::function<bool(const NativeStreamProfileRecord& profile, const NativeDisplayLease& lease)>
        resizeReceiptConfirmsProfile;
    // True when the profile could be released at once.
    std::function<bool(const StreamProfileKey& key, std::uint32_t leaseGeneration, bool sessionStartSent,
                       bool ended)>
        releaseUnpreparedStreamProfile;
    // Hands a stream profile nobody could give back to the deferred recovery.
    std::function<void(const StreamProfileKey& key, bool exited)> offerProfileRecovery;
    // The worker's "worker.profile.active": true with `display` set when the console stream
    // profile of `key` is active for this session's lease and its worker process.
    std::function<bool(const Json& message, const StreamProfileKey& key, std::uintptr_t worker, DisplayState& display)>
        confirmProfileActive;
    // After a tracks change the worker rolled back: the stream profile of `key` is active again on
    // the lease the native state publishes, settled by a receipt of exactly `pending` that left
    // the displays as they were, with the runtime record stable.
    std::function<bool(const StreamProfileKey& key, const NativeTrackResize& pending)> trackRestoreSettled;
    // The worker's display requests during a session: a reply text when the message was theirs.
    std::function<std::optional<std::string>(const Json& message, bool displayV2Active)> displayV2Packet;
    std::function<std::optional<std::string>(const Json& message)> handleNativeTracksResize;
    std::function<std::optional<std::string>(const Json& message)> handleNativeViewportResize;
    // The worker's "worker.native.resize.*" requests of a single-monitor resize, answered by the
    // native display service within what the session allows now.
    std::function<NativeChangeDispatch(const Json& message, const NativeResizeAuthorization& authorization)>
        answerNativeViewportResize;
    // The worker's "worker.native.tracks.*" requests of a tracks session's layout change, likewise.
    std::function<NativeChangeDispatch(const Json& message, const NativeTracksResizeAuthorization& authorization)>
        answerNativeTracksResize;
    // The recovery scope of the user of a Windows session; throws when it cannot be read.
    std::function<NativeRecoveryScope(std::uint32_t windowsSessionId)> sessionRecoveryScope;
    // The display with that device instance id is back in its stable state.
    std::function<bool(const std::string& deviceInstanceId)> displayRestored;
    // A user arrived at the console: the profile recovery retry count and the display v2
    // restore back-off start over.
    std::function<void()> resetRecoveryBackoffs;

    // The session launch's use of the native display service. Empty members refuse.
    // Stores the lease key; false while a retirement marker is pending or a stream profile
    // holds the display.
    std::function<bool(const std::string& leaseKey, const std::string& stateSignature)> acquireLease;
    // Writes native-stream-launch.json; the SHA-256 of the saved record, nothing on failure.
    std::function<std::optional<std::string>(const StreamLaunchReceipt& receipt)> saveStreamProfileLaunch;
    // The service's native display state text (the form of native-display-state.json).
    std::function<std::string()> stateJson;
    // native-display.json allows the stream profile trial (for a tracks session or not).
    std::function<bool(bool tracks)> streamProfileTrialEnabled;
    // Throws "native_stream_profile_lease_changed" when the state shows no settled lease of that process.
    std::function<NativeDisplayLease(const Json& state, std::uint32_t processId)> leaseFromNativeDisplayState;
    // Throws "native_display_snapshot_invalid".
    std::function<std::vector<NativeDisplayTarget>(const Json& state)> parseNativeDisplayTargets;
    // The worker's "display" member as a display state.
    std::function<DisplayState(const Json& display)> parseDisplayState;
    std::function<TracksStarted(const Json& message, const std::string& sessionId)> parseTracksStarted;

    // For the diagnostics report; each may throw, which leaves its section out.
    // The native display service's diagnostics snapshot (an object with "schema").
    std::function<Json()> nativeDiagnostics;
    // The snapshot's "activation" record as {"reason",...} text; throws when it does not parse.
    std::function<std::string(const Json& activation)> nativeActivationJson;
    // ,"recovery":{...} of the native recovery inventory, given the console session when there
    // is one (else 0xFFFFFFFF); empty when there is nothing to say.
    std::function<std::string(std::uint32_t consoleSessionId)> nativeRecoveryFragment;
    // ,"devices":{...} of the bridge's device inventory; empty when there is none.
    std::function<std::string()> devicesFragment;
    // For the capabilities report. A stream profile holds the virtual display or profile work is
    // recorded (under the native display service's lock).
    std::function<bool()> profileHeldOrPending;
    // native-display.json (null when absent); throws when untrusted.
    std::function<Json()> readNativeDisplayConfig;
    // The catalog runner's operationRunning and statusText; both empty without a runner.
    std::function<bool()> catalogOperationRunning;
    std::function<std::string()> catalogStatusText;

    // The display status probe, run on the bridge's refresh thread with a worker started by
    // `launch` and the bridge's activation record; it ends early once `stop` is set. Throws on
    // failure.
    std::function<DisplayProbe(std::uint32_t sessionId, const std::atomic<bool>& stop, const DisplayWorkerLauncher& launch,
                               NativeActivationRecord& record)>
        probeDisplayStatus;
    // Once a probe's state is stored: lets the mode catalog start an operation for the session
    // when the display is ready for it. Absent: no catalog.
    std::function<void(std::uint32_t sessionId, bool ready)> catalogConsider;
    // A reservation or a stream profile holds the virtual display.
    std::function<bool()> displayHeld;
    // An exclusive ticket of the catalog runner's gate; empty when it gives none. Absent: no
    // runner.
    std::function<std::shared_ptr<void>()> catalogGateEnterExclusive;
    // Takes the catalog runner's changed flag: true when it was raised. A host display operation
    // takes it once it holds the exclusive ticket, a stream session once it holds the shared
    // one: their own invalidation covers a change raised before, and the flag taken later by the
    // main loop would otherwise void the display they confirm. Absent: no runner.
    std::function<bool()> catalogTakeChanged;
    // The display side of a host display operation: drives a worker started with `launch` in
    // the operation's session and confirms the result with the native display service. Runs on
    // the operation's thread; watches operation.cancelRequested; throws on failure.
    std::function<HostDisplayOutcome(const PendingDisplayOperation& operation, const DisplayWorkerLauncher& launch)>
        configureDisplays;
};

}  // namespace host
