// The broker's QEMU console hand-off on the bridge: the prepare's checks and immediate answers,
// the renewals, cancel and status of its lease, the polls that end a lease and settle its
// release, and the hand-off thread that runs the worker in the console session. It shares the
// console transfer's operation slot, so one console operation of either kind runs at a time.
#include "broker/enrollment/enrollment.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/platform/process_facts.h"
#include "host/bridge/service_bridge.h"
#include "foundation/platform/thread_start.h"

namespace host {
namespace {

std::vector<std::uint8_t> qemuBytes(const std::string& text) { return {text.begin(), text.end()}; }

std::int64_t steadyMs(const BridgePlatform& platform) { return platform.steadyNs() / 1000000; }

std::string hostResult(const DisplayOperationCorrelation& correlation, const QemuConsoleOutcome& o) {
    return qemuConsoleResultJson(correlation, o.ok, o.attempted, o.workerQuiescent, o.reason,
                                 "host.qemu-console.result");
}

void send(const OutputSink& reply, const std::string& text) {
    try {
        if (reply) reply(true, qemuBytes(text));
    } catch (...) {
    }
}

// A session worker started for the hand-off, spoken to over its pipe.
class PipeQemuWorker : public QemuHandOffWorker {
public:
    PipeQemuWorker(const BridgePlatform& platform, const std::atomic<bool>& stop, const PipeDeadline& deadline)
        : platform_(platform), stop_(stop), deadline_(deadline) {}
    ~PipeQemuWorker() override {
        if (worker_) worker_->reap();
    }
    bool send(const std::string& text, std::int64_t) override {
        return writePipeMessage(platform_.pipeIo, worker_->pipe(), true, qemuBytes(text), stop_, writeMutex_,
                                &deadline_);
    }
    std::optional<std::string> receive(std::int64_t timeoutMs, std::int64_t) override {
        bool isText = false;
        std::vector<std::uint8_t> payload;
        if (!readPipeMessage(platform_.pipeIo, worker_->pipe(), isText, payload, stop_, timeoutMs, &deadline_,
                             nullptr) ||
            !isText || payload.size() > kQemuWorkerMessageMaxBytes)
            return std::nullopt;
        return std::string(payload.begin(), payload.end());
    }
    bool reap() override {
        if (worker_) worker_->reap();
        retained_ = slots_.retained;
        return slots_.exited || retained_ == 0;
    }
    bool bound() const override { return worker_ != nullptr; }
    bool ended() override {
        if (retained_ == 0) return true;
        if (!platform_.processEnded || !platform_.processEnded(retained_)) return false;
        if (platform_.closeProcess) platform_.closeProcess(retained_);
        retained_ = 0;
        return true;
    }

    std::unique_ptr<SessionWorker> worker_;
    SessionWorkerSlots slots_;

private:
    const BridgePlatform& platform_;
    const std::atomic<bool>& stop_;
    const PipeDeadline& deadline_;
    std::mutex writeMutex_;
    ProcessValue retained_ = 0;
};

}  // namespace

bool ServiceBridge::hasQemuConsole() {
    if (!neighbours_.display.hasNativeDisplayService || !neighbours_.console.hasQemuConsole) return false;
    try {
        return neighbours_.console.hasQemuConsole();
    } catch (...) {
        return false;
    }
}

bool ServiceBridge::qemuIdentityHolds(const std::string& leaseKey, const std::string& machineUuid) {
    const BridgeDisplayAccess& display = neighbours_.display;
    if (!display.readNativeDisplayState || !platform_.launchIdentity.currentProcessId) return false;
    const Json state = display.readNativeDisplayState();
    const auto signature = [&display](const Json& s) {
        return display.nativeDisplayStateSignature ? display.nativeDisplayStateSignature(s)
                                                   : nativeDisplayStateSignature(s);
    };
    const std::string smbios = platform_.readSmbiosUuid ? platform_.readSmbiosUuid() : readSmbiosUuid();
    return qemuConsoleStateHolds(state, platform_.launchIdentity.currentProcessId(), leaseKey, signature) &&
           sameMachineUuid(machineUuid, smbios);
}

void ServiceBridge::qemuConsole(const Json& message, OutputSink reply) {
    const DisplayOperationCorrelation correlation = readDisplayOperationCorrelation(message);
    switch (classifyQemuConsoleMessage(message)) {
        case QemuConsoleMessage::Ignored: return;
        case QemuConsoleMessage::Prepare: prepareQemuConsole(message, correlation, std::move(reply)); return;
        case QemuConsoleMessage::Renew: renewQemuConsole(message, correlation, std::move(reply)); return;
        case QemuConsoleMessage::Status: {
            pollQemuConsoleLease(steadyMs(platform_));
            std::optional<QemuConsoleOutcome> reported;
            {
                std::lock_guard lock(consoleOperationMutex_);
                if (consoleOperation_ && consoleOperation_->active && consoleOperation_->correlation.matches(message))
                    reported = reportedQemuConsoleResult(consoleOperation_->qemu);
            }
            if (reported) send(reply, hostResult(correlation, *reported));
            return;
        }
        case QemuConsoleMessage::Cancel: {
            std::lock_guard order(qemuAnswerOrderMutex_);
            std::optional<QemuConsoleOutcome> answer;
            {
                std::lock_guard lock(consoleOperationMutex_);
                if (consoleOperation_ && consoleOperation_->active && consoleOperation_->correlation.matches(message)) {
                    answer = cancelQemuConsole(consoleOperation_->qemu);
                    if (!consoleOperation_->qemu.consoleTaken) consoleOperationActive_ = false;
                }
            }
            if (!answer) return;
            pollQemuConsoleLease(steadyMs(platform_));
            invalidateDisplayState();
            send(reply, hostResult(correlation, *answer));
            return;
        }
    }
}

void ServiceBridge::prepareQemuConsole(const Json& message, const DisplayOperationCorrelation& correlation,
                                       OutputSink reply) {
    const NativeConsoleModelProof proof = parseQemuConsoleRequest(message, false);
    const auto fail = [&](const char* reason) {
        send(reply, hostResult(correlation, QemuConsoleOutcome{false, false, true, reason}));
    };
    std::lock_guard session(sessionMutex_);
    {
        std::unique_lock lock(consoleOperationMutex_);
        if (consoleOperation_ && consoleOperation_->active && consoleOperation_->correlation.matches(message)) {
            // A repeated prepare: the running hand-off answers, a completed one has its result.
            const std::optional<QemuConsoleOutcome> reported = reportedQemuConsoleResult(consoleOperation_->qemu);
            lock.unlock();
            if (reported) send(reply, hostResult(correlation, *reported));
            return;
        }
    }
    if (consoleOperationActive_.load() || displayOperationActive_.load() || recoveryRunning_.load() ||
        maintenanceRunning_.load() || displayDestroying_.load() || streamingActive() || !workersQuiescent()) {
        fail("qemu_console_busy");
        return;
    }
    const std::uint32_t sessionId = platform_.activeUserSessionId ? platform_.activeUserSessionId() : kNoSessionId;
    const BridgeDisplayAccess& display = neighbours_.display;
    const bool nativeMode = display.nativeDisplayModeEnabled && display.nativeDisplayModeEnabled();
    if (!hasQemuConsole() || !nativeMode || !platform_.isActiveConsoleUserSession ||
        !platform_.isActiveConsoleUserSession(sessionId) || !platform_.isSessionUnlocked ||
        !platform_.isSessionUnlocked(sessionId)) {
        fail("qemu_console_unavailable");
        return;
    }
    std::string leaseKey;
    try {
        if (!display.readNativeDisplayState) throw std::runtime_error("native_display_snapshot_invalid");
        const Json state = display.readNativeDisplayState();
        leaseKey = display.nativeDisplayStateSignature ? display.nativeDisplayStateSignature(state)
                                                       : nativeDisplayStateSignature(state);
        if (!qemuIdentityHolds(leaseKey, proof.machineUuid)) {
            fail("qemu_console_identity_changed");
            return;
        }
    } catch (...) {
        fail("qemu_console_unavailable");
        return;
    }
    std::shared_ptr<void> gateTicket;
    if (display.catalogGateEnterExclusive) {
        gateTicket = display.catalogGateEnterExclusive();
        if (!gateTicket) {
            fail("qemu_console_busy");
            return;
        }
    }
    if (consoleOperationThread_.joinable()) consoleOperationThread_.join();
    {
        std::lock_guard refresh(displayRefreshMutex_);
        joinDisplayRefreshLocked();
    }
    auto operation = std::make_shared<ConsoleOperation>();
    operation->correlation = correlation;
    operation->active = true;
    operation->workerDeadline = steadyMs(platform_) + kQemuConsoleWorkerMs;
    operation->sessionId = sessionId;
    operation->proof = proof;
    operation->leaseKey = leaseKey;
    operation->qemu.correlation = correlation;
    operation->qemu.workerDeadline = operation->workerDeadline.load();
    operation->qemu.cancelled = &operation->cancelled;
    {
        std::lock_guard lock(consoleOperationMutex_);
        consoleOperation_ = operation;
        consoleOperationActive_ = true;
    }
    try {
        consoleOperationThread_ = startThread(ThreadRole::qemuConsoleHandOff, &ServiceBridge::runQemuConsoleHandOff,
                                              this, operation, reply, std::move(gateTicket));
    } catch (const std::exception&) {
        {
            std::lock_guard lock(consoleOperationMutex_);
            consoleOperation_.reset();
            consoleOperationActive_ = false;
        }
        fail("qemu_console_unavailable");
    }
}

void ServiceBridge::renewQemuConsole(const Json& message, const DisplayOperationCorrelation& correlation,
                                     OutputSink reply) {
    std::uint32_t sequence = 0;
    try {
        sequence = parseQemuConsoleRenewal(message);
    } catch (...) {
        return;
    }
    pollQemuConsoleLease(steadyMs(platform_));
    std::shared_ptr<ConsoleOperation> operation;
    {
        std::lock_guard lock(consoleOperationMutex_);
        if (consoleOperation_ && consoleOperation_->active && consoleOperation_->correlation.matches(message) &&
            consoleOperation_->qemu.completed)
            operation = consoleOperation_;
    }
    if (!operation) return;
    bool identityOk = false;
    try {
        identityOk = platform_.isActiveConsoleUserSession &&
                     platform_.isActiveConsoleUserSession(operation->sessionId) &&
                     qemuIdentityHolds(operation->leaseKey, operation->proof.machineUuid);
    } catch (...) {
        identityOk = false;
    }
    QemuConsoleRenewal renewal;
    {
        std::lock_guard lock(consoleOperationMutex_);
        if (consoleOperation_ != operation) return;
        renewal = renewQemuConsoleLease(operation->qemu, sequence, identityOk, steadyMs(platform_));
        if (renewal.leaseEnded) consoleOperationActive_ = operation->qemu.consoleTaken;
    }
    if (renewal.leaseEnded) {
        pollQemuConsoleLease(steadyMs(platform_));
        invalidateDisplayState();
    }
    if (renewal.held) send(reply, qemuConsoleHeldJson(correlation, *renewal.held));
    if (renewal.result) send(reply, hostResult(correlation, *renewal.result));
}

bool ServiceBridge::pollQemuConsoleLease(std::int64_t nowMs) {
    std::shared_ptr<ConsoleOperation> operation;
    QemuConsolePoll poll;
    {
        std::lock_guard lock(consoleOperationMutex_);
        if (!consoleOperation_ || !consoleOperation_->active) return true;
        operation = consoleOperation_;
        ConsoleOperation& op = *operation;
        poll = host::pollQemuConsoleLease(op.qemu, nowMs, [&op] {
            try {
                return !op.workerProcess || op.workerProcess->ended();
            } catch (...) {
                return false;
            }
        });
        if (op.qemu.outcome.workerQuiescent) op.workerProcess.reset();
        if (op.qemu.completed) consoleOperationActive_ = op.qemu.consoleTaken;
        if (!op.qemu.completed) return false;
    }
    if (poll.needsSettling) {
        settleQemuConsoleRelease(operation);
        invalidateDisplayState();
    } else if (poll.changed) {
        invalidateDisplayState();
    }
    return poll.quiescent;
}

void ServiceBridge::settleQemuConsoleRelease(const std::shared_ptr<ConsoleOperation>& operation) {
    std::lock_guard refresh(displayRefreshMutex_);
    std::lock_guard lock(consoleOperationMutex_);
    markQemuConsoleReleased(operation->qemu);
    if (consoleOperation_ == operation) consoleOperationActive_ = false;
}

bool ServiceBridge::workersQuiescent() {
    if (!pollQemuConsoleLease(steadyMs(platform_))) return false;
    return qemuConsoleReleased();
}

bool ServiceBridge::qemuConsoleHeld() {
    pollQemuConsoleLease(steadyMs(platform_));
    std::lock_guard lock(consoleOperationMutex_);
    return consoleOperation_ && consoleOperation_->active && consoleOperationActive_.load();
}

void ServiceBridge::runQemuConsoleHandOff(std::shared_ptr<ConsoleOperation> operation, OutputSink reply,
                                          std::shared_ptr<void> gateTicket) {
    QemuHandOffAccess access;
    access.launchWorker = [this, operation](std::uint32_t sessionId,
                                            const std::atomic<bool>& stop) -> std::unique_ptr<QemuHandOffWorker> {
        if (platform_.launchQemuWorker) return platform_.launchQemuWorker(sessionId, stop, operation->workerDeadline);
        if (!platform_.launchWorker) throw std::runtime_error("qemu_console_unavailable");
        auto link = std::make_unique<PipeQemuWorker>(platform_, stop, operation->workerDeadline);
        try {
            link->worker_ = platform_.launchWorker(sessionId, stop, link->slots_);
        } catch (...) {
            // The launch tore down what it started; a process it could not end stays with the
            // record, and the console stays taken until a poll sees it gone.
            if (!link->slots_.launched.load()) throw std::runtime_error("qemu_console_unavailable");
        }
        if (!link->worker_ && !link->slots_.launched.load()) throw std::runtime_error("qemu_console_unavailable");
        return link;
    };
    access.sessionIsTheUnlockedConsole = [this](std::uint32_t sessionId) {
        return platform_.isActiveConsoleUserSession && platform_.isActiveConsoleUserSession(sessionId) &&
               platform_.activeUserSessionId && platform_.activeUserSessionId() == sessionId &&
               platform_.isSessionUnlocked && platform_.isSessionUnlocked(sessionId);
    };
    access.identityHolds = [this](const std::string& leaseKey, const std::string& machineUuid) {
        return qemuIdentityHolds(leaseKey, machineUuid);
    };
    access.nowMs = [this] { return steadyMs(platform_); };
    QemuHandOffRun run;
    run.correlation = operation->correlation;
    run.workerDeadline = operation->workerDeadline.load();
    run.cancelled = &operation->cancelled;
    run.sessionId = operation->sessionId;
    run.proof = operation->proof;
    run.leaseKey = operation->leaseKey;
    QemuHandOffEnd end;
    try {
        end = runQemuConsoleHandOffProtocol(run, access);
    } catch (...) {
        end.outcome = QemuConsoleOutcome{false, false, false, "qemu_console_unavailable"};
    }
    std::string result;
    {
        std::lock_guard lock(consoleOperationMutex_);
        const QemuConsoleOutcome stored = storeQemuConsoleResult(operation->qemu, end.outcome, steadyMs(platform_));
        operation->workerProcess = std::move(end.survivor);
        result = hostResult(operation->correlation, stored);
        if (consoleOperation_ == operation) consoleOperationActive_ = operation->qemu.consoleTaken;
    }
    try {
        invalidateDisplayState();
    } catch (...) {
    }
    gateTicket.reset();
    capabilitiesDirty_ = true;
    if (platform_.signalServiceWake) platform_.signalServiceWake();
    std::lock_guard order(qemuAnswerOrderMutex_);
    send(reply, result);
}

}  // namespace host
