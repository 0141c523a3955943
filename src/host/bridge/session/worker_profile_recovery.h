// The service's recovery of a console stream profile within one service run: when a session
// ended with its profile not given back (the worker died, or stopped without reporting the
// console restored), a fresh worker in the same console session is asked to take the profile
// over and restore the console, while the service keeps its display lease alive. The pending
// binding schedules the attempts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/text/json.h"
#include "host/bridge/service_bridge.h"

namespace host {

struct NativeStreamProfileRecoveryBinding {
    std::string sessionId;  // also the key of the display reservation
    std::string operation;
    std::string deviceInstanceId;
    std::uint32_t session = 0xFFFFFFFFu;
    std::uint32_t generation = 0;  // of the session's lease, not 0
    friend bool operator==(const NativeStreamProfileRecoveryBinding&, const NativeStreamProfileRecoveryBinding&) = default;
};

inline constexpr std::int64_t kProfileRecoveryExchangeMs = 20000;
inline constexpr std::int64_t kProfileRecoveryReplyMs = 12000;
inline constexpr std::int64_t kProfileRecoveryLeaseKeeperMs = 45000;
inline constexpr std::int64_t kProfileRecoveryLeasePeriodMs = 500;
inline constexpr std::int64_t kProfileRecoveryFirstRetryMs = 5000;
inline constexpr std::int64_t kProfileRecoveryLaterRetryMs = 15000;
inline constexpr int kProfileRecoveryMaxAttempts = 3;

struct WorkerProfileRecoveryAccess {
    std::function<bool()> reservationHeld;
    // The service's native display state text; its lease renewal.
    std::function<std::string()> stateJson;
    std::function<bool()> renewLease;
    // native-display-state.json as the running service published it.
    std::function<Json()> readServiceState;
    std::uint32_t servicePid = 0;
    // The session is the unlocked console session of the active user.
    std::function<bool(std::uint32_t session)> consoleSessionReady;
    // native-stream-profile.json; nothing when absent.
    std::function<std::optional<std::string>()> readProfile;
    // The resize receipt on disk shows the profile's resize moved its lease to `lease`.
    std::function<bool(const NativeStreamProfileRecord& profile, const NativeDisplayLease& lease)> resizeReceiptConfirms;
    SessionWorkerLauncher launchWorker;
    PipeIoAccess pipeIo;
};

// {"type":"worker.profile.recover","sessionId":..,"deviceInstanceId":..,"generation":..,
//  "journalSha256":..,"operation":..,"workerExited":true}
std::string workerProfileRecoverJson(const NativeStreamProfileRecoveryBinding& binding, std::uint32_t generation,
                                     const std::string& journalSha256, const std::string& operation);

// One attempt: nothing is sent unless the display is still reserved, the console session is
// ready and the records still describe this profile on the service's lease; then a fresh
// worker is asked and its stop report offered to the fence, which is released when the worker
// was seen to end. retry tells whether another attempt makes sense. The steps before the worker
// exchange may throw.
// A worker that would not end within the teardown waits leaves its query handle in
// `lingering` (when given) and whether its stop report was accepted; the attempt is then judged
// once it is seen gone.
struct LingeringProfileWorker {
    ProcessValue process = 0;
    bool accepted = false;
};
void recoverProfileWorker(const WorkerProfileRecoveryAccess& access, const NativeStreamProfileRecoveryBinding& binding,
                          NativeStreamStopFence& fence, bool& retry, LingeringProfileWorker* lingering = nullptr);

// An attempt whose worker outlived it: its binding stays in progress, and the display reserved,
// until the worker is seen gone and the attempt's end is judged as if it had ended in time.
struct LingeringProfileRecovery {
    NativeStreamProfileRecoveryBinding binding;
    std::shared_ptr<NativeStreamStopFence> fence;
    LingeringProfileWorker worker;
};

// The one binding waiting for recovery and when its next attempt is due.
class PendingWorkerProfileRecovery {
public:
    // A new binding replaces any earlier one; its first attempt is due at once.
    void store(const NativeStreamProfileRecoveryBinding& binding, std::int64_t nowMs);
    // The binding whose attempt is due now in that console session, marked in progress.
    std::optional<NativeStreamProfileRecoveryBinding> takeDue(std::int64_t nowMs, std::uint32_t session);
    // The attempt's end: released clears the binding; retry schedules the next attempt (5000 ms
    // after the first, 15000 ms after later ones, at most three in all); otherwise it is dropped.
    void update(const NativeStreamProfileRecoveryBinding& binding, bool retry, bool released, std::int64_t nowMs);
    // An attempt taken but never started (the display was claimed meanwhile): due again, not spent.
    void giveBack(const NativeStreamProfileRecoveryBinding& binding);
    struct View {
        std::optional<NativeStreamProfileRecoveryBinding> binding;
        int attempts = 0;
        std::int64_t nextAttemptMs = 0;
        bool inProgress = false;
    };
    View view();

private:
    std::mutex mutex_;
    View state_;
};

}  // namespace host
