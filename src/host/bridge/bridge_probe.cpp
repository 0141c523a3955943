#include "host/bridge/bridge_probe.h"

#include <cmath>
#include <stdexcept>

#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/display_failure_codes.h"
#include "display/virtual/maintenance/display_state_parse.h"
#include "display/virtual/native_display_state.h"
#include "display/virtual/worker/native_worker_checks.h"
#include "foundation/platform/windows_error.h"
#include "foundation/time/clocks.h"

namespace host {

namespace {

bool isBool(const Json& object, const char* key) { return jsonMember(&object, key).isBool(); }

bool isFiniteNumber(const Json& object, const char* key) {
    const Json& value = jsonMember(&object, key);
    return value.isNumber() && std::isfinite(std::get<double>(value));
}

bool displayShapeValid(const Json& display) {
    if (!display.isObject()) return false;
    for (const char* key : {"installed", "deviceReady", "activeDisplay", "owned", "remoteSession",
                            "configurationPending", "rebootRequired", "recoveryRequired", "viewportProvisioning",
                            "monitorControlSupported", "clipboardSupported"})
        if (!isBool(display, key)) return false;
    for (const char* key : {"foreignDeviceCount", "width", "height", "left", "top"})
        if (!isFiniteNumber(display, key)) return false;
    return jsonMember(&display, "displayDeviceName").isString() && jsonMember(&display, "error").isString() &&
           jsonMember(&display, "displays").isArray();
}


}  // namespace

WorkerDisplayProbe readWorkerDisplayReply(const std::optional<std::pair<bool, std::vector<std::uint8_t>>>& frame) {
    WorkerDisplayProbe probe;
    probe.state.error = "viewport_probe_failed";
    if (!frame || !frame->first || frame->second.size() > 65536) return probe;
    try {
        const Json reply = parseControlJson(std::string(frame->second.begin(), frame->second.end()));
        const Json& display = jsonMember(&reply, "display");
        if (jsonString(&jsonMember(&reply, "type")) != "worker.display" || !isBool(reply, "desktopAvailable") ||
            !isBool(reply, "privileged") || !displayShapeValid(display))
            return probe;
        probe.state = parseDisplayState(display);
        probe.desktopAvailable = jsonBool(&jsonMember(&reply, "desktopAvailable"), false);
        probe.privileged = jsonBool(&jsonMember(&reply, "privileged"), false);
        const Json& attempted = jsonMember(&reply, "nativeActivationAttempted");
        probe.activationReported = attempted.isBool();
        probe.activationAttempted = attempted.isBool() && std::get<bool>(attempted);
        const Json& activation = jsonMember(&reply, "nativeActivation");
        if (!activation.isNull()) probe.diagnostic = parseNativeActivationDiagnostic(activation);
    } catch (const std::exception&) {
        // What was read stands; the error keeps its own text.
        return probe;
    }
    probe.state.error = displayFailureCode(probe.state.error);
    return probe;
}

WorkerDisplayProbe probeWorkerDisplay(const PipeIoAccess& io, const PipeHandle& pipe, std::int64_t timeoutMs,
                                      const std::function<bool()>& cancelled) {
    if (timeoutMs < 1 || timeoutMs > kWorkerProbeTimeoutMs) throw std::runtime_error("Invalid worker probe timeout");
    const std::int64_t deadline = steadyMilliseconds() + timeoutMs;
    const std::atomic<bool> stop{false};
    bool isText = false;
    std::vector<std::uint8_t> payload;
    const bool read = readPipeMessage(io, pipe, isText, payload, stop, timeoutMs, nullptr, nullptr);
    WorkerDisplayProbe probe;
    if (cancelled && cancelled()) {
        probe.cancelled = true;
        return probe;
    }
    if (!read && steadyMilliseconds() >= deadline) {
        probe.state.error = "viewport_probe_timeout";
        return probe;
    }
    if (!read) return readWorkerDisplayReply(std::nullopt);
    return readWorkerDisplayReply(std::make_pair(isText, std::move(payload)));
}

DisplayProbe NativeActivationProbe::run(std::uint32_t sessionId, const std::function<bool()>& cancelled) {
    // 1. Activate once per session and native display state.
    std::string marker;
    std::uint32_t generation = 0;
    bool activate = false;
    try {
        if (access_.nativeEnabled && access_.nativeEnabled()) {
            const Json state = access_.readState();
            marker = std::to_string(sessionId) + ":" + nativeDisplayStateSignature(state);
            const double g = jsonNumber(&jsonMember(&state, "generation"), 0);
            generation = g >= 0 && g <= 4294967295.0 ? static_cast<std::uint32_t>(g) : 0;
            std::lock_guard lock(mutex_);
            if (marker != marker_) {
                marker_ = marker;
                pending_ = true;
                activate = true;
            }
        }
    } catch (...) {
        marker.clear();
        generation = 0;
        activate = false;
    }

    // 2.-5. One probe worker, one request, one reply.
    WorkerDisplayProbe probe;
    probe.state.error = "viewport_probe_failed";
    bool attempted = false;
    bool exited = false;
    std::optional<NativeActivationDiagnostic> failure;
    {
        SessionWorkerSlots slots;
        std::atomic<bool> stop{false};
        std::unique_ptr<SessionWorker> worker;
        try {
            worker = access_.launchWorker(sessionId, stop, slots);
            const std::string request = activate ? "{\"type\":\"worker.native.activate\"}" : "{\"type\":\"worker.probe\"}";
            attempted = true;
            std::mutex writeMutex;
            if (writePipeMessage(access_.io, worker->pipe(), true, std::vector<std::uint8_t>(request.begin(), request.end()),
                                 stop, writeMutex, nullptr))
                probe = probeWorkerDisplay(access_.io, worker->pipe(), kWorkerProbeTimeoutMs, cancelled);
        } catch (const WindowsOperationError& e) {
            if (activate) failure = NativeActivationDiagnostic{"native_activation_worker_unavailable", e.code, attempted, false, {}};
        } catch (...) {
        }
        try {
            if (worker) worker->reap();
        } catch (...) {
        }
        exited = slots.exited;
    }

    // 7. The activation's outcome.
    if (activate) {
        std::optional<NativeActivationDiagnostic> diagnostic = probe.diagnostic ? probe.diagnostic : failure;
        if (!diagnostic)
            diagnostic = NativeActivationDiagnostic{"native_activation_worker_unavailable", 0,
                                                    attempted && !probe.activationReported, false, {}};
        if (access_.recordActivation) access_.recordActivation(generation, *diagnostic);
        if (probe.diagnostic && probe.diagnostic->ccd && access_.hostAction) {
            const NativeCcdIssue& ccd = *probe.diagnostic->ccd;
            access_.hostAction({{"action", 265}, {"stage", ccd.stage}, {"error", ccd.issue}, {"expected", ccd.index},
                                {"width", ccd.expected}, {"height", ccd.observed}, {"ok", 0}});
        }
        // 8. Whether a later probe activates again.
        const bool ready = virtualDisplayReady(probe.state);
        std::lock_guard lock(mutex_);
        if (marker_ == marker) {
            if (!attempted || (probe.activationReported && !probe.activationAttempted)) {
                if (ready) {
                    pending_ = false;
                } else {
                    marker_.clear();
                    pending_ = false;
                }
            } else if (probe.activationReported && probe.activationAttempted && ready) {
                pending_ = false;
            }
        }
    }
    // 9. An activation that did not take asks for recovery.
    if (!marker.empty()) {
        bool recover = false;
        {
            std::lock_guard lock(mutex_);
            recover = marker_ == marker && pending_;
        }
        if (recover) {
            if (access_.requestRecovery) access_.requestRecovery(generation, activate && exited);
            markNativeChangeUnrestored(probe.state);
        }
    }
    // 10. A good activation makes the native display stable.
    const bool qualified = !probe.cancelled && !(cancelled && cancelled()) && access_.activeUserSessionId &&
                           access_.activeUserSessionId() == sessionId && access_.unlocked && access_.unlocked(sessionId);
    bool stable = false;
    const bool catalogReady = virtualDisplayReady(probe.state) && probe.desktopAvailable && probe.privileged &&
                              access_.activeConsoleUser && access_.activeConsoleUser(sessionId);
    if (catalogReady && activate && qualified && access_.markStable) {
        stable = access_.markStable(generation);
        if (!stable) markNativeChangeUnrestored(probe.state);
    }
    // 11. Only a probe of the session still at the console is published.
    if (!qualified) throw std::runtime_error("viewport_probe_cancelled");
    return DisplayProbe{probe.state, probe.desktopAvailable, stable};
}

std::function<DisplayProbe(std::uint32_t, const std::function<bool()>&)> nativeActivationProbeHook(
    NativeActivationProbeAccess access) {
    auto probe = std::make_shared<NativeActivationProbe>(std::move(access));
    return [probe](std::uint32_t sessionId, const std::function<bool()>& cancelled) {
        return probe->run(sessionId, cancelled);
    };
}

}  // namespace host
