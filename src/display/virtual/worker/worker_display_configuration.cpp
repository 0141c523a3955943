#include "display/virtual/worker/worker_display_configuration.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "display/topology/readiness/display_readiness.h"
#include "display/v2/v2_owned_operations.h"
#include "display/virtual/display_state_json.h"

namespace host {

namespace {

bool isTrue(const Json& object, std::string_view key) {
    const Json& value = jsonMember(&object, key);
    return value.isBool() && std::get<bool>(value);
}

bool isFalse(const Json& object, std::string_view key) {
    const Json& value = jsonMember(&object, key);
    return value.isBool() && !std::get<bool>(value);
}

struct Operation {
    DisplayOperationCorrelation correlation;
    std::int32_t count = 0;
    std::uint32_t nativeStage = 0;
    std::uint32_t nativeError = 0;
    std::string extra;
    DisplayState state;
    bool ok = false;
    std::string reason;
};

std::string answer(const char* type, const Operation& op, bool desktopAvailable) {
    std::string text = std::string("{\"type\":\"") + type + "\"," + displayOperationCorrelationJson(op.correlation) +
                       ",\"ok\":" + (op.ok ? "true" : "false") + ",\"count\":" + std::to_string(op.count);
    if (!op.ok) text += ",\"reason\":" + jsonQuote(op.reason);
    text += ",\"nativeStage\":" + std::to_string(op.nativeStage) + ",\"nativeError\":" + std::to_string(op.nativeError) +
            op.extra + ",\"desktopAvailable\":" + (desktopAvailable ? "true" : "false") +
            ",\"display\":" + displayStateJson(op.state) + "}";
    return text;
}

}  // namespace

WorkerDisplayV2Outcome runWorkerDisplayV2Count(
    DisplayV2Access access, const NativeCountRequest& request, std::int64_t remainingMs,
    std::function<std::optional<DisplayState>(std::span<const NativeDisplayTarget> targets)> observe) {
    auto observed = std::make_shared<std::optional<DisplayState>>();
    access.captureAvailable = [observe = std::move(observe), observed](std::span<const NativeDisplayTarget> targets) {
        *observed = observe ? observe(targets) : std::nullopt;
        return observed->has_value();
    };
    DisplayV2Session session;
    session.access = std::move(access);
    DisplayV2ChangeResult result;
    try {
        const std::uint64_t deadline =
            session.access.nowMs() + static_cast<std::uint64_t>(std::max<std::int64_t>(1000, remainingMs - 15000));
        runOwnedDisplayCountChange(session, result, "count-" + request.operationId,
                                   static_cast<std::uint32_t>(request.count), false, deadline, 10000);
    } catch (...) {
        result.ok = false;
        if (result.stage == 0) result.stage = 9;
    }
    WorkerDisplayV2Outcome outcome;
    outcome.ok = result.ok;
    outcome.stage = static_cast<std::uint32_t>(result.stage);
    outcome.error = static_cast<std::uint32_t>(result.windowsError);
    outcome.secondError = static_cast<std::uint32_t>(result.foreignChange);
    DisplayResultV2 v2;
    v2.foreignCount = static_cast<std::uint32_t>(std::clamp(result.foreignCount, 0, 64));
    v2.consoleIdentified = result.consoleIdentified;
    v2.displaysReturned = result.displaysReturned;
    v2.restored = result.restoreAttempted && (result.restore.outcome == 1 || result.restore.outcome == 2);
    v2.stateKept = result.stateKept;
    outcome.summary = displayResultV2Json(v2);
    if (result.ok) outcome.observed = *observed;
    return outcome;
}

void configureWorkerDisplays(const Json& prepare, WorkerDisplayAccess access, const WorkerDisplayRoutes& routes) {
    Operation op;
    op.correlation = readDisplayOperationCorrelation(prepare);
    op.count = readOwnedMonitorCount(prepare);
    op.state = access.displayState();
    auto send = [&](const char* type) { return routes.send(answer(type, op, access.consoleReady())); };

    if (!access.consoleReady()) {
        op.reason = "no_interactive_session";
        send("worker.display.prepared");
        return;
    }
    if (!access.administrator() || !op.state.monitorControlSupported) {
        op.reason = "display_control_unavailable";
        send("worker.display.prepared");
        return;
    }
    op.ok = true;
    if (!send("worker.display.prepared")) return;

    const std::optional<std::string> frame = routes.receive(kDisplayDecisionWaitMs);
    if (!frame || frame->size() > kDisplayDecisionLimit) return;
    const Json decision = parseControlJson(*frame);
    if (!op.correlation.matches(decision) || readOwnedMonitorCount(decision) != op.count) return;

    op.ok = false;
    op.reason = "operation_cancelled";
    const std::string type = jsonString(&jsonMember(&decision, "type"));
    if (type == "worker.display.cancel") {
        op.state = access.displayState();
    } else if (type != "worker.display.apply") {
        return;
    } else if (!access.consoleReady() || !access.administrator()) {
        op.reason = "no_interactive_session";
        op.state = access.displayState();
    } else {
        const NativeCountRequest request{op.correlation.operationId, op.correlation.nonce, op.count};
        const bool native = access.nativeModeEnabled();
        const bool v2 = native && jsonString(&jsonMember(&decision, "displayManager")) == "v2";
        try {
            if (v2) {
                if (!routes.v2Count) throw std::runtime_error("display_v2_count_unavailable");
                const std::int64_t now = routes.steadyNow();
                const std::int64_t deadline = routes.workerDeadline(prepare, now);
                const WorkerDisplayV2Outcome outcome = routes.v2Count(request, deadline - now);
                op.ok = outcome.ok;
                op.nativeStage = outcome.ok ? 0 : (outcome.stage >= 1 && outcome.stage <= 9 ? outcome.stage : 9);
                op.nativeError = outcome.ok ? 0 : (op.nativeStage == 8 ? outcome.secondError : outcome.error);
                op.reason = outcome.ok ? "" : "display_configuration_failed";
                op.extra = outcome.summary;
                op.state = outcome.ok && outcome.observed ? *outcome.observed : access.displayState();
            } else if (native) {
                if (!routes.nativeCount) throw std::runtime_error("native_count_unavailable");
                StreamResizeBudget budget;
                budget.clock = routes.steadyNow;
                budget.cancelled = routes.stopped;
                budget.deadlineMs = routes.workerDeadline(prepare, routes.steadyNow());
                const NativeWorkerCountResult result = routes.nativeCount(request, budget);
                op.state = result.display;
                op.ok = result.ok;
                op.reason = result.reason;
                op.nativeStage = result.nativeStage;
                op.nativeError = result.nativeError;
            } else {
                const DisplayHelperOutput out = access.runTopology(op.count);
                op.reason = out.timedOut ? "display_timeout" : "display_configuration_failed";
                const Json& count = jsonMember(&out.output, "activeDisplayCountRequested");
                op.ok = !out.timedOut && out.exitCode == 0 && isTrue(out.output, "topologyApplied") &&
                        isFalse(out.output, "configurationPending") && count.isNumber() &&
                        std::get<double>(count) == op.count;
                op.state = access.displayState();
            }
        } catch (...) {
            op.reason = "display_configuration_failed";
            if (!native) op.state = access.displayState();
        }
    }
    if (!access.consoleReady()) {
        op.ok = false;
        op.reason = "no_interactive_session";
    } else if (op.ok &&
               (!virtualDisplayReady(op.state) || op.state.monitors.size() != static_cast<std::size_t>(op.count))) {
        op.ok = false;
        op.reason = "display_count_mismatch";
    }
    send("worker.display.result");
}

}  // namespace host
