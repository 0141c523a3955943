#include "display/virtual/worker/native_change_request.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "display/virtual/native/native_change.h"
#include "display/virtual/native/native_display_state.h"

namespace host {

namespace {

// What differs between the request families; the exchange itself is shared.
struct RequestFamily {
    std::string_view replyType;
    std::array<std::string_view, 5> phases;  // prepare, commit, rollback, restored, unchanged (may be empty)
    std::string body;                        // the request's own members, no braces
    bool wellFormed = false;
    std::function<bool(const Json& reply)> echoes;  // may throw: a refused echo
    // Target checks of an accepted reply of that phase.
    std::function<bool(int phase, const std::vector<NativeDisplayTarget>& targets)> targetsFit;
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
            if (!family.targetsFit(phase, targets)) return reply;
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
    family.targetsFit = [&](int phase, const std::vector<NativeDisplayTarget>& targets) {
        return (phase != kPrepare && phase != kCommit) || targets.size() == static_cast<std::size_t>(request.count);
    };
    // The count family's reply is the next frame: nothing else is served meanwhile.
    NativeRequestPipe countPipe{pipe.send, pipe.receive, {}};
    return exchange(family, type, leaseKey, windowsVerified, baselineText, budget, countPipe);
}

NativeWorkerViewportReply sendNativeViewportRequest(const StreamResize& request, const std::string& type,
                                                    const std::string& leaseKey, bool windowsVerified,
                                                    const StreamResizeBudget& budget, const NativeRequestPipe& pipe,
                                                    const std::string& baselineText) {
    RequestFamily family;
    family.replyType = "worker.native.resize.reply";
    family.phases = {"worker.native.resize.prepare", "worker.native.resize.commit", "worker.native.resize.rollback",
                     "worker.native.resize.restored", "worker.native.resize.unchanged"};
    family.body = streamResizeFields(request);
    family.wellFormed = streamResizeRoundTrips(request);
    family.echoes = [&](const Json& reply) { return parseStreamResize(reply) == request; };
    family.targetsFit = [&](int phase, const std::vector<NativeDisplayTarget>& targets) {
        if (phase != kPrepare && phase != kCommit) return true;
        for (const NativeDisplayTarget& t : targets)
            if (t.id == request.monitor) return t.width == request.width && t.height == request.height;
        return false;
    };
    return exchange(family, type, leaseKey, windowsVerified, baselineText, budget, pipe);
}

NativeWorkerViewportReply sendNativeTracksRequest(const NativeTrackResize& request, const std::string& type,
                                                  const std::string& leaseKey, bool windowsVerified,
                                                  const std::string& baselineText, const StreamResizeBudget& budget,
                                                  const NativeRequestPipe& pipe) {
    RequestFamily family;
    family.replyType = "worker.native.tracks.resize.reply";
    family.phases = {"worker.native.tracks.resize.prepare", "worker.native.tracks.resize.commit",
                     "worker.native.tracks.resize.rollback", "worker.native.tracks.resize.restored",
                     "worker.native.tracks.resize.unchanged"};
    family.wellFormed = trackResizeRoundTrips(request);
    family.body = family.wellFormed ? nativeTrackResizeFields(request) : std::string();
    family.echoes = [&](const Json& reply) { return parseNativeTrackResize(reply) == request; };
    family.targetsFit = [&](int phase, const std::vector<NativeDisplayTarget>& targets) {
        if (targets.size() != request.tracks.size()) return false;
        for (const NativeTrack& track : request.tracks) {
            const auto t = std::find_if(targets.begin(), targets.end(),
                                        [&](const NativeDisplayTarget& target) { return target.id == track.id; });
            if (t == targets.end()) return false;
            if ((phase == kPrepare || phase == kCommit) && (t->width != track.width || t->height != track.height))
                return false;
        }
        return true;
    };
    return exchange(family, type, leaseKey, windowsVerified, baselineText, budget, pipe);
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

NativeWorkerViewportReply requestNativeWorkerViewport(const PipeHandle& pipe, const StreamResize& request,
                                                      const std::string& type, const std::string& leaseKey,
                                                      bool windowsVerified, const StreamResizeBudget& budget,
                                                      const std::atomic<bool>& stopFlag, std::mutex& writeMutex,
                                                      std::function<bool(const Json&)> handle,
                                                      const std::string& baselineText) {
    return sendNativeViewportRequest(request, type, leaseKey, windowsVerified, budget,
                                     nativeWorkerPipe(pipe, stopFlag, writeMutex, std::move(handle)), baselineText);
}

NativeWorkerViewportReply sendNativeUnchangedNotice(const std::variant<StreamResize, NativeTrackResize>& request,
                                                    const std::string& leaseKey, const StreamResizeBudget& budget,
                                                    const NativeRequestPipe& pipe, const std::string& baselineText) {
    if (const auto* tracks = std::get_if<NativeTrackResize>(&request))
        return sendNativeTracksRequest(*tracks, "worker.native.tracks.resize.unchanged", leaseKey, true, baselineText,
                                       budget, pipe);
    return sendNativeViewportRequest(std::get<StreamResize>(request), "worker.native.resize.unchanged", leaseKey, true,
                                     budget, pipe, baselineText);
}

}  // namespace host
