#include "display/virtual/native_change_request.h"

#include <array>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "display/virtual/native_change.h"
#include "display/virtual/native_display_state.h"

namespace host {

namespace {

// What differs between the request families; the exchange itself is shared.
struct RequestFamily {
    std::string_view replyType;
    std::array<std::string_view, 5> phases;  // prepare, commit, rollback, restored, unchanged (may be empty)
    std::string body;                        // the request's own members, no braces
    bool wellFormed = false;
    std::function<bool(const Json& reply)> echoes;  // may throw: a refused echo
    // Target checks of an accepted prepare or commit reply.
    std::function<bool(const std::vector<NativeDisplayTarget>& targets)> targetsFit;
};

enum Phase { kPrepare, kCommit, kRollback, kRestored, kUnchanged };

int phaseOf(const RequestFamily& family, const std::string& type) {
    for (int i = 0; i < 5; ++i)
        if (!family.phases[i].empty() && family.phases[i] == type) return i;
    return -1;
}

bool boolMember(const Json& message, std::string_view key, bool& out) {
    const Json& value = jsonMember(&message, key);
    if (!value.isBool()) return false;
    out = std::get<bool>(value);
    return true;
}

NativeWorkerViewportReply exchange(const RequestFamily& family, const std::string& type, const std::string& leaseKey,
                                   bool windowsVerified, const std::string& baselineText,
                                   const StreamResizeBudget& budget, const NativeRequestPipe& pipe) {
    NativeWorkerViewportReply reply;
    const int phase = phaseOf(family, type);
    if (phase < 0 || !family.wellFormed ||
        (phase != kRollback && (leaseKey.empty() || leaseKey.size() > kNativeLeaseKeyLimit))) {
        reply.reason = "invalid_native_change";
        return reply;
    }
    try {
        if (budget.spent()) throw std::runtime_error("resize_failed");
        std::string text = "{\"type\":" + jsonQuote(type) + "," + family.body + ",\"leaseKey\":" + jsonQuote(leaseKey) +
                           ",\"windowsVerified\":" + (windowsVerified ? "true" : "false");
        if (phase == kPrepare || phase == kUnchanged) text += ",\"baseline\":" + jsonQuote(baselineText);
        text += "}";
        if (text.size() > kNativeRequestTextLimit) {
            reply.reason = "invalid_native_change";
            return reply;
        }
        reply.sent = true;
        reply.recoveryRequired = true;
        if (!pipe.send(text)) return reply;
        std::optional<Json> message;
        for (;;) {
            message = pipe.receive(budget.take(kNativeReplyWaitMs, 0));
            if (!message) return reply;
            if (jsonString(&jsonMember(&*message, "type")) == family.replyType) break;
            // Another message of the session while the worker waits: served when the family can.
            if (!pipe.handle || !pipe.handle(*message)) return reply;
        }
        const Json& answer = *message;
        if (jsonString(&jsonMember(&answer, "phase")) != type || !family.echoes(answer)) return reply;
        bool accepted = false, attempted = false, pending = false, recovery = false;
        if (!boolMember(answer, "accepted", accepted) || !boolMember(answer, "driverChangeAttempted", attempted) ||
            !boolMember(answer, "pending", pending) || !boolMember(answer, "recoveryRequired", recovery))
            return reply;
        const Json& snapshot = jsonMember(&answer, "snapshot");
        if (accepted) {
            const std::vector<NativeDisplayTarget> targets = parseNativeDisplayTargets(snapshot);
            const std::string key = nativeDisplayStateSignature(snapshot);
            if (phase == kUnchanged && (attempted || key != leaseKey)) return reply;
            if (recovery) return reply;
            const Json& configurationPending = jsonMember(&snapshot, "configurationPending");
            const bool expectPending = phase == kPrepare || phase == kRollback;
            if (!configurationPending.isBool() || std::get<bool>(configurationPending) != pending ||
                pending != expectPending)
                return reply;
            if ((phase == kPrepare || phase == kCommit) && !family.targetsFit(targets)) return reply;
        }
        reply.answered = true;
        reply.accepted = accepted;
        reply.driverChangeAttempted = attempted;
        reply.pending = pending;
        reply.recoveryRequired = recovery;
        reply.snapshot = snapshot;
        reply.reason = accepted ? "" : "native_change_rejected";
    } catch (...) {
    }
    return reply;
}

}  // namespace

NativeWorkerViewportReply sendNativeCountRequest(const NativeCountRequest& request, const std::string& type,
                                                 const std::string& leaseKey, bool windowsVerified,
                                                 const std::string& baselineText, const StreamResizeBudget& budget,
                                                 const NativeRequestPipe& pipe) {
    RequestFamily family;
    family.replyType = "worker.native.count.reply";
    family.phases = {"worker.native.count.prepare", "worker.native.count.commit", "worker.native.count.rollback",
                     "worker.native.count.restored", ""};
    family.body = nativeCountRequestText(request);
    family.wellFormed = nativeCountRequestRoundTrips(request);
    family.echoes = [&](const Json& reply) { return parseNativeCountRequest(reply) == request; };
    family.targetsFit = [&](const std::vector<NativeDisplayTarget>& targets) {
        return targets.size() == static_cast<std::size_t>(request.count);
    };
    // The count family's reply is the next frame: nothing else is served meanwhile.
    NativeRequestPipe countPipe{pipe.send, pipe.receive, {}};
    return exchange(family, type, leaseKey, windowsVerified, baselineText, budget, countPipe);
}

NativeRequestPipe nativeWorkerPipe(const PipeHandle& pipe, const std::atomic<bool>& stopFlag, std::mutex& writeMutex,
                                   std::function<bool(const Json&)> handle) {
    NativeRequestPipe bundle;
    bundle.send = [pipe, &stopFlag, &writeMutex](const std::string& text) {
        return writePipeMessage(pipe, true, std::vector<std::uint8_t>(text.begin(), text.end()), stopFlag, writeMutex,
                                nullptr);
    };
    bundle.receive = [pipe, &stopFlag](std::uint32_t timeoutMs) -> std::optional<Json> {
        bool isText = false;
        std::vector<std::uint8_t> payload;
        if (!readPipeMessage(pipe, isText, payload, stopFlag, timeoutMs, nullptr, nullptr) || !isText ||
            payload.size() > kNativeRequestTextLimit)
            return std::nullopt;
        return parseControlJson(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    };
    bundle.handle = std::move(handle);
    return bundle;
}

}  // namespace host
