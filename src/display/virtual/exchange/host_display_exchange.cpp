#include "display/virtual/exchange/host_display_exchange.h"

#include <stdexcept>

#include "display/profile/logon_scope.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/v2/v2_requests.h"
#include "display/virtual/maintenance/display_state_parse.h"
#include "display/virtual/native/native_change.h"
#include "display/virtual/native/native_display_service.h"
#include "foundation/platform/process_facts.h"
#include "foundation/time/clocks.h"
#include "servicecontrol/service_control.h"

namespace host {
namespace {

bool isTrue(const Json& object, std::string_view key) {
    const Json& value = jsonMember(&object, key);
    return value.isBool() && std::get<bool>(value);
}

// A missing or non-number count reads as 0.
double countOf(const Json& message) {
    const Json& count = jsonMember(&message, "count");
    return count.isNumber() ? std::get<double>(count) : 0;
}

bool wholeIn(const Json& value, double low, double high) {
    if (!value.isNumber()) return false;
    const double d = std::get<double>(value);
    return d >= low && d <= high && d == static_cast<double>(static_cast<std::int64_t>(d));
}

std::string workerRequest(const char* type, const PendingDisplayOperation& op, std::int64_t deadline, bool v2) {
    std::string text = std::string("{\"type\":\"") + type + "\"," + displayOperationCorrelationJson(op.correlation) +
                       ",\"count\":" + std::to_string(op.count) + ",\"workerDeadlineMs\":" + std::to_string(deadline);
    if (v2) text += ",\"displayManager\":\"v2\"";
    return text + "}";
}

// The reply of the expected type for this operation and its count; else `mismatch` is thrown.
void expectReply(const Json& reply, const char* type, const PendingDisplayOperation& op, const char* mismatch) {
    if (jsonString(&jsonMember(&reply, "type")) != type || !op.correlation.matches(reply) ||
        countOf(reply) != static_cast<double>(op.count))
        throw std::runtime_error(mismatch);
}

// The published native state's flags; both true when it cannot be read.
void readNativeFlags(const HostDisplayExchangeAccess& access, bool& recovery, bool& pending) {
    recovery = pending = true;
    try {
        const Json state = parseControlJson(access.nativeStateJson());
        recovery = isTrue(state, "recoveryRequired");
        pending = recovery || isTrue(state, "configurationPending");
    } catch (...) {
    }
}

}  // namespace

Json awaitDisplayWorkerMessage(DisplayWorkerLink& link, std::int64_t waitMs, bool applyPhase,
                               std::int64_t operationDeadlineMs, const HostDisplayExchangeAccess& access) {
    const std::int64_t deadline = access.steadyMs() + waitMs;
    for (;;) {
        const std::int64_t remaining = deadline - access.steadyMs();
        if (remaining <= 0) throw std::runtime_error("Display worker response unavailable");
        const std::optional<std::string> frame = link.receive(remaining);
        if (!frame || frame->empty() || frame->size() > kDisplayWorkerMessageLimit)
            throw std::runtime_error("Display worker response unavailable");
        Json message = parseControlJson(*frame);
        if (access.v2) {
            const std::optional<std::string> reply =
                access.displayV2Request ? access.displayV2Request(message, applyPhase, operationDeadlineMs) : std::nullopt;
            if (!reply) return message;
            if (reply->empty() || !link.send(*reply)) throw std::runtime_error("Display worker v2 response failed");
            continue;
        }
        if (jsonString(&jsonMember(&message, "type")).rfind("worker.native.count.", 0) == 0) {
            const std::optional<std::string> reply =
                access.nativeCountRequest ? access.nativeCountRequest(message, applyPhase, operationDeadlineMs) : std::nullopt;
            if (!reply || reply->empty() || !link.send(*reply))
                throw std::runtime_error("Display worker native response failed");
            continue;
        }
        return message;
    }
}

HostDisplayOutcome runHostDisplayExchange(const PendingDisplayOperation& op, const HostDisplayExchangeAccess& access) {
    HostDisplayOutcome out;
    out.reason = "worker_failed";
    const bool native = access.native;
    const bool v2 = native && access.v2;
    auto qualifies = [&] {
        try {
            const std::uint32_t s = op.sessionId;
            return s != 0 && s != 0xFFFFFFFFu && access.sessionQualifies && access.sessionQualifies(s);
        } catch (...) {
            return false;
        }
    };
    std::uint32_t stage = 0;
    std::uint32_t error = 0;
    try {
        const std::int64_t deadline = access.steadyMs() + kDisplayOperationBudgetMs;
        if (!qualifies()) {
            out.reason = "no_interactive_session";
        } else if (op.cancelRequested.load()) {
            out.reason = "operation_cancelled";
        } else {
            if (!access.launch) throw std::runtime_error("Display worker unavailable");
            const std::unique_ptr<DisplayWorkerLink> link = access.launch(op.sessionId, op.cancelRequested);
            if (!link->send(workerRequest("worker.display.prepare", op, deadline, v2)))
                throw std::runtime_error("Display worker preparation failed");
            const Json prepared = awaitDisplayWorkerMessage(*link, kDisplayPreparedWaitMs, false, deadline, access);
            expectReply(prepared, "worker.display.prepared", op, "Display worker correlation mismatch");
            if (!isTrue(prepared, "ok")) {
                out.reason = hostDisplayFailureCode(jsonString(&jsonMember(&prepared, "reason")));
                out.state = parseDisplayState(jsonMember(&prepared, "display"));
                out.desktopAvailable = isTrue(prepared, "desktopAvailable");
            } else {
                const bool apply = !op.cancelRequested.load() && qualifies();
                if (!link->send(workerRequest(apply ? "worker.display.apply" : "worker.display.cancel", op, deadline, v2)))
                    throw std::runtime_error("Display worker commit failed");
                const Json result = awaitDisplayWorkerMessage(*link, kDisplayResultWaitMs, apply, deadline, access);
                expectReply(result, "worker.display.result", op, "Display worker result correlation mismatch");
                const bool resultOk = isTrue(result, "ok");
                if (native) {
                    const Json& s = jsonMember(&result, "nativeStage");
                    const Json& e = jsonMember(&result, "nativeError");
                    if (!wholeIn(s, 0, v2 ? 9 : 7) || !wholeIn(e, 0, 4294967295.0))
                        throw std::runtime_error("Invalid display worker diagnostic");
                    const auto reportedStage = static_cast<std::uint32_t>(std::get<double>(s));
                    const auto reportedError = static_cast<std::uint32_t>(std::get<double>(e));
                    if (resultOk && (reportedStage != 0 || reportedError != 0))
                        throw std::runtime_error("Invalid display worker diagnostic");
                    stage = reportedStage;
                    error = reportedError;
                    if (v2 && !jsonMember(&result, "v2").isNull()) {
                        out.v2 = parseDisplayResultV2(result);
                        if (!out.v2) throw std::runtime_error("Invalid display worker diagnostic");
                    }
                    if (v2 && stage != 0) stage += 100;
                }
                out.state = parseDisplayState(jsonMember(&result, "display"));
                out.desktopAvailable = isTrue(result, "desktopAvailable");
                out.ok = resultOk && virtualDisplayReady(out.state) &&
                         out.state.monitors.size() == static_cast<std::size_t>(op.count);
                out.reason = out.ok ? std::string() : hostDisplayFailureCode(jsonString(&jsonMember(&result, "reason")));
            }
        }
    } catch (...) {
        out.ok = false;
        out.reason = "worker_failed";
        if (native && stage == 0) stage = 9;
    }
    if (op.cancelRequested.load()) {
        out.ok = false;
        out.reason = "operation_cancelled";
    }
    if (!qualifies()) {
        out.ok = false;
        out.reason = "no_interactive_session";
        out.state = DisplayState{};
        out.desktopAvailable = false;
    }
    if (native) {
        const NativeCountRequest request{op.correlation.operationId, op.correlation.nonce, op.count};
        bool finished = false;
        if (out.desktopAvailable && virtualDisplayReady(out.state)) {
            try {
                finished = access.finishCountChange && access.finishCountChange(request, out.ok);
            } catch (...) {
                finished = false;
            }
        }
        if (finished) {
            bool available = false;
            try {
                available = isTrue(parseControlJson(access.nativeStateJson()), "countControlAvailable");
            } catch (...) {
            }
            out.state.monitorControlSupported = available ? 1 : 0;
        } else {
            if (stage == 0) stage = 8;
            try {
                if (access.rollbackPendingCount) access.rollbackPendingCount(request);
            } catch (...) {
            }
            out.state.activeDisplay = 0;
            out.state.viewportProvisioning = 0;
            out.state.monitorControlSupported = 0;
            bool recovery = true;
            bool pending = true;
            readNativeFlags(access, recovery, pending);
            out.state.recoveryRequired = recovery ? 1 : 0;
            out.state.configurationPending = pending ? 1 : 0;
            out.state.error = recovery ? "native_topology_recovery_required" : "native_display_not_ready";
            // A change the worker reported done but the display never confirmed is a failed
            // configuration, never a result without a reason.
            if (out.ok || out.reason.empty()) out.reason = "display_configuration_failed";
            out.ok = false;
        }
    }
    if (!out.ok && out.reason.empty()) out.reason = "display_configuration_failed";
    out.nativeStage = stage;
    out.nativeError = error;
    return out;
}

std::optional<std::string> hostDisplayV2Request(const Json& message, bool applyPhase, std::int64_t deadlineMs,
                                                const PendingDisplayOperation& operation,
                                                const DisplayCountGateAccess& gate,
                                                const DisplayV2SizeOperation& resize) {
    const DisplayV2CountOperation count = [&](std::uint32_t requested) {
        return displayCountGate(static_cast<std::int32_t>(requested), operation, applyPhase, deadlineMs, gate);
    };
    const DisplayV2Dispatch dispatch = handleDisplayV2Request(message, applyPhase, resize, count, nullptr);
    if (!dispatch.handled) return std::nullopt;
    return dispatch.reply;
}

HostDisplayExchangeAccess serviceDisplayExchangeAccess(NativeDisplayService& native,
                                                       const PendingDisplayOperation& operation,
                                                       DisplayWorkerLauncher launch) {
    HostDisplayExchangeAccess a;
    a.launch = std::move(launch);
    a.steadyMs = [] { return steadyMilliseconds(); };
    auto facts = std::make_shared<ProcessFactsAccess>(platformProcessFactsAccess());
    auto console = [facts](std::uint32_t session) {
        return facts->activeConsoleSessionId() == session && activeUserSessionId(*facts) == session;
    };
    a.sessionQualifies = [console](std::uint32_t session) { return console(session) && isSessionUnlocked(session); };
    a.native = nativeDisplayModeEnabled();
    if (a.native) {
        std::lock_guard<std::mutex> lock(native.mutex());
        a.v2 = native.displayV2Locked();
    }
    NativeDisplayService* service = &native;
    const PendingDisplayOperation* op = &operation;
    DisplayCountGateAccess gate;
    gate.isSessionUnlocked = [](std::uint32_t session) { return isSessionUnlocked(session); };
    gate.activeConsoleSessionId = [facts] { return facts->activeConsoleSessionId(); };
    gate.activeUserSessionId = [facts] { return activeUserSessionId(*facts); };
    gate.steadyMs = a.steadyMs;
    gate.setOutputCount = [service](std::int32_t count) {
        return service->setOutputCount(static_cast<std::uint32_t>(count));
    };
    a.displayV2Request = [service, op, gate](const Json& message, bool applyPhase,
                                             std::int64_t deadline) -> std::optional<std::string> {
        return hostDisplayV2Request(message, applyPhase, deadline, *op, gate,
                                    [service](const std::string& id, std::uint32_t width, std::uint32_t height) {
                                        return service->resizeOutput(id, width, height);
                                    });
    };
    a.nativeCountRequest = [service, op, console, steady = a.steadyMs](
                               const Json& message, bool applyPhase, std::int64_t deadline) -> std::optional<std::string> {
        NativeCountAuthorization authorization;
        authorization.operationId = op->correlation.operationId;
        authorization.nonce = op->correlation.nonce;
        authorization.count = op->count;
        authorization.deadline = deadline;
        authorization.authorized = applyPhase;
        authorization.notCancelled = !op->cancelRequested.load();
        const std::uint32_t session = op->sessionId;
        authorization.consoleActive = console(session);
        authorization.unlocked = isSessionUnlocked(session);
        try {
            authorization.scope = recoveryScopeForSession(session);
        } catch (...) {
            authorization.scope.reset();
        }
        authorization.clock = steady;
        const NativeChangeDispatch dispatch = answerWorkerNativeCount(message, authorization, service);
        if (!dispatch.claimed) return std::nullopt;
        return dispatch.reply;
    };
    a.finishCountChange = [service](const NativeCountRequest& request, bool succeeded) {
        return service->finishCountChange(request, succeeded);
    };
    a.rollbackPendingCount = [service](const NativeCountRequest& request) { service->rollbackPendingCountOf(request); };
    a.nativeStateJson = [service] { return service->stateJson(); };
    return a;
}

}  // namespace host
