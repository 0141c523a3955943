#include "clipboard/redirect/clipboard_diagnostics.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "clipboard/model/system/clipboard_open.h"
#include "clipboard/redirect/clipboard_codec.h"
#include "clipboard/redirect/clipboard_worker.h"
#include "foundation/events/event_log.h"

namespace host {

namespace {

constexpr std::uint32_t kEntryCountCause = 19;  // clipboardCauseCode("clipboard_entry_count_limit")

// A present, finite, whole number in 0..bound.
bool readBounded(const Json& message, std::string_view key, double bound, std::uint64_t& out) {
    const Json& value = jsonMember(&message, key);
    if (!value.isNumber()) return false;
    const double v = std::get<double>(value);
    if (!std::isfinite(v) || v < 0 || v > bound || std::floor(v) != v) return false;
    out = static_cast<std::uint64_t>(v);
    return true;
}

}  // namespace

ClipboardEventSink operationalClipboardEvents() {
    return [](const std::vector<std::pair<const char*, std::uint64_t>>& values) {
        std::vector<OperationalEventValue> record;
        for (const auto& [key, value] : values) record.push_back({key, value});
        appendOperationalEvent("hostAction", record.data(), record.data() + record.size(), false);
    };
}

bool recordClipboardDiagnostic(const Json& message, const std::string& sessionId, const ClipboardEventSink& sink) {
    if (jsonString(&jsonMember(&message, "type")) != "clip.diag") return false;
    const Json& session = jsonMember(&message, "sessionId");
    if (!session.isString() || std::get<std::string>(session) != sessionId) return false;
    std::uint64_t stage = 0, error = 0, cause = 0, format = 0, items = 0, kib = 0, win32 = 0, expected = 0;
    const bool valid = readBounded(message, "stage", 99, stage) && readBounded(message, "error", 255, error) &&
                       readBounded(message, "cause", 255, cause) && readBounded(message, "format", 9, format) &&
                       readBounded(message, "items", 65535, items) && readBounded(message, "kib", 4294967295.0, kib);
    if (!valid || stage < 1) return false;
    const Json& win32Value = jsonMember(&message, "win32");
    if (win32Value.isNumber() && !readBounded(message, "win32", 4294967295.0, win32)) return false;
    if (!jsonMember(&message, "expected").isNull() && !readBounded(message, "expected", 200000, expected)) return false;
    std::uint64_t dropped = 0;
    if (!jsonMember(&message, "dropped").isNull() && !readBounded(message, "dropped", 4294967295.0, dropped))
        return false;
    const Json& ok = jsonMember(&message, "ok");
    if (!ok.isBool()) return false;
    if (expected >= 1 && (std::get<bool>(ok) || cause != kEntryCountCause)) return false;
    // Only failures are held back.
    if (dropped >= 1 && std::get<bool>(ok)) return false;
    std::vector<std::pair<const char*, std::uint64_t>> values = {
        {"action", 253}, {"stage", stage},   {"ok", std::get<bool>(ok) ? 1u : 0u}, {"error", error}, {"cause", cause},
        {"win32", win32}, {"format", format}, {"items", items},                    {"kib", kib}};
    if (expected >= 1) values.emplace_back("expected", expected);
    if (dropped >= 1) values.emplace_back("dropped", dropped);
    if (sink) sink(values);
    return true;
}

// ---- The worker's side ----

void ClipboardWorker::sendDiag(std::uint32_t stage, bool ok, std::uint32_t error, std::uint32_t cause, bool pullMode,
                               std::uint32_t win32) {
    if (stopped_.load()) return;
    // A client can have every one of its messages refused, and each refusal would write an
    // event: past the first few of a stage in a period they are only counted, so a burst of odd
    // messages cannot rotate the host's earlier events away, and a failure that goes on for days
    // is still seen each period with the count of those held back.
    std::uint64_t dropped = 0;
    const bool budgeted = !ok && stage < failureBudgets_.size();
    if (budgeted) {
        const std::uint64_t now = access_.tickCount ? access_.tickCount() : 0;
        std::lock_guard lock(failureBudgetLock_);
        FailureBudget& budget = failureBudgets_[stage];
        // A tick behind the period's start counts as a new period too.
        if (!budget.started || now < budget.periodStart || now - budget.periodStart >= kFailureDiagnosticsPeriodMs) {
            budget.started = true;
            budget.periodStart = now;
            budget.sent = 0;
        }
        if (budget.sent >= kFailureDiagnosticsSent) {
            ++budget.held;
            return;
        }
        ++budget.sent;
        dropped = std::exchange(budget.held, 0);
    }
    try {
        const bool withExpected = !ok && cause == kEntryCountCause && transferDiag_.expected != 0;
        const std::uint64_t format = pullMode ? 6 : transferDiag_.format;
        const std::uint64_t items = pullMode ? 0 : std::min<std::uint64_t>(transferDiag_.items, 65535);
        const std::uint64_t kib = pullMode ? 0 : std::min<std::uint64_t>(transferDiag_.bytes / 1024, 4294967295ULL);
        std::string text = "{\"type\":\"clip.diag\",\"sessionId\":" + sessionQuoted() +
                           ",\"stage\":" + std::to_string(stage) + ",\"ok\":" + (ok ? "true" : "false") +
                           ",\"error\":" + std::to_string(error) + ",\"cause\":" + std::to_string(cause) +
                           ",\"win32\":" + std::to_string(win32) + ",\"format\":" + std::to_string(format) +
                           ",\"items\":" + std::to_string(items) + ",\"kib\":" + std::to_string(kib);
        if (withExpected) text += ",\"expected\":" + std::to_string(transferDiag_.expected);
        if (dropped != 0) text += ",\"dropped\":" + std::to_string(std::min<std::uint64_t>(dropped, 4294967295ULL));
        text += "}";
        sendToService_(text);
    } catch (...) {
        // Still held back: the next one sent counts them.
        if (budgeted && dropped != 0) {
            std::lock_guard lock(failureBudgetLock_);
            failureBudgets_[stage].held += dropped;
        }
    }
}

void ClipboardWorker::sendWatchDiag(std::uint32_t stage, std::uint32_t error, std::uint32_t items) {
    if (stopped_.load()) return;
    try {
        sendToService_("{\"type\":\"clip.diag\",\"sessionId\":" + sessionQuoted() + ",\"stage\":" + std::to_string(stage) +
                       ",\"ok\":" + (stage == 10 || stage == 11 ? "true" : "false") + ",\"error\":" +
                       std::to_string(error) + ",\"cause\":0,\"format\":0,\"items\":" + std::to_string(items) +
                       ",\"kib\":0}");
    } catch (...) {
    }
}

void ClipboardWorker::openTransferDiag(bool outgoing, std::uint32_t format, std::uint64_t items, std::uint64_t bytes) {
    transferDiag_.open = true;
    transferDiag_.outgoing = outgoing;
    transferDiag_.format = format;
    transferDiag_.items = items;
    transferDiag_.bytes = bytes;
    sendDiag(outgoing ? 2 : 1, true, 0, 0, false, 0);
}

void ClipboardWorker::closeTransferDiag() {
    if (!transferDiag_.open) return;
    transferDiag_.open = false;
    sendDiag(transferDiag_.outgoing ? 4 : 3, true, 0, 0, false, 0);
}

void ClipboardWorker::failTransferDiag(const Json& message, const std::string& failureText,
                                       const std::string& publicReason) {
    const std::string requestId = jsonString(&jsonMember(&message, "requestId"));
    const std::string type = jsonString(&jsonMember(&message, "type"));
    const bool pull = isPullRequestId(requestId);
    std::uint32_t stage = 0;
    if (transferDiag_.open) {
        stage = pull ? 9 : (transferDiag_.outgoing ? 6 : 5);
    } else if (pull) {
        stage = 9;
    } else if (type == "clipboard.read") {
        stage = 6;
    } else if (type == "clipboard.begin" || type == "clipboard.offer") {
        stage = 5;
    }
    const std::int32_t remote = remoteFailure_.exchange(0);
    if (stage == 0) return;
    const std::uint32_t cause = failureText.empty() ? 255 : clipboardCauseCode(failureText);
    if (remote != 0) {
        if (remote == 1000) {
            sendDiag(8, false, 0, cause, pull, 0);
        } else {
            sendDiag(7, false, static_cast<std::uint32_t>(remote), cause, pull, 0);
        }
    } else {
        const std::uint32_t error =
            clipboardFailureCode(transferCancelled_.load() ? std::string("clipboard_cancelled") : publicReason);
        sendDiag(stage, false, error, cause, pull, host::clipboard::lastFailureDetail);
    }
    if (!pull) transferDiag_.open = false;
}

}  // namespace host
