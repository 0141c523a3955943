#include "display/virtual/stream_profile/profile_active_check.h"

#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/baseline_journal.h"
#include "display/journals/runtime_journal.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/stream_profile/stream_viewport_receipts.h"
#include "display/profile/process_identity.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/files/data_dir.h"
#include "foundation/time/clocks.h"

namespace host {

bool streamProfileActiveConfirmed(const DisplayState& display, const StreamProfileKey& key, std::uintptr_t worker,
                                  const StreamProfileActiveAccess& access) {
    try {
        if (!virtualDisplayReady(display) || display.monitors.empty() || display.monitors.front().id != "0" ||
            !display.monitors.front().primary)
            return false;
        if (!access.profile || !access.launch || !access.readNativeDisplayState || !access.processIdentity ||
            !access.processRunning || worker == 0)
            return false;
        const std::optional<std::string> profileText = access.profile->read();
        const std::optional<std::string> launchText = access.launch->read();
        if (!profileText || !launchText) return false;
        const NativeStreamProfileRecord profile = parseNativeStreamProfile(*profileText);
        const NativeStreamLaunchReceipt launch = parseNativeStreamLaunch(*launchText);
        const NativeDisplayLease lease = leaseFromNativeDisplayState(access.readNativeDisplayState(), access.servicePid);
        struct {
            std::string stream, operation, deviceInstanceId;
            std::uint32_t session;
        } const identity{key.sessionId, key.profileOperation, key.deviceInstanceId, key.windowsSessionId};
        const NativeStreamProcessIdentity workerIdentity = access.processIdentity(worker);
        return sameStreamOperation(profile, identity) && profile.phase == NativeStreamProfilePhase::active &&
               !profile.resize && !profile.stopRequested && sameDisplayLease(profile.current, lease) &&
               launchMatchesProfile(launch, profile) && workerIdentity.processId != 0 &&
               launch.worker == workerIdentity && access.processRunning(worker);
    } catch (...) {
        return false;
    }
}

bool streamProfileTrackRestoreSettled(const StreamProfileKey& key, const NativeTrackResize& pending,
                                      const StreamProfileActiveAccess& access) {
    try {
        if (!access.profile || !access.launch || !access.receipt || !access.runtime || !access.baseline ||
            !access.readNativeDisplayState)
            return false;
        const std::optional<std::string> profileText = access.profile->read();
        const std::optional<std::string> launchText = access.launch->read();
        const std::optional<std::string> receiptText = access.receipt->read();
        const std::optional<std::string> runtimeText = access.runtime->read();
        const std::optional<std::string> baselineText = access.baseline->read();
        if (!profileText || !launchText || !receiptText || !runtimeText || !baselineText) return false;
        const NativeStreamProfileRecord profile = parseNativeStreamProfile(*profileText);
        const NativeStreamLaunchReceipt launch = parseNativeStreamLaunch(*launchText);
        const NativeDisplayLease lease = leaseFromNativeDisplayState(access.readNativeDisplayState(), access.servicePid);
        struct {
            std::string stream, operation, deviceInstanceId;
            std::uint32_t session;
        } const identity{key.sessionId, key.profileOperation, key.deviceInstanceId, key.windowsSessionId};
        return sameStreamOperation(profile, identity) && launchMatchesProfile(launch, profile) &&
               profile.confirmsTrackResize(pending, parseViewportReceipt(*receiptText), *runtimeText, *baselineText,
                                           lease);
    } catch (...) {
        return false;
    }
}

StreamProfileActiveAccess platformStreamProfileActiveAccess() {
    const NativeStreamProfileHoldAccess hold = platformStreamProfileHoldAccess();
    StreamProfileActiveAccess a;
    a.profile = hold.profile;
    a.launch = hold.launch;
    a.servicePid = nativeServiceProcessId();
    a.readNativeDisplayState = [pid = a.servicePid] { return readNativeDisplayStateFor(pid, machineTickMilliseconds()); };
    a.processIdentity = [](std::uintptr_t process) { return processIdentity(process); };
    a.processRunning = [](std::uintptr_t process) { return processRunning(process); };
    const auto folder = hostDataDirectory() / "private";
    const JournalTrust trusted = trustedSystemPathPredicate();
    a.receipt = nativeStreamViewportReceiptFileAccess((folder / "native-stream-viewport-commit.json").u16string(), trusted);
    a.runtime = nativeRuntimeFileAccess((folder / "native-display-runtime.json").u16string(), trusted);
    a.baseline = nativeBaselineFileAccess((folder / "native-display-baseline.json").u16string(), trusted);
    return a;
}

}  // namespace host
