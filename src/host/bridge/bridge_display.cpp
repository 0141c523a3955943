// The bridge's display threads: the display status refresh, which keeps the cached console
// display state current in the background, and the host display operation, which runs one
// "host.display.configure" at a time and answers it with the host's fresh capabilities. The
// probing and configuring themselves belong to the display side (BridgeDisplayAccess).
#include <stdexcept>
#include <utility>

#include "host/bridge/service_bridge.h"
#include "host/service/service_main_loop.h"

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
        displayRefreshThread_ = std::thread(&ServiceBridge::runDisplayRefresh, this, sessionId, ticket);
    } catch (...) {
        displayRefreshRunning_ = false;
    }
}

void ServiceBridge::runDisplayRefresh(std::uint32_t sessionId, DisplayTicket ticket) {
    const BridgeDisplayAccess& display = neighbours_.display;
    try {
        if (display.probeDisplayStatus) {
            DisplayProbe probe =
                display.probeDisplayStatus(sessionId, [this] { return displayRefreshCancel_.load(); });
            // A probe that was cancelled may have ended half-way; the ticket turns away only
            // what an invalidation overtook.
            if (!displayRefreshCancel_.load())
                displayCache_.store(ticket, std::move(probe.state), platform_.steadyNs(), probe.desktopAvailable,
                                    probe.stableConfirmed);
        }
    } catch (...) {
        // A failed probe leaves the cache as it was; the next scheduling tries again.
    }
    displayRefreshRunning_ = false;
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
    std::int32_t count = 0;
    try {
        count = readOwnedMonitorCount(message);
    } catch (const std::exception&) {
        // Answered like every configure request: no count is taken.
        const std::string text = displayResultText(correlation, false, 0, "invalid_display_request", capabilities());
        if (reply) reply(true, bytesOf(text));
        return;
    }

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
        displayOperationThread_ =
            std::thread(&ServiceBridge::runDisplayOperation, this, operation, std::move(reply), std::move(gateTicket));
    } catch (...) {
        std::lock_guard operationLock(displayOperationMutex_);
        displayOperationActive_ = false;
        throw;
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
            outcome = neighbours_.display.configureDisplays(op);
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
