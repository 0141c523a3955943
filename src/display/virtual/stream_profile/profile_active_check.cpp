#include "display/virtual/stream_profile/profile_active_check.h"

#include "display/journals/baseline_journal.h"
#include "display/journals/runtime_journal.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/stream_profile/stream_viewport_receipts.h"
#include "display/profile/process_identity.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/files/data_dir.h"
#include "foundation/time/clocks.h"

namespace host {

namespace {

struct LaunchedProfile {
    NativeStreamProfileRecord profile;
    NativeStreamLaunchReceipt launch;
};

// The key's profile and the launch record it belongs to, as they stand on disk; nothing when
// either is missing, or is another stream's, or the two do not belong together. Throws what the
// parsers throw.
std::optional<LaunchedProfile> launchedProfile(const StreamProfileKey& key, const StreamProfileActiveAccess& access) {
    if (!access.profile || !access.launch) return std::nullopt;
    const std::optional<std::string> profileText = access.profile->read();
    const std::optional<std::string> launchText = access.launch->read();
    if (!profileText || !launchText) return std::nullopt;
    LaunchedProfile out{parseNativeStreamProfile(*profileText), parseNativeStreamLaunch(*launchText)};
    struct {
        std::string stream, operation, deviceInstanceId;
        std::uint32_t session;
    } const identity{key.sessionId, key.profileOperation, key.deviceInstanceId, key.windowsSessionId};
    if (!sameStreamOperation(out.profile, identity) || !launchMatchesProfile(out.launch, out.profile)) return std::nullopt;
    return out;
}

}  // namespace

bool streamProfileActiveConfirmed(const DisplayState& display, const StreamProfileKey& key, std::uintptr_t worker,
                                  const StreamProfileActiveAccess& access) {
    try {
        if (!virtualDisplayReady(display) || display.monitors.empty() || display.monitors.front().id != "0" ||
            !display.monitors.front().primary)
            return false;
        if (!access.readNativeDisplayState || !access.processIdentity || !access.processRunning || worker == 0)
            return false;
        const std::optional<LaunchedProfile> records = launchedProfile(key, access);
        if (!records) return false;
        const NativeStreamProfileRecord& profile = records->profile;
        const NativeDisplayLease lease = leaseFromNativeDisplayState(access.readNativeDisplayState(), access.servicePid);
        const NativeStreamProcessIdentity workerIdentity = access.processIdentity(worker);
        return profile.phase == NativeStreamProfilePhase::active && !profile.resize && !profile.stopRequested &&
               sameDisplayLease(profile.current, lease) && workerIdentity.processId != 0 &&
               records->launch.worker == workerIdentity && access.processRunning(worker);
    } catch (...) {
        return false;
    }
}

bool streamProfileTrackRestoreSettled(const StreamProfileKey& key, const NativeTrackResize& pending,
                                      const StreamProfileActiveAccess& access) {
    try {
        if (!access.receipt || !access.runtime || !access.baseline || !access.readNativeDisplayState) return false;
        const std::optional<LaunchedProfile> records = launchedProfile(key, access);
        const std::optional<std::string> receiptText = access.receipt->read();
        const std::optional<std::string> runtimeText = access.runtime->read();
        const std::optional<std::string> baselineText = access.baseline->read();
        if (!records || !receiptText || !runtimeText || !baselineText) return false;
        const NativeDisplayLease lease = leaseFromNativeDisplayState(access.readNativeDisplayState(), access.servicePid);
        return records->profile.confirmsTrackResize(pending, parseViewportReceipt(*receiptText), *runtimeText,
                                                    *baselineText, lease);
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
    a.readNativeDisplayState = [pid = a.servicePid] { return readNativeDisplayStateFor(pid); };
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
