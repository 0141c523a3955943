/*
 * Decides when a restore attempt may start, runs it on its own thread and turns the worker's reply
 * into event values. schedule() raises the busy flag and hands run() to the thread, which lowers
 * the flag when the attempt ends. The attempts counter links the two: schedule() raises it before
 * the start, and a success in run() sets it back to 0.
 */
#include "display/v2/v2_restore_schedule.h"

#include <algorithm>
#include <cmath>

namespace host {
namespace {

// NaN, infinities, fractions and values outside the range give nothing. Callers cast the result to
// an unsigned integer, which is undefined for a double that does not fit.
std::optional<double> wholeIn(const Json& value, double min, double max) {
    if (!value.isNumber()) return std::nullopt;
    const double d = std::get<Json::kNumber>(value);
    if (!std::isfinite(d) || std::floor(d) != d || d < min || d > max) return std::nullopt;
    return d;
}

bool literalTrue(const Json& reply, const char* name) {
    const Json& v = jsonMember(&reply, name);
    return v.isBool() && std::get<Json::kBool>(v);
}

bool typeIs(const Json& message, const char* type) {
    const Json& t = jsonMember(&message, "type");
    return t.isString() && std::get<Json::kString>(t) == type;
}

}  // namespace

std::string displayV2RestoreRequestJson(bool discardStale) {
    return discardStale ? R"({"type":"worker.v2.restore","discardStale":true})" : R"({"type":"worker.v2.restore"})";
}

std::uint32_t restoreCount(const Json& reply, const char* name) {
    return static_cast<std::uint32_t>(wholeIn(jsonMember(&reply, name), 0, 64).value_or(0));
}

DisplayV2RestoreEvent displayV2RestoreEvent(const std::optional<Json>& reply) {
    DisplayV2RestoreEvent e;
    if (!reply) return e;
    const Json& r = *reply;
    const Json& outcome = jsonMember(&r, "outcome");
    const double o = outcome.isNumber() ? std::get<Json::kNumber>(outcome) : -1;
    e.ok = o == 0 || o == 1 || o == 2;
    e.changed = o == 2;
    e.stage = static_cast<std::uint32_t>(wholeIn(jsonMember(&r, "stage"), 0, 255).value_or(0));
    e.error = static_cast<std::uint32_t>(wholeIn(jsonMember(&r, "error"), 0, 4294967295.0).value_or(0));
    e.expected = restoreCount(r, "expected");
    e.missing = restoreCount(r, "missing");
    e.missingOwned = restoreCount(r, "missingOwned");
    e.fallback = restoreCount(r, "fallback");
    e.consoleExpected = literalTrue(r, "consoleExpected");
    e.consoleActive = literalTrue(r, "consoleActive");
    e.stale = restoreCount(r, "stale");
    e.remapped = literalTrue(r, "remapped");
    return e;
}

std::optional<Json> exchangeDisplayV2Restore(const DisplayV2RestoreChannel& channel, bool discardStale) {
    try {
        if (!channel.send(displayV2RestoreRequestJson(discardStale))) return std::nullopt;
        while (!channel.stopping || !channel.stopping()) {
            auto message = channel.receive();
            if (!message) return std::nullopt;
            const auto [handled, reply] = channel.packet ? channel.packet(*message) : std::pair<bool, std::string>{};
            // A display request is answered and the wait goes on; an empty answer marks a
            // malformed request and ends the exchange without a reply.
            if (handled) {
                if (reply.empty() || !channel.send(reply)) return std::nullopt;
                continue;
            }
            if (typeIs(*message, "worker.v2.restored")) return message;
            return std::nullopt;
        }
    } catch (...) {
    }
    return std::nullopt;
}

void DisplayV2RestoreScheduler::schedule(std::int64_t nowMs) {
    if (!hooks.enabled || !hooks.enabled()) return;
    if (busy || (hooks.blocked && hooks.blocked())) return;
    if (nowMs < nextRestoreMs) return;
    if (!archived) {
        archived = true;
        if (hooks.archiveLegacy) hooks.archiveLegacy();
    }
    if (!hooks.stateExists || !hooks.stateExists()) return;
    const auto session = hooks.consoleSession ? hooks.consoleSession() : std::nullopt;
    if (!session) return;
    const std::uint32_t d = attempts;
    // The delay doubles from 5 s: 5, 10, 20, 40, then 80 cut to 60 s. Capping the shift at 4 keeps
    // it from overflowing however long the failures last.
    nextRestoreMs = nowMs + std::min<std::int64_t>(std::int64_t{5000} << std::min<std::uint32_t>(d, 4), 60000);
    attempts = d + 1;
    // The last thread may have finished without being joined, and assigning to a joinable
    // std::thread terminates the process.
    join();
    if (!busy.exchange(true)) changed = true;
    try {
        thread = hooks.startThread([this, s = *session] { run(s); });
    } catch (...) {
        // Left set, the flag would hold off every display maintenance and stream session until
        // the service restarts.
        busy = false;
        changed = true;
        throw;
    }
}

void DisplayV2RestoreScheduler::run(std::uint32_t session) {
    try {
        // The counter already includes this attempt, so the sixth in a row without success is the
        // first that may discard a stale record.
        const bool ok = hooks.attempt && hooks.attempt(session, attempts >= 6);
        if (ok) attempts = 0;
        if (hooks.attemptFinished) hooks.attemptFinished();
    } catch (...) {
    }
    if (busy.exchange(false)) changed = true;
}

void DisplayV2RestoreScheduler::join() {
    if (thread.joinable()) thread.join();
}

}  // namespace host
