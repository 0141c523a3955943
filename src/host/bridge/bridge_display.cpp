// The bridge's display threads: the display status refresh, which keeps the cached console
// display state current in the background, and the host display operation, which runs one
// "host.display.configure" at a time and answers it with the host's fresh capabilities. The
// probing and configuring themselves belong to the display side (BridgeDisplayAccess).
#include <stdexcept>
#include <utility>

#include "host/bridge/bridge_worker_link.h"
#include "host/bridge/service_bridge.h"
#include "host/service/service_main_loop.h"
#include "foundation/platform/thread_start.h"

namespace host {
namespace {

// The capabilities of "host.display.result" when the report cannot be built.
constexpr const char* kFallbackCapabilities =
    "{\"service\":true,\"interactiveSession\":false,\"streaming\":false,\"rdpSupported\":false,"
    "\"rdpEnabled\":false,\"virtualDisplayReady\":false,\"virtualMonitorControl\":false,\"monitors\":[]}";

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::string displayResultText(const DisplayOperationCorrelation& correlation, bool ok, std::int32_t count,
                              const std::string& reason, const std::string& capabilities) {
    std::string text = "{\"type\":\"host.display.result\"," + displayOperationCorrelationJson(correlation) +
                       ",\"ok\":" + (ok ? "true" : "false") + ",\"count\":" + std::to_string(count);
    if (!ok) text += ",\"reason\":" + jsonQuote(reason);
    return text + ",\"capabilities\":" + capabilities + "}";
}

template <typename F>
bool askQuietly(const F& question, bool onFailure) {
    try {
        return question();
    } catch (...) {
        return onFailure;
    }
}

}  // namespace

HostChangeKey ServiceBridge::changeKey() {
    if (platform_.changeCounters) return platform_.changeCounters();
    const HostChangeCounters counters = hostChangeCounters();
    return HostChangeKey{counters.sessionChanges, counters.displayChanges};
}

bool ServiceBridge::consoleHeldForDisplay() {
    // Either console operation, and a QEMU hand-off's worker or lease, hold the display.
    return !pollQemuConsoleLease(platform_.steadyNs() / 1000000) || consoleOperationActive_.load();
}

// ---- display status refresh ----

void ServiceBridge::scheduleDisplayStatusRefresh(std::uint32_t sessionId, bool wanted) {
    if (!wanted) return;
    // The user reached an unlocked session, whether or not a probe follows.
    if (platform_.markLogonMilestone) askQuietly([&] { platform_.markLogonMilestone(); return true; }, false);
    const BridgeDisplayAccess& display = neighbours_.display;
    // The neighbours' answers come before the refresh mutex, so that their own locks never
    // nest inside it.
    const bool busy =
        consoleHeldForDisplay() || maintenanceRunning_.load() ||
        (display.displayHeld && askQuietly(display.displayHeld, true)) ||
        (display.catalogOperationRunning && askQuietly(display.catalogOperationRunning, true));
    if (busy) return;
    std::lock_guard refresh(displayRefreshMutex_);
    const HostChangeKey key = changeKey();
    if (displayDestroying_.load() || displayRefreshRunning_.load() || displayOperationActive_.load() ||
        (sessionActive_.load() && !sessionEnded_.load()))
        return;
    if (displayCache_.fresh(sessionId, key)) return;
    if (displayRefreshThread_.joinable()) displayRefreshThread_.join();
    displayRefreshRunning_ = true;
    displayRefreshCancel_ = false;
    const DisplayTicket ticket = displayCache_.ticket(sessionId, key);
    try {
        displayRefreshThread_ = startThread(ThreadRole::displayRefresh, &ServiceBridge::runDisplayRefresh, this, sessionId,
                                            ticket);
    } catch (const std::exception&) {
        // The next scheduling tries again.
        displayRefreshRunning_ = false;
    }
}

void ServiceBridge::runDisplayRefresh(std::uint32_t sessionId, DisplayTicket ticket) {
    // Whatever happens below, the refresh ends here: the flag is cleared and nothing escapes the
    // thread, so a failing step can neither end the service nor stop every later refresh.
    struct RunningFlag {
        std::atomic<bool>& flag;
        ~RunningFlag() { flag = false; }
    } running{displayRefreshRunning_};
    try {
        const BridgeDisplayAccess& display = neighbours_.display;
        if (!display.probeDisplayStatus) return;
        DisplayProbe probe =
            display.probeDisplayStatus(sessionId, displayRefreshCancel_, displayWorkerLauncher(), nativeActivation_);
        // A probe that was cancelled may have ended half-way; the ticket turns away only what an
        // invalidation overtook.
        if (!probe.publish || displayRefreshCancel_.load()) return;
        bool changed = false;
        if (!displayCache_.store(ticket, probe.state, platform_.steadyNs(), probe.desktopAvailable, probe.stableConfirmed,
                                 &changed))
            return;
        if (changed || probe.activated) {
            capabilitiesDirty_.exchange(true);
            if (platform_.signalServiceWake) platform_.signalServiceWake();
        }
        if (display.catalogConsider) display.catalogConsider(sessionId, probe.catalogReady);
    } catch (...) {
        // A failed probe leaves the cache as it was; the next scheduling tries again.
    }
}

void ServiceBridge::joinDisplayRefreshLocked() {
    displayRefreshCancel_ = true;
    if (displayRefreshThread_.joinable()) displayRefreshThread_.join();
}

// ---- host display operation ----

void ServiceBridge::displayControl(const Json& message, OutputSink reply) {
    // A request without a valid correlation cannot be answered: its error leaves to the agent's
    // dispatcher, which drops it.
    const DisplayOperationCorrelation correlation = readDisplayOperationCorrelation(message);
    const std::string type = jsonString(&jsonMember(&message, "type"));
    if (type == "host.display.cancel") {
        std::lock_guard operationLock(displayOperationMutex_);
        if (displayOperation_ && displayOperation_->correlation.matches(message))
            displayOperation_->cancelRequested = true;
        return;
    }
    if (type != "host.display.configure") return;
    // A count other than 1 or 2 throws like a bad correlation: nothing is answered.
    const std::int32_t count = readOwnedMonitorCount(message);

    std::lock_guard session(sessionMutex_);
    if (displayDestroying_.load()) return;
    bool refuse = (sessionActive_.load() && !sessionEnded_.load()) || maintenanceRunning_.load() ||
                  consoleHeldForDisplay();
    {
        // The running operation answers for itself.
        std::lock_guard operationLock(displayOperationMutex_);
        if (displayOperationActive_.load()) return;
    }
    std::shared_ptr<void> gateTicket;
    if (!refuse && neighbours_.display.catalogGateEnterExclusive) {
        gateTicket = neighbours_.display.catalogGateEnterExclusive();
        refuse = !gateTicket;
    }
    if (refuse) {
        // The report's failure leaves here too: nothing is answered then.
        const std::string text =
            displayResultText(correlation, false, count, "display_control_unavailable", capabilities());
        if (reply) reply(true, bytesOf(text));
        return;
    }

    if (displayOperationThread_.joinable()) displayOperationThread_.join();
    // The exclusive ticket keeps the catalog from changing during the operation; a change it
    // raised before is covered by the invalidation below.
    if (gateTicket && neighbours_.display.catalogTakeChanged) neighbours_.display.catalogTakeChanged();
    auto operation = std::make_shared<PendingDisplayOperation>();
    operation->correlation = correlation;
    operation->count = count;
    operation->sessionId = platform_.activeUserSessionId();
    {
        std::lock_guard operationLock(displayOperationMutex_);
        displayOperation_ = operation;
        displayOperationActive_ = true;
    }
    invalidateDisplayState();
    try {
        displayOperationThread_ = startThread(ThreadRole::displayOperation, &ServiceBridge::runDisplayOperation, this,
                                              operation, reply, std::move(gateTicket));
    } catch (const std::exception&) {
        // Refused alone, and answered as an operation the host cannot take now; the gate's
        // ticket went with the start.
        {
            std::lock_guard operationLock(displayOperationMutex_);
            displayOperation_.reset();
            displayOperationActive_ = false;
        }
        const std::string text =
            displayResultText(correlation, false, count, "display_control_unavailable", capabilities());
        if (reply) reply(true, bytesOf(text));
    }
}

void ServiceBridge::runDisplayOperation(std::shared_ptr<PendingDisplayOperation> operation, OutputSink reply,
                                        std::shared_ptr<void> gateTicket) {
    const PendingDisplayOperation& op = *operation;
    HostDisplayOutcome outcome;
    const DisplayTicket statusTicket = displayCache_.ticket(op.sessionId, changeKey());
    auto interactive = [&] {
        const std::uint32_t s = op.sessionId;
        return s != 0 && s != 0xFFFFFFFFu &&
               askQuietly([&] { return platform_.isActiveConsoleUserSession(s) && platform_.isSessionUnlocked(s); },
                          false);
    };
    if (!interactive()) {
        outcome.reason = "no_interactive_session";
    } else if (op.cancelRequested.load()) {
        outcome.reason = "operation_cancelled";
    } else if (neighbours_.display.configureDisplays) {
        try {
            outcome = neighbours_.display.configureDisplays(op, displayWorkerLauncher());
        } catch (...) {
            outcome = HostDisplayOutcome{};
        }
    }
    if (op.cancelRequested.load()) {
        outcome.ok = false;
        outcome.reason = "operation_cancelled";
    }
    if (!interactive()) {
        outcome.ok = false;
        outcome.reason = "no_interactive_session";
        outcome.state = DisplayState{};
        outcome.desktopAvailable = false;
    }
    // Anything that changed the display since the operation began overtakes its result.
    if (!displayCache_.store(statusTicket, outcome.state, platform_.steadyNs(), outcome.desktopAvailable, false)) {
        outcome.ok = false;
        outcome.reason = "operation_cancelled";
    }
    if (!outcome.ok && outcome.reason.empty()) outcome.reason = "worker_failed";
    capabilitiesDirty_.exchange(true);
    if (platform_.signalServiceWake) platform_.signalServiceWake();

    std::string report;
    try {
        report = capabilities();
    } catch (...) {
        outcome.ok = false;
        outcome.reason = "worker_failed";
        report = kFallbackCapabilities;
    }
    logDisplayOperation(op, outcome);
    try {
        if (reply) reply(true, bytesOf(displayResultText(op.correlation, outcome.ok, op.count, outcome.reason, report)));
    } catch (...) {
        // A closed channel loses the answer; the broker's own time-out covers it.
    }
    reply = nullptr;
    gateTicket.reset();
    std::lock_guard operationLock(displayOperationMutex_);
    displayOperationActive_ = false;
}

DisplayWorkerLauncher pipeDisplayWorkerLauncher(PipeIoAccess io, SessionWorkerLauncher launch) {
    return [io = std::move(io), launch = std::move(launch)](
               std::uint32_t sessionId, const std::atomic<bool>& stop) -> std::unique_ptr<DisplayWorkerLink> {
        if (!launch) throw std::runtime_error("Display worker unavailable");
        auto link = std::make_unique<PipeWorkerLink>(io, stop);
        link->worker = launch(sessionId, stop, link->slots);
        if (!link->worker) throw std::runtime_error("Display worker unavailable");
        return link;
    };
}

DisplayWorkerLauncher ServiceBridge::displayWorkerLauncher() {
    return pipeDisplayWorkerLauncher(platform_.pipeIo, platform_.launchWorker);
}

void ServiceBridge::logDisplayOperation(const PendingDisplayOperation& op, const HostDisplayOutcome& outcome) {
    const std::int64_t stage = outcome.nativeStage;
    const std::int64_t error = outcome.nativeError;
    if (outcome.v2) {
        const DisplayResultV2& v2 = *outcome.v2;
        logAction({{"action", 212}, {"ok", outcome.ok ? 1 : 0}, {"stage", stage}, {"error", error},
                   {"monitors", v2.foreignCount}, {"active", v2.consoleIdentified ? 1 : 0},
                   {"changed", v2.displaysReturned ? 1 : 0}, {"recovery", v2.restored ? 1 : 0},
                   {"pending", v2.stateKept ? 1 : 0}});
    }
    const auto& append = neighbours_.capabilities.appendEvent;
    if (!append) return;
    try {
        append("displayConfigure", {{"ok", outcome.ok ? 1u : 0u},
                                    {"action", static_cast<std::uint64_t>(op.count)},
                                    {"monitors", outcome.state.monitors.size()},
                                    {"stage", outcome.nativeStage},
                                    {"error", outcome.nativeError},
                                    {"recovery", outcome.state.recoveryRequired ? 1u : 0u}});
    } catch (...) {
        // The log never fails the operation.
    }
}

void ServiceBridge::cancelDisplayOperation() {
    {
        std::lock_guard operationLock(displayOperationMutex_);
        if (displayOperation_) displayOperation_->cancelRequested = true;
    }
    if (displayOperationThread_.joinable()) displayOperationThread_.join();
}

void ServiceBridge::cancelDisplayOperationFor(const std::vector<SessionChange>& changes, std::uint32_t active,
                                              bool unlocked) {
    std::lock_guard operationLock(displayOperationMutex_);
    if (!displayOperationActive_.load() || !displayOperation_) return;
    const std::uint32_t own = displayOperation_->sessionId;
    bool concerned = false;
    for (const SessionChange& change : changes)
        concerned = concerned || (change.eventType != 0 && (change.sessionId == own || change.sessionId == 0xFFFFFFFFu));
    if (unlocked && active == own && !concerned) return;
    displayOperation_->cancelRequested = true;
}

void ServiceBridge::shutDownDisplayThreads() {
    {
        std::lock_guard session(sessionMutex_);
        displayDestroying_ = true;
        cancelDisplayOperation();
    }
    std::lock_guard refresh(displayRefreshMutex_);
    joinDisplayRefreshLocked();
}

}  // namespace host
