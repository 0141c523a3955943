/*
 * Moves a Windows session to the console through two cooperating ends that exchange JSON messages.
 * The service end sends a prepare message, waits for the worker's "prepared" answer, checks that
 * nothing has changed, sends apply, and then judges the outcome by its own look at the sessions.
 * The worker end checks the prepare message against the session it runs in, waits for apply and
 * only then asks Windows to connect. Both ends tie their messages to one operation correlation and
 * one absolute deadline in milliseconds, so they have to read the same clock.
 */
#include "host/bridge/session/console_transfer_protocol.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "accounts/console_sessions.h"
#include "accounts/local_accounts.h"
#include "display/virtual/display_status.h"
#include "display/virtual/native/native_display_service.h"
#include "foundation/platform/windows_error.h"
#include "foundation/text/text.h"
#include "host/bridge/reports/console_reasons.h"

namespace host {
namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

// Accepts 1 to 4294967294, the same range parseStreamConsoleBinding demands of a session id, so a
// binding written here is not refused there for its id.
bool validSession(std::uint32_t id) { return id != 0 && id != 0xFFFFFFFFu; }

std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A whole JSON number in [minimum, maximum]; nothing for anything else or a missing member.
std::optional<double> wholeMember(const Json& object, std::string_view name, double minimum, double maximum) {
    // A missing member fails the number test below, so callers handle absent, mistyped, fractional
    // and out-of-range values through one empty result.
    const Json& value = jsonMember(&object, name);
    if (!value.isNumber()) return std::nullopt;
    const double number = std::get<double>(value);
    if (!isWholeNumberInRange(number, minimum, maximum)) return std::nullopt;
    return number;
}

// The type goes into the JSON unescaped, so it has to be a plain literal. The reason is blanked
// when ok is true and otherwise passes through knownConsoleReason before it is quoted.
std::string workerReplyText(const char* type, const DisplayOperationCorrelation& correlation, bool ok, bool attempted,
                            const std::string& reason, std::uint32_t systemError) {
    return std::string("{\"type\":\"") + type + "\"," + displayOperationCorrelationJson(correlation) +
           ",\"ok\":" + flag(ok) + ",\"attempted\":" + flag(attempted) +
           ",\"reason\":" + jsonQuote(ok ? std::string() : knownConsoleReason(reason)) +
           ",\"systemError\":" + std::to_string(systemError) + "}";
}

struct WorkerReply {
    bool ok = false;
    bool attempted = false;
    std::string reason;
    std::uint32_t systemError = 0;
};

// Waits for one reply, for no longer than what is left of the operation's deadline, and throws
// unless it is the expected step of this very operation. A late, absent or oversized reply becomes
// "console_timeout"; one with wrong members becomes "worker_failed".
WorkerReply readWorkerConsoleReply(ConsoleWorkerLink& link, const ConsoleOperation& operation,
                                   const ConsoleTransferServiceAccess& access, const char* expectedType) {
    const std::int64_t remaining = operation.workerDeadline.load() - access.nowMs();
    if (remaining <= 0) throw std::runtime_error("console_timeout");
    const std::optional<std::string> text = link.receive(remaining);
    if (!text || text->size() > kConsoleWorkerReplyMaxBytes) throw std::runtime_error("console_timeout");
    const Json reply = parseControlJson(*text);
    const Json& ok = jsonMember(&reply, "ok");
    const Json& attempted = jsonMember(&reply, "attempted");
    const std::optional<double> systemError = wholeMember(reply, "systemError", 0, 4294967295.0);
    // An ok reply carrying a nonzero systemError contradicts itself and is refused like a
    // malformed one.
    if (!reply.isObject() || jsonString(&jsonMember(&reply, "type")) != expectedType ||
        !operation.correlation.matches(reply) || !ok.isBool() || !attempted.isBool() || !systemError ||
        (std::get<bool>(ok) && *systemError != 0)) {
        throw std::runtime_error("worker_failed");
    }
    WorkerReply result;
    result.ok = std::get<bool>(ok);
    result.attempted = std::get<bool>(attempted);
    result.reason = result.ok ? std::string() : knownConsoleReason(jsonString(&jsonMember(&reply, "reason")));
    result.systemError = static_cast<std::uint32_t>(*systemError);
    return result;
}

}  // namespace

// For answers given without a transfer attempt: attempted is fixed to false and there is no
// systemError member, unlike consoleFinalResult.
std::string consoleImmediateResult(const DisplayOperationCorrelation& correlation, bool ok, const std::string& reason) {
    return "{\"type\":\"host.console.result\"," + displayOperationCorrelationJson(correlation) +
           ",\"ok\":" + flag(ok) + ",\"attempted\":false,\"reason\":" +
           jsonQuote(ok ? std::string() : knownConsoleReason(reason)) + "}";
}

// A success is written with an empty reason and systemError 0 whatever the caller passes, so an
// error code left from an earlier step can't show up beside ok.
std::string consoleFinalResult(const DisplayOperationCorrelation& correlation, bool ok, bool attempted,
                               const std::string& reason, std::uint32_t systemError) {
    return "{\"type\":\"host.console.result\"," + displayOperationCorrelationJson(correlation) +
           ",\"ok\":" + flag(ok) + ",\"attempted\":" + flag(attempted) +
           ",\"reason\":" + jsonQuote(ok ? std::string() : knownConsoleReason(reason)) +
           ",\"systemError\":" + std::to_string(ok ? 0u : systemError) + "}";
}

// Writes the four members parseStreamConsoleBinding expects, and throws rather than send a binding
// whose session id or SID that parser would refuse. A change to the members or limits has to be
// made in both.
std::string streamConsoleBindingJson(const StreamConsoleBinding& binding) {
    const std::optional<std::u16string> sid = sidToText(binding.userSid);
    if (!validSession(binding.sessionId) || !sid || binding.userSid.size() > 68) {
        throw std::runtime_error("windows_session_unknown");
    }
    return "{\"sessionId\":" + std::to_string(binding.sessionId) +
           ",\"authenticationLow\":" + std::to_string(binding.authenticationLow) +
           ",\"authenticationHigh\":" + std::to_string(binding.authenticationHigh) + ",\"userSid\":" +
           jsonQuote(toUtf8(*sid)) + "}";
}

StreamConsoleBinding parseStreamConsoleBinding(const Json& value) {
    auto unknown = [] { return std::runtime_error("windows_session_unknown"); };
    // Four members are required by name below, so a count of exactly four also rules out unknown
    // extras.
    if (!value.isObject() || std::get<JsonObject>(value).size() != 4) throw unknown();
    const auto session = wholeMember(value, "sessionId", 1, 4294967294.0);
    const auto low = wholeMember(value, "authenticationLow", 0, 4294967295.0);
    // The high part is signed while the low part is unsigned, hence the different ranges; each
    // matches the integer type it is cast to at the end.
    const auto high = wholeMember(value, "authenticationHigh", -2147483648.0, 2147483647.0);
    const Json& sidText = jsonMember(&value, "userSid");
    if (!session || !low || !high || !sidText.isString()) throw unknown();
    const std::string& text = std::get<std::string>(sidText);
    if (text.empty() || text.size() > 184) throw unknown();
    const std::optional<std::vector<std::uint8_t>> sid = sidFromText(toWide(text));
    if (!sid || sid->empty() || sid->size() > 68) throw unknown();
    return {static_cast<std::uint32_t>(*session), static_cast<std::uint32_t>(*low), static_cast<std::int32_t>(*high),
            *sid};
}

// Runs the service end and turns every exception caught from the exchange into a result text. The
// worker's replies supply attempted and systemError, but success is set only when the service
// itself sees the same source binding ready.
std::string runConsoleTransferProtocol(ConsoleOperation& op, const ConsoleTransferServiceAccess& access) {
    bool succeeded = false;
    bool attempted = false;
    bool applySent = false;
    bool workerAttempted = false;
    std::uint32_t systemError = 0;
    std::string reason;
    std::unique_ptr<ConsoleWorkerLink> link;
    // Both values are atomics loaded anew on each call, so a cancel or a changed deadline set by
    // another thread takes effect at the next check.
    auto cancelledOrLate = [&] { return op.cancelled.load() || access.nowMs() >= op.workerDeadline.load(); };
    try {
        link = access.launchWorker(op.readiness.binding.sessionId, op.cancelled);
        const std::string prepare = "{\"type\":\"worker.console.prepare\"," +
                                    displayOperationCorrelationJson(op.correlation) +
                                    ",\"sourceBinding\":" + streamConsoleBindingJson(op.readiness.binding) +
                                    ",\"consoleSessionId\":" +
                                    std::to_string(static_cast<std::uint32_t>(op.readiness.consoleSessionId)) +
                                    ",\"workerDeadlineMs\":" + std::to_string(op.workerDeadline.load()) + "}";
        // A lapsed deadline and a failed send are reported as "operation_cancelled" here too, not
        // just a real cancel.
        if (cancelledOrLate() || !link->send(prepare)) throw std::runtime_error("operation_cancelled");
        const WorkerReply prepared = readWorkerConsoleReply(*link, op, access, "worker.console.prepared");
        systemError = prepared.systemError;
        workerAttempted = prepared.attempted;
        if (!prepared.ok) throw std::runtime_error(prepared.reason);
        if (cancelledOrLate()) throw std::runtime_error("operation_cancelled");
        // Time has passed since op.readiness was taken, so the state is read again before apply. A
        // different console session, another source binding or lost eligibility stops the
        // operation while nothing has been moved.
        const WindowsSessionReadiness again = access.readiness();
        if (!op.readiness.eligible || !again.eligible || again.consoleSessionId != op.readiness.consoleSessionId ||
            !sameSourceBinding(again.binding, op.readiness.binding)) {
            throw std::runtime_error("console_binding_changed");
        }
        // Set before the send, because a send that reports failure may still have reached the
        // worker. From here an exception yields attempted true, even when no result ever arrives.
        applySent = true;
        if (!link->send("{\"type\":\"worker.console.apply\"," + displayOperationCorrelationJson(op.correlation) + "}")) {
            throw std::runtime_error("worker_failed");
        }
        const WorkerReply result = readWorkerConsoleReply(*link, op, access, "worker.console.result");
        workerAttempted = result.attempted;
        systemError = result.systemError;
        attempted = result.attempted;
        reason = result.reason;
        // Looks until the session is ready, locked, or time runs out. A failed worker result still
        // gets one look, so a move that took effect despite the error counts as success; only an
        // ok result is worth waiting on.
        while (!cancelledOrLate()) {
            const WindowsSessionReadiness now = access.readiness();
            if (now.ready && sameSourceBinding(now.binding, op.readiness.binding)) {
                succeeded = true;
                reason.clear();
                break;
            }
            if (now.reason == "windows_session_locked") {
                reason = now.reason;
                break;
            }
            if (!result.ok) break;
            access.wait();
        }
        // An ok result leaves the reason empty, so running out of time after it ends here as
        // pending.
        if (!succeeded && reason.empty()) reason = "console_transfer_pending";
    } catch (const WindowsOperationError& error) {
        reason = "worker_failed";
        systemError = error.code;
        attempted = workerAttempted || applySent;
    } catch (const std::exception& error) {
        reason = knownConsoleReason(error.what());
        attempted = workerAttempted || applySent;
    } catch (...) {
        reason = "worker_failed";
        attempted = workerAttempted || applySent;
    }
    // Cancellation overrides even a success found by the loop, but attempted keeps its value so
    // the caller still learns that a move may have happened.
    if (op.cancelled.load()) {
        succeeded = false;
        reason = "operation_cancelled";
    }
    return consoleFinalResult(op.correlation, succeeded, attempted, reason, systemError);
}

// Runs the worker end. A prepare message that can't be read throws to the caller without a reply;
// once the deadline check has passed, failures are answered through reply or end in a silent
// return.
void prepareStreamConsoleWorker(const Json& message, const StreamConsoleWorkerAccess& access) {
    const DisplayOperationCorrelation correlation = readDisplayOperationCorrelation(message);
    const StreamConsoleBinding binding = parseStreamConsoleBinding(jsonMember(&message, "sourceBinding"));
    const auto console = wholeMember(message, "consoleSessionId", 1, 4294967294.0);
    // The upper bound is 2^53 - 1, up to which a double holds every whole number exactly, so the
    // cast to a 64-bit integer loses nothing.
    const auto deadlineValue = wholeMember(message, "workerDeadlineMs", 1, 9007199254740991.0);
    if (!console || static_cast<std::uint32_t>(*console) == binding.sessionId || !deadlineValue) {
        throw std::runtime_error("windows_session_unknown");
    }
    const std::uint32_t consoleSessionId = static_cast<std::uint32_t>(*console);
    const std::int64_t deadline = static_cast<std::int64_t>(*deadlineValue);

    bool attempted = false;
    std::uint32_t systemError = 0;
    const char* phase = "worker.console.prepared";
    // Captures by reference, so each call reports the current phase, attempted and systemError. A
    // failure before phase changes is answered as "prepared", a later one as "result", which is
    // the type the service is then waiting for.
    auto reply = [&](bool ok, const std::string& reason) {
        return access.send(workerReplyText(phase, correlation, ok, attempted, reason, systemError));
    };

    const std::int64_t start = access.now();
    // The deadline has to lie 1 to 20000 ms ahead. With start 1000000, a deadline of 1015000
    // passes, while 1020001 and 1000000 are both refused.
    if (deadline - start > 20000 || access.stopping() || deadline <= start) {
        reply(false, "console_timeout");
        return;
    }
    auto continueCheck = [&] {
        if (access.stopping() || deadline <= access.now()) throw std::runtime_error("operation_cancelled");
    };
    auto sameSession = [&] {
        if (!sameSourceBinding(access.currentBinding(), binding)) throw std::runtime_error("console_binding_changed");
    };
    auto guardedObserve = [&] {
        continueCheck();
        sameSession();
        const ConsoleTransferObservation o = access.observe();
        // After the move the console id equals the source id and no longer the prepared one.
        // Moving session 2 to console 1 reads 2 and 1 before, 2 and 2 after; the second pair
        // passes only if the session is active with protocol 0.
        const bool moved = o.sourceSessionId == o.consoleSessionId && o.sourceProtocol == 0 && o.sourceActive;
        if (o.sourceSessionId != binding.sessionId || !(o.consoleSessionId == consoleSessionId || moved)) {
            throw std::runtime_error("console_binding_changed");
        }
        return o;
    };
    try {
        const std::string blocker = consoleTransferBlocker(guardedObserve(), true);
        if (!blocker.empty()) {
            reply(false, blocker == "administrator_required" ? blocker : "console_binding_changed");
            return;
        }
        // The service sends apply only after this answer, so if it can't be delivered there is
        // nothing to wait for.
        if (!reply(true, "")) return;
        phase = "worker.console.result";
        const std::int64_t remaining = deadline - access.now();
        if (remaining <= 0) return;
        // Waits at most 5 seconds for apply, or less if the deadline is nearer: 12000 ms left
        // gives 5000, 3000 gives 3000.
        const std::optional<Json> apply = access.receive(std::min<std::int64_t>(remaining, 5000));
        // Without a matching apply in time the worker leaves silently, having asked Windows for
        // nothing. Stop and deadline are checked again because the wait may have used up the time.
        if (!apply || !correlation.matches(*apply) || jsonString(&jsonMember(&*apply, "type")) != "worker.console.apply" ||
            access.stopping() || deadline <= access.now()) {
            return;
        }
        ConsoleTransferAccess transfer;
        transfer.observe = guardedObserve;
        transfer.connect = [&](std::uint32_t source, std::uint32_t target) {
            continueCheck();
            sameSession();
            // Set after the checks and before the call: a refusal by the checks leaves it
            // unchanged, while a connect that throws is still reported as attempted.
            attempted = true;
            return access.connect(source, target);
        };
        transfer.wait = access.wait;
        const ConsoleTransferResult result = requireConsoleTransfer(transfer, binding.sessionId, consoleSessionId, true);
        reply(result.completed, result.completed ? "" : "console_transfer_pending");
    } catch (const WindowsOperationError& error) {
        // Keeps the Windows error code so that the reply carries it to the service.
        systemError = error.code;
        reply(false, "console_transfer_failed");
    } catch (const std::exception& error) {
        const std::string text = error.what();
        reply(false, text == "console_transfer_rejected" ? "console_transfer_failed" : text);
    } catch (...) {
        reply(false, "worker_failed");
    }
}

// Binds the worker's hooks to the real system, leaving the message pipe and the stop signal to the
// caller.
StreamConsoleWorkerAccess platformStreamConsoleWorkerAccess(std::function<bool(const std::string&)> send,
                                                            std::function<std::optional<Json>(std::int64_t)> receive,
                                                            std::function<bool()> stopping) {
    StreamConsoleWorkerAccess access;
    access.send = std::move(send);
    access.receive = std::move(receive);
    access.stopping = std::move(stopping);
    access.currentBinding = [] { return currentStreamConsoleBinding(); };
    access.observe = [] { return observeConsoleTransfer(displayStatus(), nativeDisplayModeEnabled()); };
    access.connect = [](std::uint32_t source, std::uint32_t console) {
        const std::uint32_t code = platformConsoleSessionApi().connectSession(source, console);
        // Code 0 means success; any other code is thrown so that prepareStreamConsoleWorker can
        // put it in the reply's systemError.
        if (code != 0) throw WindowsOperationError("WTSConnectSessionW", code);
        return true;
    };
    access.now = steadyMs;
    access.wait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    return access;
}

}  // namespace host
