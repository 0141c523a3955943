// The service's native display state: the virtual display controller, its driver lease and the
// published native-display-state.json. Constructed first in the service main and destroyed last;
// every operation takes the service lock unless its name ends in "Locked".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "display/journals/baseline_journal.h"
#include "display/journals/journal_file_access.h"
#include "display/journals/owner_identity.h"
#include "display/journals/runtime_journal.h"
#include "display/journals/stream_profile/stream_profile_hold.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/stream_profile/stream_viewport_receipts.h"
#include "display/profile/stream_launch.h"
#include "display/virtual/exchange/bridge_display_access.h"
#include "display/topology/topology_verification.h"
#include "display/virtual/driver/control_client.h"
#include "display/virtual/native/native_change.h"
#include "display/virtual/driver/vdisplay_controller.h"
#include "foundation/text/json.h"

namespace host {

// What the service reaches outside itself; tests give fakes.
struct NativeDisplayServiceAccess {
    std::function<std::uint64_t()> tick;  // GetTickCount64
    std::uint32_t processId = 0;
    // native-display.json: null when absent; throws when untrusted or malformed.
    std::function<Json()> readConfig;
    std::function<std::unique_ptr<virtual_display::driver::ControlTransport>(const std::string& deviceInstanceId)>
        openTransport;
    std::function<NativeDisplayOwnerRecord()> loadOwner;
    // Creates the host data directory and its private folder when missing.
    std::function<void()> ensureDirectories;
    NativeRuntimeJournalAccess runtimeFile;
    // Replaces native-display-state.json; flush asks for a write-through replacement.
    std::function<bool(const std::string& text, bool flush)> writeState;
    // The hardware adapter the driver should render on (high part in the upper 32 bits); empty:
    // the request is skipped ("no_usable_hardware_adapter").
    std::function<std::optional<std::uint64_t>()> renderAdapter;
    // private\native-display-baseline.json; without it no guarded change can be prepared.
    std::optional<NativeRuntimeJournalAccess> baselineFile;
    // The clock of the worker change deadlines (steady milliseconds).
    std::function<std::int64_t()> steadyMs;
    // What a stream profile's hold on the display is read from (native_profile_hold.cpp); without
    // the two record files no profile can hold it.
    NativeStreamProfileHoldAccess profileHold;
    // private\native-stream-viewport-commit.json: the receipt a stream profile's resize is
    // finished from; without it no resize of a reserved display is accepted.
    std::optional<NativeRuntimeJournalAccess> viewportReceiptFile;
    // A retired profile's finished records moved into their archive before the display is reserved
    // again; false refuses the reservation. Empty: nothing is archived.
    std::function<bool()> archiveRetiredProfile;
    // The start-up report's virtualDisplayMs milestone, marked after each healthy lease renewal
    // (only the first one sets it); may be empty.
    std::function<void()> markVirtualDisplayMilestone;
};
// This layer's members. The stream side's render adapter pick and the recovery's retirement
// readers sit above it: the service adds them (host/service/service_components.h).
NativeDisplayServiceAccess platformNativeDisplayServiceAccess();
// The private folder's profile, launch and retirement records, this process and the process probe.
NativeStreamProfileHoldAccess platformStreamProfileHoldAccess();

std::uint32_t nativeServiceProcessId();
// In the host data directory; what a replacement stopped before its move left beside it goes
// when the service opens its folders.
inline constexpr char16_t kNativeDisplayStateFileName[] = u"native-display-state.json";
// Replaces the state file through a new sibling and a move; the folder, and the file when it
// exists (a link counts), must be trusted.
bool replaceStateFile(const std::u16string& path, const std::string& text, bool flush);
bool replaceStateFile(const std::u16string& path, const std::string& text, bool flush, const JournalFileSystem& files);

// Incremented whenever a published state text changes.
std::uint64_t displayChangeCount();

class NativeDisplayService {
public:
    NativeDisplayService();
    explicit NativeDisplayService(NativeDisplayServiceAccess access);
    ~NativeDisplayService();
    NativeDisplayService(const NativeDisplayService&) = delete;
    NativeDisplayService& operator=(const NativeDisplayService&) = delete;

    std::mutex& mutex() { return mutex_; }
    // Written by the service at start, under mutex().
    void setDisplayV2Locked(bool enabled) { displayV2_ = enabled; }
    bool displayV2Locked() const { return displayV2_; }

    // Once per pass of the service main loop; never throws.
    void maintenanceTick() noexcept;
    // The stop watchdog's keep-alive while a reservation is held.
    bool reservationHeartbeat() noexcept;
    bool virtualDisplayHeartbeat() { return reservationHeartbeat(); }
    bool reservationHeldLocked() const { return !reservationKey_.empty(); }
    bool reservationHeld();
    // A stream profile holds the display by its records (any reason but "none").
    bool profileHeldLocked() const { return profileHoldReasonLocked() != "none"; }
    // A reservation or a stream profile holds the display: no probe or activation may take it.
    bool displayHeld();
    // A stream profile holds the display or profile work is recorded here (a profile's resize in
    // flight, an expired console's restore reserved): the capabilities' held-profile rule.
    bool profileHeldOrPending();
    // The display of that device is back in its stable state, held by nothing and leased by
    // this service, as a session's stop reports it restored. Never throws.
    bool runtimeStableFor(const std::string& deviceInstanceId);
    // Gives the lease back and records the runtime's phase; harmless when nothing started.
    void stop();

    // A session's display reservation (native_profile_launch.cpp): the key is taken only while
    // the display is idle and stable and its state still has the signature the caller read.
    bool acquireLease(const std::string& leaseKey, const std::string& stateSignature);
    // Ends the reservation that key holds; true when no stream profile holds the display then
    // and the state was published.
    bool releaseLease(const std::string& leaseKey);
    // Records the launch of the reserving stream's profile in native-stream-launch.json: the
    // SHA-256 of the record on disk when it is this launch, nothing when refused. Never throws.
    std::optional<std::string> saveStreamProfileLaunch(const StreamLaunchReceipt& receipt);
    // Frees the reservation of a session that ended without a profile of its own: only when the
    // records prove that nothing was changed for it and nothing else holds the display.
    bool releaseUnpreparedStreamProfile(const StreamProfileKey& key, std::uint32_t generation, bool launchExpected,
                                        bool releaseAllowed);
    // The state text with the controller's started flag.
    std::string stateJson();
    std::string stateJsonLocked(bool leaseActive, bool recoveryRequired);
    bool publishStateLocked(bool leaseActive, bool recoveryRequired);
    std::string failureReason();
    // The diagnostics report's snapshot: the state's members with "phase" (the runtime record's,
    // "empty" without one) and "failureReason" (the last failure, "" when none); once an
    // activation was recorded, "activation" and whether it was recorded at the current
    // generation ("activationCurrent").
    Json diagnosticsSnapshot();
    // The activation probe's outcome; kept only for the current generation (never 0).
    void recordActivationCcd(std::uint32_t generation, const NativeActivationDiagnostic& diagnostic) noexcept;
    // After a good native activation at that generation: the runtime is recorded "stable".
    bool markStable(std::uint32_t generation) noexcept;
    void requestRecovery(std::uint32_t generation, bool urgent) noexcept;
    std::uint32_t generation();

    // The guarded display count change the worker drives (prepare, commit or restored after a
    // rollback); every refusal is an outcome with accepted false.
    NativeChangeOutcome prepareNativeCountChange(const NativeCountRequest& request, const std::string& leaseKey,
                                                 std::int64_t deadline, const std::string& baselineText,
                                                 const std::optional<NativeRecoveryScope>& scope);
    NativeChangeOutcome rollbackNativeCountChange(const NativeCountRequest& request);
    NativeChangeOutcome commitNativeCountChange(const NativeCountRequest& request, const std::string& leaseKey,
                                                bool restored, bool windowsVerified,
                                                const std::optional<NativeRecoveryScope>& scope);
    // The host display operation's end of a count change; succeeded: the worker reported the
    // requested count.
    bool finishCountChange(const NativeCountRequest& request, bool succeeded);
    // Puts the previous outputs back and asks for recovery; never throws.
    void rollbackPendingCountLocked() noexcept;
    // Takes the lock and rolls back the pending count change when it is this request's
    // operation (same operation id and nonce).
    void rollbackPendingCountOf(const NativeCountRequest& request) noexcept;
    void clearPendingCountChange();

    // The guarded size change of one output for a single-monitor stream resize.
    NativeChangeOutcome prepareNativeViewportResize(const StreamResize& request, const std::string& leaseKey,
                                                    std::int64_t deadline, const std::string& baselineText,
                                                    const std::optional<NativeRecoveryScope>& scope);
    // The caller holds the mutex and has matched the prepared resize.
    NativeChangeOutcome rollbackPreparedResizeLocked();
    NativeChangeOutcome commitResizeLocked(const std::string& leaseKey, bool restored, bool windowsVerified,
                                           const std::optional<NativeRecoveryScope>& scope);
    // The guarded size change of the outputs for a multi-track stream resize: output i takes the
    // size the owned layout plans for track i.
    NativeChangeOutcome prepareNativeTracksResize(const NativeTrackResize& request, const std::string& leaseKey,
                                                  std::int64_t deadline, const std::string& baselineText,
                                                  const std::optional<NativeRecoveryScope>& scope);
    // The prepared viewport resize, when one is open (none for a tracks resize).
    std::optional<StreamResize> preparedViewportResizeLocked() const;
    // The prepared tracks resize, when one is open.
    std::optional<NativeTrackResize> preparedTracksResizeLocked() const;
    // A resize of a stream profile's display that needed no change: accepted once the profile's
    // cancel receipt is in native-stream-viewport-commit.json and nothing moved meanwhile.
    // Throws "native_stream_journal_invalid" for a request that has no canonical text.
    NativeChangeOutcome acceptUnchangedResize(const StreamResize& request, const std::string& leaseKey,
                                              std::int64_t deadline, const std::string& baselineText,
                                              const std::optional<NativeRecoveryScope>& scope);
    NativeChangeOutcome acceptUnchangedResize(const NativeTrackResize& request, const std::string& leaseKey,
                                              std::int64_t deadline, const std::string& baselineText,
                                              const std::optional<NativeRecoveryScope>& scope);
    void rollbackPendingResizeLocked() noexcept;
    // A session's resize was abandoned: its prepared change is dropped.
    void cancelResizeOperation(const std::string& sessionId, bool markRecovery) noexcept;
    bool applyOutputsLocked(const std::vector<zorvane::vdisplay::OutputSpec>& outputs, bool& changed);
    NativeChangeOutcome changeReplyLocked(bool accepted, bool driverChangeAttempted);

    // Stream-profile recovery (display/recovery) works on the service through these, under mutex().
    struct ExpiredConsoleAuthority {
        bool pending = false;
        NativeStreamProcessIdentity service;
        NativeStreamProcessIdentity worker;
        std::string digest;
    };
    struct RecoveryView {
        bool controllerActive = false;
        bool changePending = false;
        std::string reservation;
        ExpiredConsoleAuthority authority;
        bool bound = false;
        std::string deviceInstanceId;
        std::uint32_t generation = 0;
        bool recoveryPending = false;
        bool recoveryRequired = false;
        std::optional<NativeDisplayRuntimeRecord> runtime;
    };
    RecoveryView recoveryViewLocked() const;
    const NativeDisplayServiceAccess& accessLocked() const { return access_; }
    // A fresh runtime journal over the runtime file, bound to the device: the record it read.
    std::optional<NativeDisplayRuntimeRecord> rebindRuntimeJournalLocked(const std::string& deviceInstanceId);
    // A retired profile's end state: the device bound at the stopped runtime, recovery flags and
    // the activation cleared, the display reserved for stream, and the state published.
    bool adoptRetiredRuntimeLocked(const std::string& deviceInstanceId, const NativeDisplayRuntimeRecord& runtime,
                                   const std::string& stream);
    void setRecoveryReasonLocked(const std::string& reason) { failureReason_ = reason; }
    void setReservationLocked(const std::string& key) { reservationKey_ = key; }
    void setExpiredConsoleAuthorityLocked(ExpiredConsoleAuthority authority) { expiredConsole_ = std::move(authority); }
    // After a native reset archived the journals: unbound as at construction, with fresh journals
    // over the same files, no driver client and no recovery schedule. The next use binds again.
    void resetToUnboundLocked();

    // Display v2's direct changes (native_display_direct.cpp): the state text once the service
    // ends stable, nothing for a refusal or a failed change.
    struct DirectOutputSize {
        std::string id;  // "0" or "1": the output's place among the current outputs
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    std::optional<std::string> setOutputCount(std::uint32_t count);
    std::optional<std::string> resizeOutputs(std::span<const DirectOutputSize> requests);
    std::optional<std::string> resizeOutput(const std::string& id, std::uint32_t width, std::uint32_t height);

private:
    struct PendingCountChange {
        NativeCountRequest request;
        std::vector<zorvane::vdisplay::OutputSpec> previousOutputs;
        std::int64_t deadline = 0;
        std::uint32_t generation = 0;
        bool rolledBack = false;
        bool applied = false;
        bool committed = false;
    };
    struct PreparedResize {
        StreamResize resize;  // a tracks resize keeps its session, request and resize ids here
        std::optional<NativeTrackResize> tracks;
        std::vector<zorvane::vdisplay::OutputSpec> previousOutputs;
        std::int64_t deadline = 0;
        std::uint32_t generation = 0;
        bool rolledBack = false;
        bool applied = false;
        // The stream profile that holds the reserved display and recorded this resize in flight.
        std::optional<NativeStreamProfileRecord> profile;
    };
    // The lease key names the current state and the baseline describes it, for the same logon
    // within windowMs; then the baseline is stored. False: refused.
    // replacedMonitor: none for a tracks resize, whose layout check runs before the baseline is
    // stored and may refuse it.
    bool acceptBaselineLocked(const std::string& leaseKey, const std::string& baselineText,
                              const std::optional<NativeRecoveryScope>& scope, std::uint64_t windowMs,
                              const std::optional<std::string>& replacedMonitor,
                              const std::function<bool(const NativeBaselineRecord&)>& layoutFits = {});
    // The end of every prepare once its record is open (the pending count change, or else the
    // prepared resize): "changing" recorded, the driver asked for the outputs, the state
    // published; the record is dropped when the first or the last of these fails.
    NativeChangeOutcome applyOpenChangeLocked(const std::vector<zorvane::vdisplay::OutputSpec>& next, bool& changed,
                                              bool count);
    struct RuntimeOutput {
        std::string id;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    // Why the display is held apart from a reservation: "none", or the records' reason
    // (native_profile_hold.cpp).
    std::string profileHoldReasonLocked() const;
    bool bindConfiguredDeviceLocked(const Json& config);
    // Loads the baseline the runtime record names; true when it is that text, not newer than
    // the record and describes the recorded outputs. Throws "native_baseline_missing".
    bool baselineBindingMatchesLocked();
    bool recordRuntimePhaseLocked(const std::string& phase);
    bool recordRuntimePhaseLocked(const std::string& phase, const std::vector<RuntimeOutput>& outputs,
                                  std::uint32_t generation);
    std::vector<RuntimeOutput> runtimeOutputsLocked() const;
    // Stream profile resizes (native_profile_resize.cpp). The profile on disk that holds the
    // reserved display for this session at the current lease with this request in flight.
    std::optional<NativeStreamProfileRecord> profileHoldingResizeLocked(const std::string& sessionId,
                                                                        const std::string& requestSha256);
    std::optional<NativeStreamProfileRecord> profileForViewportResizeLocked(const StreamResize& request);
    std::optional<NativeStreamProfileRecord> profileForTrackResizeLocked(const NativeTrackResize& request);
    NativeChangeOutcome acceptUnchangedLocked(const NativeResizeRequest& request,
                                              const std::optional<NativeStreamProfileRecord>& profile,
                                              const std::string& leaseKey, std::int64_t deadline,
                                              const std::string& baselineText,
                                              const std::optional<NativeRecoveryScope>& scope);
    // The commit receipt of the pending profile resize, written before the runtime record moves
    // to the new outputs; false refuses the commit.
    bool journalResizeCommitLocked(const std::vector<RuntimeOutput>& outputs,
                                   const std::optional<NativeRecoveryScope>& scope);
    // servicePid, generation and the targets the state would publish now.
    NativeDisplayLease currentLeaseLocked();
    // The controller's outputs for a receipt: their shared driver lease id and {display,
    // connector} in the order of the owned outputs, each matching its lease target.
    std::optional<std::pair<std::uint64_t, std::vector<NativeStreamLaunchOutput>>> receiptOutputsLocked(
        const NativeDisplayLease& lease);
    bool configurationPendingLocked() const { return pendingResize_ || (pendingCount_ && !pendingCount_->committed); }
    bool directChangeAllowedLocked() const;
    std::optional<std::string> settleDirectOutputsLocked(const std::vector<zorvane::vdisplay::OutputSpec>& next);
    // The worker's lease key names the state this service would publish now.
    bool leaseKeyCurrentLocked(const std::string& leaseKey);
    std::int64_t steadyNow() const;
    void startControllerLocked(const Json& config);
    // The tick's recovery steps after a good lease renewal: a display v2 runtime that needs
    // recovery, or one whose record still says "stable", takes the outputs in force as its own;
    // an urgent recovery request of a healthy lease starts the next generation, paced by the
    // retry schedule.
    void adoptCurrentOutputsLocked();
    // Display manager v1: a recovery mark the journal refused after the mark it stood in for was
    // refused too (a full disk) left the record "starting" or "changing" while recovery is
    // required; the tick writes the mark it owes, so the recovery goes on once the disk has room.
    void recordOwedRecoveryLocked();
    // Display manager v1: a runtime left in recovery, whose record names the runtime outputs (by
    // the baseline of the dropped change it recorded, or by itself when no change was open), gets
    // those outputs back on a healthy lease and resumes, paced by the retry schedule, as a
    // restart from the same record would.
    void restoreRecordedOutputsLocked();
    bool recordedOutputsLocked() const;
    // A dropped change's recovery is first tried one retry delay later, as a recovery request's.
    void scheduleRecoveryLocked();
    void resumeAfterRecoveryLocked(const Json& config);
    void dropDriverLocked();
    void failLocked(const std::string& reason);
    bool controllerStartedLocked();
    bool runtimeStableLocked() const;

    NativeDisplayServiceAccess access_;
    std::mutex mutex_;
    std::string reservationKey_;
    bool displayV2_ = false;
    NativeRuntimeJournal runtimeJournal_;
    std::optional<NativeDisplayRuntimeRecord> runtimeRecord_;
    std::string baselineSha256_;
    bool bound_ = false;
    std::vector<RuntimeOutput> outputs_;
    std::array<std::uint64_t, 2> monitorIds_{};
    std::uint32_t generation_ = 0;
    bool recoveryPending_ = false;
    bool recoveryUrgent_ = false;
    bool recoveryRequired_ = false;
    std::string deviceInstanceId_;
    std::string failureReason_;
    std::uint64_t nextRetryTick_ = 0;
    std::uint32_t retryDelayMs_ = 1000;
    std::vector<zorvane::vdisplay::OutputSpec> targets_;
    std::unique_ptr<virtual_display::driver::ControlTransport> transport_;
    std::unique_ptr<virtual_display::driver::ControlClient> client_;
    bool renderPreferenceRecorded_ = false;
    virtual_display::driver::RenderPreference renderPreference_;
    std::unique_ptr<zorvane::vdisplay::Controller> controller_;
    std::string lastPublishedText_;
    std::uint64_t lastPublishTick_ = 0;
    bool published_ = false;
    std::optional<NativeBaselineJournal> baselineJournal_;
    std::optional<NativeBaselineRecord> baseline_;
    std::optional<PendingCountChange> pendingCount_;
    std::optional<PreparedResize> pendingResize_;
    std::optional<Json> activation_;
    std::uint32_t activationGeneration_ = 0;
    ExpiredConsoleAuthority expiredConsole_;
};

// Strips the "tick" member: from the comma before its key to the next comma (or the end).
std::string stripStateTick(const std::string& text);

// True when native-display.json exists and its "enabled" member is not false.
bool nativeDisplayModeEnabled();
// The process id of "dwm.exe" in the active console session; 0 when there is none.
std::uint32_t consoleDwmProcessId();

}  // namespace host
