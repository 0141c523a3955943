#include "host/bridge/session/worker_profile_recovery.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "display/journals/journal_values.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/text/text.h"
#include "host/bridge/session/launch_identity.h"
#include "foundation/platform/thread_start.h"

namespace host {
namespace {

constexpr std::size_t kStopReportMaxBytes = 4096;

std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Renews the display lease at once and then every period until the total has passed or it is
// stopped. The first renewal runs even when the stop comes before the thread does.
class LeaseKeeper {
public:
    explicit LeaseKeeper(std::function<bool()> renew) : renew_(std::move(renew)) {
        thread_ = startThread(ThreadRole::profileLeaseKeeper, [this] {
            const std::int64_t end = steadyMs() + kProfileRecoveryLeaseKeeperMs;
            std::unique_lock lock(mutex_);
            do {
                lock.unlock();
                renew_();
                lock.lock();
                changed_.wait_for(lock, std::chrono::milliseconds(kProfileRecoveryLeasePeriodMs),
                                  [this] { return stopped_; });
            } while (!stopped_ && steadyMs() < end);
        });
    }
    ~LeaseKeeper() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::function<bool()> renew_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace

std::string workerProfileRecoverJson(const NativeStreamProfileRecoveryBinding& binding, std::uint32_t generation,
                                     const std::string& journalSha256, const std::string& operation) {
    return "{\"type\":\"worker.profile.recover\",\"sessionId\":" + jsonQuote(binding.sessionId) +
           ",\"deviceInstanceId\":" + jsonQuote(binding.deviceInstanceId) +
           ",\"generation\":" + std::to_string(generation) + ",\"journalSha256\":" + jsonQuote(journalSha256) +
           ",\"operation\":" + jsonQuote(operation) + ",\"workerExited\":true}";
}

void recoverProfileWorker(const WorkerProfileRecoveryAccess& access, const NativeStreamProfileRecoveryBinding& binding,
                          NativeStreamStopFence& fence, bool& retry, LingeringProfileWorker* lingering) {
    if (!access.reservationHeld || !access.reservationHeld()) return;
    if (binding.session == 0 || binding.session == 0xFFFFFFFFu || !access.consoleSessionReady ||
        !access.consoleSessionReady(binding.session))
        return;
    if (!access.renewLease || !access.stateJson || !access.readServiceState || !access.readProfile ||
        !access.launchWorker)
        return;
    const LeaseKeeper keeper(access.renewLease);

    const Json state = parseControlJson(access.stateJson());
    const std::uint32_t generation = leaseFromNativeDisplayState(state, access.servicePid).generation;
    if (jsonString(&jsonMember(&state, "deviceInstanceId")) != binding.deviceInstanceId ||
        generation < binding.generation)
        return;
    // The published state must be the one just read: the worker checks its lease against G.
    const Json snapshot = access.readServiceState();
    if (jsonString(&jsonMember(&snapshot, "deviceInstanceId")) != binding.deviceInstanceId ||
        jsonNumber(&jsonMember(&snapshot, "generation"), 0) != generation)
        throw std::runtime_error("native_display_snapshot_invalid");
    const NativeDisplayLease expected = leaseFromNativeDisplayState(snapshot, access.servicePid);

    std::string journalSha256;
    std::string operation;
    if (const std::optional<std::string> text = access.readProfile()) {
        const NativeStreamProfileRecord record = parseNativeStreamProfile(*text);
        if (record.stream != binding.sessionId || record.operation != binding.operation ||
            record.deviceInstanceId != binding.deviceInstanceId || record.session != binding.session)
            return;
        // A lease that moved is the profile's only when its resize's receipt on disk proves it.
        if (!sameDisplayLease(record.current, expected) &&
            (!record.resize || !access.resizeReceiptConfirms || !access.resizeReceiptConfirms(record, expected)))
            return;
        journalSha256 = sha256Hex(*text);
        operation = record.operation;
    }

    const std::string request = workerProfileRecoverJson(binding, generation, journalSha256, operation);
    const auto pipeNow = [&] { return access.pipeIo.steadyMs ? access.pipeIo.steadyMs() : steadyMs(); };
    const std::int64_t deadline = pipeNow() + kProfileRecoveryExchangeMs;
    retry = false;
    SessionWorkerSlots slots;
    slots.boundGraceMs = kShortLivedWorkerGraceMs;
    const std::atomic<bool> neverStop{false};
    std::unique_ptr<SessionWorker> worker;
    bool accepted = false;
    try {
        worker = access.launchWorker(binding.session, neverStop, slots);
        if (!worker) throw std::runtime_error("native_stream_profile_recovery_pipe_failed");
        std::atomic<std::int64_t> until{deadline};
        std::mutex writeMutex;
        const std::atomic<bool> noStop{false};
        if (!writePipeMessage(access.pipeIo, worker->pipe(), true, std::vector<std::uint8_t>(request.begin(), request.end()),
                              noStop, writeMutex, &until))
            throw std::runtime_error("native_stream_profile_recovery_pipe_failed");
        bool isText = false;
        std::vector<std::uint8_t> frame;
        // The reply's own time-out, within the exchange's.
        until = std::min(deadline, pipeNow() + kProfileRecoveryReplyMs);
        if (readPipeMessage(access.pipeIo, worker->pipe(), isText, frame, noStop, 0, &until, nullptr) && isText &&
            frame.size() <= kStopReportMaxBytes)
            accepted = fence.acceptWorkerSessionStopped(
                parseControlJson(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size())));
        worker->reap();
        retry = slots.exited;
        fence.release(accepted && slots.exited);
    } catch (...) {
        if (worker) {
            try {
                worker->reap();
            } catch (...) {
            }
        }
        // A worker that never started gives nothing to wait for; one that started and ended may
        // be tried again.
        retry = slots.launched.load() && slots.exited;
    }
    if (lingering && !slots.exited && slots.retained != 0) *lingering = LingeringProfileWorker{slots.retained, accepted};
}

void PendingWorkerProfileRecovery::store(const NativeStreamProfileRecoveryBinding& binding, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    state_ = View{binding, 0, nowMs, false};
}

std::optional<NativeStreamProfileRecoveryBinding> PendingWorkerProfileRecovery::takeDue(std::int64_t nowMs,
                                                                                       std::uint32_t session) {
    std::lock_guard lock(mutex_);
    if (!state_.binding || state_.inProgress || nowMs < state_.nextAttemptMs || state_.binding->session != session ||
        state_.attempts >= kProfileRecoveryMaxAttempts)
        return std::nullopt;
    state_.inProgress = true;
    ++state_.attempts;
    return state_.binding;
}

void PendingWorkerProfileRecovery::update(const NativeStreamProfileRecoveryBinding& binding, bool retry, bool released,
                                          std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    if (!state_.binding || !(*state_.binding == binding) || !state_.inProgress) return;
    state_.inProgress = false;
    if (released || !retry || state_.attempts >= kProfileRecoveryMaxAttempts) {
        // Given back, or nothing more to try: the display stays held for the restart's recovery.
        state_ = View{};
        return;
    }
    state_.nextAttemptMs =
        nowMs + (state_.attempts == 1 ? kProfileRecoveryFirstRetryMs : kProfileRecoveryLaterRetryMs);
}

void PendingWorkerProfileRecovery::giveBack(const NativeStreamProfileRecoveryBinding& binding) {
    std::lock_guard lock(mutex_);
    if (!state_.binding || !(*state_.binding == binding) || !state_.inProgress) return;
    state_.inProgress = false;
    --state_.attempts;
}

PendingWorkerProfileRecovery::View PendingWorkerProfileRecovery::view() {
    std::lock_guard lock(mutex_);
    return state_;
}

// ---- the bridge's side ----

void ServiceBridge::startWorkerProfileRecoveryIfDue() {
    if (!platform_.activeUserSessionId) return;
    // The sessions are asked only while a binding waits: the capabilities come through here.
    const PendingWorkerProfileRecovery::View waiting = pendingProfileRecovery_->view();
    if (!waiting.binding || waiting.inProgress) return;
    // A QEMU console's hand-off or a maintenance run holds the display, and a locked or remote
    // session cannot take its profile back: the attempt waits without being spent.
    if (recoveryStopping_.load() || maintenanceRunning_.load() || hasQemuConsole()) return;
    const std::uint32_t session = platform_.activeUserSessionId();
    if (!platform_.isSessionUnlocked || !platform_.isSessionUnlocked(session) || !platform_.isActiveConsoleUserSession ||
        !platform_.isActiveConsoleUserSession(session))
        return;
    const std::optional<NativeStreamProfileRecoveryBinding> due =
        pendingProfileRecovery_->takeDue(platform_.steadyNs() / 1000000, session);
    if (!due) return;
    std::lock_guard lock(profileRecoveryThreadMutex_);
    if (profileRecoveryThread_.joinable()) profileRecoveryThread_.join();
    // The attempt holds the display as maintenance does: stream sessions and other display work
    // wait for it, and the capabilities are announced again as it starts and as it ends. The
    // device clean-up claims the same flag from the main loop; whoever comes second waits.
    if (!claimMaintenance()) {
        pendingProfileRecovery_->giveBack(*due);
        return;
    }
    try {
        profileRecoveryThread_ = startThread(ThreadRole::workerProfileRecovery, [this, binding = *due] {
            runWorkerProfileRecovery(binding);
            setMaintenanceRunning(false);
        });
    } catch (...) {
        // Left set, the flag would refuse every stream session until the service restarts.
        setMaintenanceRunning(false);
        pendingProfileRecovery_->update(*due, true, false, platform_.steadyNs() / 1000000);
    }
}

void ServiceBridge::joinWorkerProfileRecovery() {
    std::lock_guard lock(profileRecoveryThreadMutex_);
    if (profileRecoveryThread_.joinable()) profileRecoveryThread_.join();
}

void ServiceBridge::runWorkerProfileRecovery(const NativeStreamProfileRecoveryBinding& binding) {
    const BridgeDisplayAccess& display = neighbours_.display;
    WorkerProfileRecoveryAccess access;
    if (display.hasNativeDisplayService) {
        access.reservationHeld = display.reservationHeld;
        access.stateJson = display.stateJson;
        access.renewLease = display.renewReservation;
        access.readServiceState = display.readNativeDisplayState;
        access.readProfile = display.readStreamProfile;
        access.resizeReceiptConfirms = display.resizeReceiptConfirmsProfile;
    }
    access.servicePid = platform_.launchIdentity.currentProcessId ? platform_.launchIdentity.currentProcessId() : 0;
    access.consoleSessionReady = [this](std::uint32_t session) {
        return platform_.isActiveConsoleUserSession && platform_.isActiveConsoleUserSession(session) &&
               platform_.activeUserSessionId && platform_.activeUserSessionId() == session &&
               platform_.isSessionUnlocked && platform_.isSessionUnlocked(session);
    };
    access.launchWorker = platform_.launchWorker;
    access.pipeIo = platform_.pipeIo;

    auto fence = std::make_shared<NativeStreamStopFence>();
    fence->arm(binding.sessionId, true);
    bool retry = true;
    bool released = false;
    LingeringProfileWorker lingering;
    try {
        recoverProfileWorker(access, binding, *fence, retry, &lingering);
        if (fence->settled() && display.hasNativeDisplayService && display.releaseLease)
            released = display.releaseLease(binding.sessionId);
    } catch (...) {
        // The state or the records could not be read: the attempt is tried again.
    }
    invalidateDisplayState();
    if (lingering.process != 0) {
        // Dropping the binding now would leave the display reserved until the service restarts;
        // the decision's passes judge the attempt once the worker is gone.
        std::lock_guard lock(recoveryMutex_);
        if (!recoveryStopping_.load()) {
            lingeringProfileRecovery_ = std::make_unique<LingeringProfileRecovery>(
                LingeringProfileRecovery{binding, fence, lingering});
            return;
        }
        if (platform_.closeProcess) platform_.closeProcess(lingering.process);
    }
    pendingProfileRecovery_->update(binding, retry, released, platform_.steadyNs() / 1000000);
}

void ServiceBridge::finishLingeringProfileRecoveryLocked() {
    if (!lingeringProfileRecovery_) return;
    LingeringProfileRecovery& lingering = *lingeringProfileRecovery_;
    if (!platform_.processEnded || !platform_.processEnded(lingering.worker.process)) return;
    if (platform_.closeProcess) platform_.closeProcess(lingering.worker.process);
    lingering.worker.process = 0;
    // The end the attempt would have had with a worker that ended within the teardown waits.
    lingering.fence->release(lingering.worker.accepted);
    const BridgeDisplayAccess& display = neighbours_.display;
    bool released = false;
    try {
        if (lingering.fence->settled() && display.hasNativeDisplayService && display.releaseLease)
            released = display.releaseLease(lingering.binding.sessionId);
    } catch (...) {
    }
    invalidateDisplayState();
    pendingProfileRecovery_->update(lingering.binding, true, released, platform_.steadyNs() / 1000000);
    lingeringProfileRecovery_.reset();
}

}  // namespace host
