#include "host/worker/display/worker_profile.h"

#include <stdexcept>

#include "broker/enrollment/enrollment.h"
#include "display/journals/baseline_journal.h"
#include "display/journals/journal_file_access.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/runtime_journal.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/stream_profile/stream_viewport_receipts.h"
#include "display/journals/topology_baseline_record.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/topology/topology_baseline.h"
#include "display/profile/logon_scope.h"
#include "display/profile/process_identity.h"
#include "display/topology/foreign_binding.h"
#include "display/virtual/display_state_json.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/native/native_display_state.h"
#include "display/virtual/display_status.h"
#include "display/virtual/stream_profile/stream_profile_worker.h"
#include "display/virtual/worker/native_change_request.h"
#include "display/virtual/worker/native_worker_checks.h"
#include "display/virtual/worker/worker_console_check.h"
#include "foundation/files/data_dir.h"
#include "foundation/time/clocks.h"
#include "host/worker/display/worker_stream_resize.h"
#include "media/capture/input_desktop.h"
#include "media/selection/monitor_list.h"

namespace host {
namespace {

constexpr std::uint32_t kLaunchCheckStage = 15;
constexpr std::uint32_t kNoLaunchRecord = 51;
constexpr std::uint32_t kLaunchCheckFailed = 52;

std::u16string privateFile(const char* name) { return (hostDataDirectory() / "private" / name).u16string(); }

// What the worker expects of the native display state: given by a recovery, else taken from the
// first state read.
struct StateExpectation {
    std::string deviceInstanceId;
    std::uint32_t generation = 0;
};

}  // namespace

std::string workerProfileActiveJson(const std::string& sessionId, const DisplayState& display) {
    return "{\"type\":\"worker.profile.active\",\"sessionId\":" + jsonQuote(sessionId) +
           ",\"desktopAvailable\":true,\"display\":" + displayStateJson(display) + "}";
}

WorkerProfilePlatform workerProfilePlatform(InteractiveWorkerState& state) {
    WorkerProfilePlatform p;
    p.console = platformWorkerConsoleAccess([] { return isInputDesktopCurrent(); });
    p.sessionReady = [&state, console = p.console](bool force) {
        if (!force && state.stopFlag.load()) return false;
        return nativeDisplayModeEnabled() && workerConsoleCheck(console, true);
    };
    p.scopeFromBaseline = [](const NativeTopologyBaseline& baseline) {
        return captureNativeRecoveryScope(
            baseline, [] { return recoveryScopeForCurrentProcess(); },
            [](const DisplayConfigPath& path) { return describeForeignPath(path); });
    };
    p.readMachineUuid = [] { return readSmbiosUuid(); };
    p.adapterIdentity = [](DisplayConfigLuid luid) { return queryNativeConsoleAdapterIdentity(luid); };
    return p;
}

std::unique_ptr<NativeStreamProfileWorker> makeNativeStreamProfileWorker(InteractiveWorkerState& state,
                                                                         const std::string& deviceInstanceId,
                                                                         std::uint32_t generation) {
    const std::uint32_t servicePid = state.servicePid;
    const WorkerProfilePlatform platform = workerProfilePlatform(state);
    const WorkerConsoleAccess& console = platform.console;
    auto expected = std::make_shared<StateExpectation>(StateExpectation{deviceInstanceId, generation});
    const JournalTrust trusted = trustedSystemPathPredicate();
    const NativeRuntimeJournalAccess profileFile =
        nativeStreamProfileFileAccess(privateFile("native-stream-profile.json"), trusted);
    const NativeRuntimeJournalAccess launchFile =
        nativeStreamLaunchFileAccess(privateFile("native-stream-launch.json"), trusted);

    NativeStreamProfileWorkerAccess a;
    a.sessionReady = platform.sessionReady;
    a.readDisplayState = [servicePid, expected, profileFile](bool viaService) {
        if (viaService && !expected->deviceInstanceId.empty()) {
            // A resize this worker's service committed may have moved the lease on.
            try {
                if (const auto text = profileFile.read()) {
                    const NativeStreamProfileRecord r = parseNativeStreamProfile(*text);
                    if (r.deviceInstanceId == expected->deviceInstanceId && r.current.servicePid == servicePid &&
                        r.current.generation > expected->generation)
                        expected->generation = r.current.generation;
                }
            } catch (...) {
            }
        }
        const Json state = readNativeDisplayStateFor(servicePid);
        const std::string device = jsonString(&jsonMember(&state, "deviceInstanceId"));
        const double generationSeen = jsonNumber(&jsonMember(&state, "generation"), 0);
        if (viaService && ((!expected->deviceInstanceId.empty() && device != expected->deviceInstanceId) ||
                           generationSeen < expected->generation))
            throw std::runtime_error("native_display_snapshot_invalid");
        if (expected->deviceInstanceId.empty()) {
            expected->deviceInstanceId = device;
            expected->generation = generationSeen >= 0 && generationSeen <= 4294967295.0
                                       ? static_cast<std::uint32_t>(generationSeen)
                                       : 0;
        }
        return state;
    };
    a.topology = platformNativeTopologyAccess([] { return true; });
    a.scopeFromBaseline = platform.scopeFromBaseline;
    a.currentProcessScope = [] { return recoveryScopeForCurrentProcess(); };
    a.readMachineUuid = platform.readMachineUuid;
    a.adapterIdentity = platform.adapterIdentity;
    a.stopStream = [&state] {
        if (state.endStream) state.endStream(true);
    };
    a.launchCheck = [&state, servicePid, launchFile](const NativeStreamProfileRecord& record, bool recovering) {
        std::uint32_t code = kLaunchCheckFailed;
        try {
            const std::optional<std::string> text = launchFile.read();
            if (!text) {
                code = kNoLaunchRecord;
            } else {
                NativeStreamProcessObserver observer;
                observer.identityOf = [](std::uintptr_t p) { return processIdentity(p); };
                observer.exited = [](std::uintptr_t p) { return !processRunning(p); };
                observer.observe = [](const NativeStreamProcessIdentity& p) { return processStateOf(p); };
                const std::optional<std::uintptr_t> service =
                    state.serviceHandle != 0 ? std::optional<std::uintptr_t>(state.serviceHandle) : std::nullopt;
                code = static_cast<std::uint32_t>(parseNativeStreamLaunch(*text).verifyWorkerBinding(
                    record, servicePid, currentProcessIdentity(), recovering, service, observer));
            }
        } catch (...) {
            code = kLaunchCheckFailed;
        }
        if (code != 0) sendWorkerStreamFailure(state, kLaunchCheckStage, code);
        return code == 0;
    };
    const NativeRuntimeJournalAccess receiptFile =
        nativeStreamViewportReceiptFileAccess(privateFile("native-stream-viewport-commit.json"), trusted);
    const NativeRuntimeJournalAccess commitFile =
        nativeStreamViewportCommitFileAccess(privateFile("native-stream-viewport-commit.json"), trusted);
    const NativeRuntimeJournalAccess runtimeFile =
        nativeRuntimeFileAccess(privateFile("native-display-runtime.json"), trusted);
    a.buildViewportCancel = [&state, servicePid, receiptFile, runtimeFile, sessionReady = platform.sessionReady](
                                const NativeStreamProfileRecord& record, const NativeResizeRequest& request,
                                const NativeStreamProfileEvidence& evidence)
        -> std::optional<NativeStreamViewportCancelEvidence> {
        try {
            if (!state.profileResize || state.profileResize->spent()) throw std::runtime_error("resize_failed");
            const StreamResizeBudget budget = *state.profileResize;
            if (!sessionReady(true)) return std::nullopt;
            const Json native = readNativeDisplayStateFor(servicePid);
            if (jsonString(&jsonMember(&native, "deviceInstanceId")) != record.deviceInstanceId ||
                !sameDisplayLease(leaseFromNativeDisplayState(native, servicePid), record.current))
                return std::nullopt;
            const DisplayState display = displayStatusFor(servicePid);
            const std::vector<CaptureMonitor> monitors = listCaptureMonitors();
            if (!virtualDisplayReady(display) || display.remoteSession != 0 ||
                display.monitors.size() != record.current.targets.size())
                return std::nullopt;
            for (const NativeDisplayTarget& target : record.current.targets)
                if (!selectsOneOwnedMonitor(display, target.id, monitors)) return std::nullopt;
            const std::string selector = std::holds_alternative<NativeTrackResize>(request)
                                             ? std::string("0")
                                             : std::get<StreamResize>(request).monitor;
            NativeBaselineRecord baseline;
            baseline.deviceInstanceId = record.deviceInstanceId;
            baseline.generation = record.current.generation;
            baseline.topology =
                validateTopologyBaseline(compactActiveCcd(evidence.topology), record.current.targets, selector);
            baseline.scope = evidence.scope;
            const NativeWorkerViewportReply reply = sendNativeUnchangedNotice(
                request, nativeDisplayStateSignature(native), budget,
                nativeWorkerPipe(state.pipe, state.stopFlag, state.writeMutex,
                                 [&state](const Json& m) { return nativeChangeWaitFilter(state, m); }),
                nativeTopologyBaselineJson(baseline));
            if (!reply.answered || !reply.accepted || reply.driverChangeAttempted || reply.pending ||
                reply.recoveryRequired)
                return std::nullopt;
            const std::optional<std::string> receipt = receiptFile.read();
            const std::optional<std::string> runtime = runtimeFile.read();
            if (!receipt || !runtime) return std::nullopt;
            NativeStreamViewportCancelEvidence cancel = parseNativeStreamViewportCancel(*receipt);
            cancel.runtimeText = *runtime;
            return cancel;
        } catch (...) {
            return std::nullopt;
        }
    };
    a.readViewportCommit = [commitFile, runtimeFile]() -> std::optional<std::pair<NativeStreamViewportCommit, std::string>> {
        try {
            const std::optional<std::string> commit = commitFile.read();
            const std::optional<std::string> runtime = runtimeFile.read();
            if (!commit || !runtime) return std::nullopt;
            return std::make_pair(parseNativeStreamViewportCommit(*commit), *runtime);
        } catch (...) {
            return std::nullopt;
        }
    };
    const NativeRuntimeJournalAccess baselineFile =
        nativeBaselineFileAccess(privateFile("native-display-baseline.json"), trusted);
    a.readTrackCommit = [receiptFile, runtimeFile, baselineFile]() -> std::optional<NativeStreamTrackCommitEvidence> {
        try {
            const std::optional<std::string> receipt = receiptFile.read();
            const std::optional<std::string> runtime = runtimeFile.read();
            const std::optional<std::string> baseline = baselineFile.read();
            if (!receipt || !runtime || !baseline) return std::nullopt;
            NativeStreamTrackCommitEvidence commit = parseNativeStreamTrackCommit(*receipt);
            commit.runtimeText = *runtime;
            commit.baselineText = *baseline;
            return commit;
        } catch (...) {
            return std::nullopt;
        }
    };
    return std::make_unique<ConsoleStreamProfileWorker>(servicePid, console.sessionId, profileFile, std::move(a));
}

}  // namespace host
