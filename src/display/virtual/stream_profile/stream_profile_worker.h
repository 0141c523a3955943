// The worker's owner of one console stream profile: it checks a session's request against the
// service's launch record, finds the console, records the profile and switches the desktop to
// the owned monitors with the console off, and at the end gives the desktop back. Every step on
// the profile first proves that the machine is still the one the record describes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "display/journals/stream_profile/stream_profile_evidence.h"
#include "display/journals/stream_profile/stream_profile_journal.h"
#include "display/journals/stream_profile/stream_viewport_receipts.h"
#include "display/profile/native_stream_profile_worker.h"
#include "display/topology/console_profile/stream_profile_transaction.h"
#include "foundation/text/json.h"

namespace host {

struct NativeStreamProfileWorkerAccess {
    // The worker's session is the usable console session; unless force, also not shutting down.
    std::function<bool(bool force)> sessionReady;
    // The native display state: with viaService through the running service, else the file.
    std::function<Json(bool viaService)> readDisplayState;
    NativeTopologyAccess topology;
    std::function<NativeRecoveryScope(const NativeTopologyBaseline&)> scopeFromBaseline;
    std::function<NativeRecoveryScope()> currentProcessScope;
    std::function<std::string()> readMachineUuid;
    NativeConsoleAdapterResolver adapterIdentity;
    std::function<void()> stopStream;
    // The launch record authorises this worker (recovering: the earlier worker is gone).
    std::function<bool(const NativeStreamProfileRecord& record, bool recovering)> launchCheck;
    // A resize that changed nothing, reported to the service within the resize's deadline: its
    // cancel receipt with the runtime record text, nothing when refused. Never throws.
    std::function<std::optional<NativeStreamViewportCancelEvidence>(
        const NativeStreamProfileRecord& record, const NativeResizeRequest& request,
        const NativeStreamProfileEvidence& evidence)>
        buildViewportCancel;
    // The service's commit receipt with the runtime record text, both read from their trusted
    // files; nothing when either is missing or unreadable. Never throws.
    std::function<std::optional<std::pair<NativeStreamViewportCommit, std::string>>()> readViewportCommit;
    // The service's track commit with the runtime and baseline texts read beside it; nothing when
    // any of the three is missing or unreadable. Never throws.
    std::function<std::optional<NativeStreamTrackCommitEvidence>()> readTrackCommit;
};

class ConsoleStreamProfileWorker final : public NativeStreamProfileWorker {
public:
    ConsoleStreamProfileWorker(std::uint32_t servicePid, std::uint32_t sessionId, NativeRuntimeJournalAccess journal,
                               NativeStreamProfileWorkerAccess access);

    // Takes the console for the session start request ("profileOperation" operation). True when
    // the profile is active; false with reason() (and win32Error()) set. Runs once; never throws.
    bool begin(const Json& request, const std::string& operation, bool trackProfileAllowed) override;
    // Ends the stream and gives the desktop back; on failure the profile is left for recovery.
    bool finish() override;
    bool recover(const Json& request) override;

    // A resize of the profile's display: recorded in flight before the change, settled after it
    // from the service's receipt; every failure after the record puts the profile into recovery.
    bool beginViewport(const StreamResize& request);
    bool completeViewport(const StreamResize& request, bool changeMayHaveApplied) override;
    bool cancelUnchangedViewport(const NativeResizeRequest& request, const NativeStreamProfileEvidence& evidence);
    bool abandonResize();
    bool allowsResize(const StreamResize& request) override { return beginViewport(request); }
    // A tracks change: recorded in flight with the baseline it starts from, settled after it from
    // the service's track receipt (applied: the change reported success).
    bool beginTracks(const NativeTrackResize& request) override;
    bool completeTracks(const NativeTrackResize& request, bool applied) override;
    std::uint32_t profileStage() const override { return profileStage_; }
    // The change code's check that the resize in flight is still this profile's, on this
    // machine and logon, with this console binding. Never throws.
    bool holdsConsoleBinding(const NativeResizeRequest& request, const NativeConsoleBinding& binding);
    // The record's console binding, offered only for a baseline that describes the displays as
    // they stand at the profile's lease. Never throws.
    std::optional<NativeConsoleBinding> consoleBindingFor(const NativeResizeRequest& request,
                                                          const NativeTopologyBaseline& baseline);
    std::optional<NativeConsoleBinding> consoleBinding(const StreamResize& request,
                                                       const NativeTopologyBaseline& baseline) override {
        return consoleBindingFor(request, baseline);
    }
    bool ownsLaunch(const StreamResize& request, const NativeConsoleBinding& binding) override {
        return holdsConsoleBinding(request, binding);
    }
    std::optional<NativeConsoleBinding> tracksConsoleBinding(const NativeTrackResize& request,
                                                             const NativeTopologyBaseline& baseline) override {
        return consoleBindingFor(request, baseline);
    }
    bool ownsTracksLaunch(const NativeTrackResize& request, const NativeConsoleBinding& binding) override {
        return holdsConsoleBinding(request, binding);
    }

    // The machine is still the one the record describes. Never throws.
    bool checkEvidence(bool viaService);
    // What is observed now, when the topology is expected's. Throws
    // "native_stream_profile_identity_changed", "..._topology_changed" and the checks' reasons.
    NativeStreamProfileEvidence captureEvidence(const NativeCcdData& expected, bool viaService);
    // What is observed now for a step that moves the lease in place (a resize's completion, a
    // recovery): the profile must still hold and the lease must not move while it is gathered.
    // Throws "native_stream_profile_identity_changed" and the checks' reasons.
    NativeStreamProfileEvidence stableEvidence(bool viaService);
    // The transaction's operations over this worker; prepare and complete are the caller's.
    NativeStreamProfileTransactionAccess transactionAccess(bool restoring);

    bool active() const { return active_; }
    bool topologyUntouched() const { return topologyUntouched_; }
    const std::string& reason() const override { return reason_; }
    std::uint32_t win32Error() const override { return win32Error_; }
    const NativeStreamProfileRecord& record() const { return profileRecord_; }
    const std::optional<NativeStreamProfileKey>& profileKey() const { return profileKey_; }

private:
    bool reject(const std::string& reason);
    // Records the resize in flight; true with the record taken in, false when the journal refused.
    bool recordInFlight(const std::string& requestSha256, const std::string& resizeId);
    // Recovery of a profile left with a resize in flight: the service's lease is taken only from
    // the one receipt that proves it (none when the lease did not move). The check the journal
    // repeats when it takes the profile over; nothing when no receipt proves the lease.
    std::optional<NativeStreamProfileJournal::ResizeCheck> takeResizeReceipt(const NativeDisplayLease& lease);
    // The restore transaction's last step: the verified topology is recorded restored.
    bool completeRestore(const NativeCcdData& verified);
    NativeDisplayLease observedLease(const Json& state) const;
    NativeConsoleBinding reboundConsole(const NativeConsoleAdapterIdentity& adapter) const;
    NativeRecoveryScope observedScope(const NativeCcdData& raw, const NativeDisplayLease& lease) const;

    std::uint32_t servicePid_;
    std::uint32_t sessionId_;
    NativeStreamProfileJournal journal_;
    NativeStreamProfileWorkerAccess access_;
    NativeStreamProfileRecord profileRecord_;
    std::optional<NativeStreamProfileKey> profileKey_;
    // The topology a tracks change in flight started from; dropped once it settled.
    std::optional<NativeTopologyBaseline> tracksBaseline_;
    bool begun_ = false;
    bool active_ = false;
    bool topologyUntouched_ = false;
    bool recovering_ = false;
    bool resizeUnapplied_ = false;
    std::uint32_t profileStage_ = 0;
    std::uint32_t win32Error_ = 0;
    std::string reason_ = "native_stream_profile_pending";
};

}  // namespace host
