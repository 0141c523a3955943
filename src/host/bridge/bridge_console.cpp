// The broker's console transfer on the bridge: the prepare's checks and immediate answers, the
// cancel, and the transfer thread that runs the worker exchange and sends the final answer.
#include <chrono>

#include "foundation/platform/windows_error.h"
#include "host/bridge/bridge_worker_link.h"
#include "host/bridge/service_bridge.h"
#include "foundation/platform/thread_start.h"

namespace host {
namespace {

std::vector<std::uint8_t> consoleBytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

WindowsSessionReadiness ServiceBridge::consoleReadiness() {
    const CapabilitySources& sources = neighbours_.capabilities;
    if (!sources.consoleDisplayStatus || !sources.sessionReadiness || !sources.consoleIdentity) {
        throw std::runtime_error("windows_session_unknown");
    }
    return sources.sessionReadiness(sources.consoleDisplayStatus(sources.consoleIdentity));
}

void ServiceBridge::consoleControl(const Json& message, OutputSink reply) {
    const DisplayOperationCorrelation correlation = readDisplayOperationCorrelation(message);
    const std::string type = jsonString(&jsonMember(&message, "type"));
    if (type == "host.console.cancel") {
        std::lock_guard lock(consoleOperationMutex_);
        if (consoleOperation_ && !consoleOperation_->active && consoleOperation_->correlation.matches(message)) {
            consoleOperation_->cancelled = true;
        }
        return;
    }
    if (type != "host.console.prepare") return;

    std::lock_guard session(sessionMutex_);
    {
        // A prepare asked again (a broker that lost its answer): the running transfer answers it.
        std::lock_guard lock(consoleOperationMutex_);
        if (consoleOperationActive_.load() && consoleOperation_ && !consoleOperation_->active &&
            consoleOperation_->correlation.matches(message)) {
            return;
        }
    }
    auto answer = [&](bool ok, const std::string& reason) {
        if (reply) reply(true, consoleBytes(consoleImmediateResult(correlation, ok, reason)));
    };
    const Json& confirmed = jsonMember(&message, "userConfirmed");
    if (!confirmed.isBool() || !std::get<bool>(confirmed)) {
        answer(false, "operation_cancelled");
        return;
    }
    const std::int64_t nowMs = platform_.steadyNs() / 1000000;
    // A lease that ended settles its release here, so that the console is free again.
    const bool qemuFree = pollQemuConsoleLease(nowMs);
    bool busy = !qemuFree || consoleActivityBusy() || streamingActive() || displayDestroying_.load();
    std::shared_ptr<void> gateTicket;
    if (!busy && neighbours_.display.catalogGateEnterExclusive) {
        gateTicket = neighbours_.display.catalogGateEnterExclusive();
        busy = !gateTicket;
    }
    if (busy) {
        answer(false, "console_busy");
        return;
    }
    WindowsSessionReadiness readiness;
    try {
        readiness = consoleReadiness();
    } catch (...) {
        answer(false, "windows_session_unknown");
        return;
    }
    if (readiness.ready) {
        answer(true, "");
        return;
    }
    if (!readiness.eligible) {
        answer(false, readiness.reason);
        return;
    }

    if (consoleOperationThread_.joinable()) consoleOperationThread_.join();
    {
        std::lock_guard refresh(displayRefreshMutex_);
        joinDisplayRefreshLocked();
    }
    auto operation = std::make_shared<ConsoleOperation>();
    operation->correlation = correlation;
    operation->readiness = readiness;
    operation->workerDeadline = nowMs + kConsoleTransferDeadlineMs;
    {
        std::lock_guard lock(consoleOperationMutex_);
        consoleOperation_ = operation;
        consoleOperationActive_ = true;
    }
    try {
        consoleOperationThread_ = startThread(ThreadRole::consoleTransfer, &ServiceBridge::runConsoleTransfer, this,
                                              operation, reply, std::move(gateTicket));
    } catch (const std::exception&) {
        // Refused alone, and answered; the gate's ticket went with the start.
        {
            std::lock_guard lock(consoleOperationMutex_);
            consoleOperation_.reset();
            consoleOperationActive_ = false;
        }
        answer(false, "worker_failed");
    }
}

void ServiceBridge::runConsoleTransfer(std::shared_ptr<ConsoleOperation> operation, OutputSink reply,
                                       std::shared_ptr<void> gateTicket) {
    ConsoleTransferServiceAccess access;
    access.launchWorker = [this](std::uint32_t sessionId,
                                 const std::atomic<bool>& stop) -> std::unique_ptr<ConsoleWorkerLink> {
        if (platform_.launchConsoleWorker) return platform_.launchConsoleWorker(sessionId, stop);
        if (!platform_.launchWorker) throw std::runtime_error("worker_failed");
        auto link = std::make_unique<PipeWorkerLink>(platform_.pipeIo, stop);
        // The broker's result waits for this worker's teardown.
        link->slots.boundGraceMs = kShortLivedWorkerGraceMs;
        link->worker = platform_.launchWorker(sessionId, stop, link->slots);
        if (!link->worker) throw std::runtime_error("worker_failed");
        return link;
    };
    access.readiness = [this] { return consoleReadiness(); };
    access.nowMs = [this] { return platform_.steadyNs() / 1000000; };
    access.wait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    std::string result;
    try {
        result = runConsoleTransferProtocol(*operation, access);
    } catch (...) {
        result = consoleFinalResult(operation->correlation, false, false, "worker_failed", 0);
    }
    try {
        invalidateDisplayState();
    } catch (...) {
    }
    gateTicket.reset();
    consoleOperationActive_ = false;
    try {
        if (reply) reply(true, consoleBytes(result));
    } catch (...) {
    }
}

void ServiceBridge::shutDownConsoleOperation() {
    {
        std::lock_guard lock(consoleOperationMutex_);
        if (consoleOperation_) consoleOperation_->cancelled = true;
    }
    std::lock_guard session(sessionMutex_);
    if (consoleOperationThread_.joinable()) consoleOperationThread_.join();
}

}  // namespace host
