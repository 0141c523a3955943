#include "host/service/native_bridge_access.h"

#include <mutex>
#include <optional>
#include <stdexcept>

#include "display/journals/baseline_journal.h"
#include "display/journals/runtime_journal.h"
#include "display/journals/stream_profile/stream_receipt_checks.h"
#include "display/profile/logon_scope.h"
#include "display/topology/console_profile/console_profile_request.h"
#include "display/topology/owned_layout.h"
#include "display/topology/topology_verification.h"
#include "display/v2/v2_requests.h"
#include "display/virtual/maintenance/display_state_parse.h"
#include "display/virtual/native/native_display_state.h"
#include "display/virtual/stream_profile/profile_active_check.h"
#include "foundation/files/data_dir.h"
#include "foundation/time/clocks.h"
#include "host/service/service_recovery.h"
#include "stream/session/initial_layout.h"
#include "stream/session/initial_viewport.h"

namespace host {

void bindNativeDisplayNeighbours(BridgeNeighbours& neighbours, NativeDisplayService& service) {
  NativeDisplayService* native = &service;
  BridgeDisplayAccess& display = neighbours.display;
  display.hasNativeDisplayService = true;
  display.nativeDisplayModeEnabled = [] { return host::nativeDisplayModeEnabled(); };
  display.readNativeDisplayConfig = [] { return readNativeDisplayConfig(); };
  display.readNativeDisplayState = [] {
    return readNativeDisplayStateFor(nativeServiceProcessId());
  };
  display.nativeDisplayStateReady = [](const Json& state) { return nativeDisplayStateReady(state); };
  display.nativeDisplayStateSignature = [](const Json& state) { return nativeDisplayStateSignature(state); };
  display.parseNativeDisplayTargets = [](const Json& state) { return parseNativeDisplayTargets(state); };
  display.leaseFromNativeDisplayState = [](const Json& state, std::uint32_t processId) {
    return leaseFromNativeDisplayState(state, processId);
  };
  display.reservationHeld = [native] { return native->reservationHeld(); };
  // A status refresh starts no probe or native activation while either holds the display.
  display.displayHeld = [native] { return native->displayHeld(); };
  display.profileHeldOrPending = [native] { return native->profileHeldOrPending(); };
  display.acquireLease = [native](const std::string& key, const std::string& signature) {
    return native->acquireLease(key, signature);
  };
  display.releaseLease = [native](const std::string& key) { return native->releaseLease(key); };
  display.renewReservation = [native] { return native->reservationHeartbeat(); };
  display.readStreamProfile = [profile = platformStreamProfileHoldAccess().profile] {
    return profile ? profile->read() : std::optional<std::string>();
  };
  display.resizeReceiptConfirmsProfile = [](const NativeStreamProfileRecord& profile, const NativeDisplayLease& lease) {
    const auto folder = hostDataDirectory() / "private";
    const JournalTrust trusted = trustedSystemPathPredicate();
    return resizeReceiptConfirmsProfile(
        nativeStreamViewportReceiptFileAccess((folder / "native-stream-viewport-commit.json").u16string(), trusted),
        nativeRuntimeFileAccess((folder / "native-display-runtime.json").u16string(), trusted),
        nativeBaselineFileAccess((folder / "native-display-baseline.json").u16string(), trusted), profile, lease,
        [](const NativeTopologyBaseline& baseline, std::span<const NativeTrack> tracks) {
          return validateOwnedLayout(baseline, tracks).layout;
        });
  };
  display.saveStreamProfileLaunch = [native](const StreamLaunchReceipt& receipt) {
    return native->saveStreamProfileLaunch(receipt);
  };
  display.releaseUnpreparedStreamProfile = [native](const StreamProfileKey& key, std::uint32_t generation,
                                                    bool sessionStartSent, bool ended) {
    return native->releaseUnpreparedStreamProfile(key, generation, sessionStartSent, ended);
  };
  // The worker's word that the console stream profile is active, checked against the records.
  display.confirmProfileActive = [](const Json& message, const StreamProfileKey& key, std::uintptr_t worker,
                                    DisplayState& state) {
    const DisplayState reported = parseDisplayState(jsonMember(&message, "display"));
    if (!streamProfileActiveConfirmed(reported, key, worker, platformStreamProfileActiveAccess())) return false;
    state = reported;
    return true;
  };
  display.trackRestoreSettled = [](const StreamProfileKey& key, const NativeTrackResize& pending) {
    return streamProfileTrackRestoreSettled(key, pending, platformStreamProfileActiveAccess());
  };
  neighbours.stream.parseConsoleProfileRequest = [](const Json& start) { parseConsoleProfileRequest(start, true); };
  // A session may start at the client's viewport; the worker's command for it is judged here.
  neighbours.stream.parseInitialViewport = [](const Json& start, bool consoleProfile) {
    const std::optional<StreamResize> viewport = parseInitialViewport(start, consoleProfile);
    if (!viewport) throw std::runtime_error("initial_viewport_invalid");
    return *viewport;
  };
  neighbours.stream.checkInitialViewportReply = [](const Json& start, const Json& command, const DisplayState& display,
                                                   const StreamResize& request) {
    return checkInitialViewportReply(start, command, display, request);
  };
  neighbours.stream.parseWorkerInitialResult = [](const Json& message, std::uint32_t windowsSession,
                                                  const std::string& signature, const Json& current,
                                                  const Json& start) {
    return parseWorkerInitialResult(message, windowsSession, signature, current, start);
  };
  // A console profile's tracks session may start on its tracks once the machine allows the trial.
  display.streamProfileTrialEnabled = [](bool) {
    return nativeStreamProfileTrialEnabled(readNativeDisplayConfig(), host::nativeDisplayModeEnabled());
  };
  neighbours.stream.parseInitialProfileTracks = [](const Json& start) {
    const std::optional<NativeTrackResize> tracks = parseInitialProfileTracks(start);
    if (!tracks) throw std::runtime_error("initial_profile_tracks_invalid");
    return *tracks;
  };
  neighbours.stream.profileTracksMatchState = [](const Json& start, const Json& command, const DisplayState& state,
                                                 const NativeTrackResize& tracks) {
    return profileTracksMatchState(start, command, state, tracks);
  };
  // A console profile session's stop reports the profile restored once the display is stable again.
  display.displayRestored = [native](const std::string& deviceInstanceId) {
    return native->runtimeStableFor(deviceInstanceId);
  };
  display.stateJson = [native] { return native->stateJson(); };
  display.nativeDiagnostics = [native] { return native->diagnosticsSnapshot(); };
  display.nativeRecoveryFragment = serviceRecoveryFragment;
  display.nativeActivationJson = [](const Json& activation) {
    return nativeTopologyFailureJson(parseNativeActivationDiagnostic(activation));
  };
  display.probeDisplayStatus = [native](std::uint32_t session, const std::atomic<bool>& stop,
                                        const DisplayWorkerLauncher& launch, NativeActivationRecord& record) {
    return runActivationProbe(session, stop, record, serviceActivationProbeAccess(*native, launch));
  };
  display.configureDisplays = [native](const PendingDisplayOperation& operation, const DisplayWorkerLauncher& launch) {
    return runHostDisplayExchange(operation, serviceDisplayExchangeAccess(*native, operation, launch));
  };
  display.parseDisplayState = [](const Json& state) { return parseDisplayState(state); };
  // A single-monitor resize's change requests, checked against the owner's scope of the moment.
  display.answerNativeViewportResize = [native](const Json& message, const NativeResizeAuthorization& authorization) {
    return answerWorkerNativeViewportResize(message, authorization, native);
  };
  // A tracks session's layout change requests, likewise.
  display.answerNativeTracksResize = [native](const Json& message,
                                              const NativeTracksResizeAuthorization& authorization) {
    return answerWorkerNativeTracksResize(message, authorization, native);
  };
  display.sessionRecoveryScope = [](std::uint32_t session) { return recoveryScopeForSession(session); };
  display.cancelResizeOperation = [native](const std::string& sessionId) {
    native->cancelResizeOperation(sessionId, false);
  };
  display.cancelResizeForRecovery = [native](const std::string& sessionId) {
    native->cancelResizeOperation(sessionId, true);
  };
  display.parseTracksStarted = [](const Json& message, const std::string& sessionId) {
    return parseTracksStarted(message, sessionId, [](const Json& state) { return parseDisplayState(state); });
  };
  // A tracks start's display, judged against the requested tracks and the lease the state shows.
  neighbours.stream.satisfiesTracks = [](const DisplayState& state, const NativeTrackResize& tracks, bool strict) {
    return satisfiesTracks(state, tracks, strict);
  };
  neighbours.stream.nativeStateConfirmsLease = [](const Json& nativeState, const DisplayState& state,
                                                  const NativeTrackResize& tracks, std::uint32_t processId,
                                                  const std::string& deviceInstanceId) {
    return nativeStateConfirmsLease(nativeState, state, tracks, processId, deviceInstanceId);
  };
  // Display manager "v2": sessions start on owned monitors, and the worker's display v2
  // requests resize them through the native display service.
  neighbours.console.hasQemuConsole = [native] {
    std::lock_guard<std::mutex> lock(native->mutex());
    return native->displayV2Locked();
  };
  display.displayV2Packet = [native](const Json& message, bool allowed) -> std::optional<std::string> {
    bool v2 = false;
    {
      std::lock_guard<std::mutex> lock(native->mutex());
      v2 = native->displayV2Locked();
    }
    const DisplayV2Dispatch dispatch = handleDisplayV2Request(
        message, allowed && v2,
        [native](const std::string& id, std::uint32_t width, std::uint32_t height) {
          return native->resizeOutput(id, width, height);
        },
        nullptr,
        [native](std::span<const DisplayV2Output> outputs) {
          std::vector<NativeDisplayService::DirectOutputSize> sizes;
          for (const DisplayV2Output& o : outputs) sizes.push_back({o.id, o.width, o.height});
          return native->resizeOutputs(sizes);
        });
    if (!dispatch.handled) return std::nullopt;
    return dispatch.reply;
  };
}

}  // namespace host
