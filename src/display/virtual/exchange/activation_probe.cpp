#include "display/virtual/exchange/activation_probe.h"

#include <cmath>

#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/display_failure_codes.h"
#include "display/virtual/maintenance/display_state_parse.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/diagnostics/startup_timeline.h"
#include "foundation/events/event_log.h"
#include "foundation/platform/process_facts.h"
#include "foundation/platform/windows_error.h"
#include "foundation/time/clocks.h"
#include "servicecontrol/service_control.h"

namespace host {
namespace {

bool isBool(const Json& object, std::string_view key) { return jsonMember(&object, key).isBool(); }

bool isFiniteNumber(const Json& object, std::string_view key) {
    const Json& value = jsonMember(&object, key);
    return value.isNumber() && std::isfinite(std::get<double>(value));
}

// Every member of a worker's display state present with its kind.
bool wellFormedDisplay(const Json& display) {
    if (!display.isObject()) return false;
    for (const char* key : {"installed", "deviceReady", "activeDisplay", "owned", "remoteSession", "configurationPending",
                            "rebootRequired", "recoveryRequired", "viewportProvisioning", "monitorControlSupported",
                            "clipboardSupported"})
        if (!isBool(display, key)) return false;
    for (const char* key : {"foreignDeviceCount", "width", "height", "left", "top"})
        if (!isFiniteNumber(display, key)) return false;
    return jsonMember(&display, "displayDeviceName").isString() && jsonMember(&display, "error").isString() &&
           jsonMember(&display, "displays").isArray();
}

void markRecoveryNeeded(DisplayState& state) {
    state.activeDisplay = 0;
    state.viewportProvisioning = 0;
    state.recoveryRequired = 1;
    state.monitorControlSupported = 0;
    state.configurationPending = 1;
    state.error = "native_topology_recovery_required";
}

}  // namespace

void NativeActivationRecord::record(std::string key, bool pending) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
    pending_ = pending;
}

bool NativeActivationRecord::accepts(const std::string& key) {
    std::lock_guard lock(mutex_);
    return !key.empty() && (key != key_ || !pending_);
}

bool NativeActivationRecord::begin(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (key.empty() || key == key_) return false;
    key_ = key;
    pending_ = true;
    return true;
}

void NativeActivationRecord::settle(const std::string& key, bool attempted, std::optional<bool> activationAttempted,
                                    bool ready) {
    std::lock_guard lock(mutex_);
    if (key.empty() || key != key_) return;
    if (!attempted || activationAttempted == false) {
        // Nothing was activated: a display that is not ready is asked to activate again.
        if (!ready) key_.clear();
        pending_ = false;
    } else if (activationAttempted == true) {
        if (ready) pending_ = false;
    }
}

bool NativeActivationRecord::pending(const std::string& key) {
    std::lock_guard lock(mutex_);
    return !key.empty() && key == key_ && pending_;
}

WorkerDisplayProbe probeWorkerDisplay(DisplayWorkerLink& link, const std::atomic<bool>& stop, std::uint32_t timeoutMs,
                                      const std::function<std::int64_t()>& steadyMs) {
    if (timeoutMs < 1 || timeoutMs > kWorkerProbeTimeoutMs) throw std::runtime_error("Invalid worker probe timeout");
    WorkerDisplayProbe probe;
    probe.state = emptyDisplayState();
    const std::int64_t deadline = steadyMs() + timeoutMs;
    const std::optional<std::string> frame = link.receive(timeoutMs);
    if (stop.load()) {
        probe.cancelled = true;
        return probe;
    }
    if (!frame && steadyMs() >= deadline) {
        probe.state.error = "viewport_probe_timeout";
        return probe;
    }
    probe.state.error = "viewport_probe_failed";
    if (!frame || frame->size() > kDisplayWorkerMessageLimit) return probe;
    Json reply;
    try {
        reply = parseControlJson(*frame);
    } catch (...) {
        return probe;
    }
    const Json& display = jsonMember(&reply, "display");
    if (jsonString(&jsonMember(&reply, "type")) != "worker.display" || !isBool(reply, "desktopAvailable") ||
        !isBool(reply, "privileged") || !wellFormedDisplay(display))
        return probe;
    try {
        probe.state = parseDisplayState(display);
    } catch (...) {
        return probe;
    }
    probe.desktopAvailable = std::get<bool>(jsonMember(&reply, "desktopAvailable"));
    probe.privileged = std::get<bool>(jsonMember(&reply, "privileged"));
    const Json& attempted = jsonMember(&reply, "nativeActivationAttempted");
    probe.activationReported = attempted.isBool();
    probe.activationAttempted = attempted.isBool() && std::get<bool>(attempted);
    const Json& activation = jsonMember(&reply, "nativeActivation");
    if (!activation.isNull()) {
        try {
            probe.diagnostic = parseNativeActivationDiagnostic(activation);
        } catch (...) {
            return probe;  // what was read so far, its error not mapped
        }
    }
    probe.state.error = displayFailureCode(probe.state.error);
    return probe;
}

DisplayProbe runActivationProbe(std::uint32_t sessionId, const std::atomic<bool>& stop, NativeActivationRecord& record,
                                const ActivationProbeAccess& access) {
    bool activate = false;
    std::string marker;
    std::uint32_t generation = 0;
    try {
        if (access.nativeModeEnabled && access.nativeModeEnabled()) {
            const Json state = access.readNativeState();
            marker = std::to_string(sessionId) + ":" + access.stateSignature(state);
            const Json& g = jsonMember(&state, "generation");
            generation = g.isNumber() && std::get<double>(g) >= 0 && std::get<double>(g) <= 4294967295.0
                             ? static_cast<std::uint32_t>(std::get<double>(g))
                             : 0;
            activate = record.begin(marker);
        }
    } catch (...) {
        activate = false;
        marker.clear();
        generation = 0;
    }

    WorkerDisplayProbe probe;
    probe.state = emptyDisplayState();
    probe.state.error = "viewport_probe_failed";
    bool attempted = false;
    bool exited = false;
    std::optional<NativeActivationDiagnostic> failure;
    try {
        std::unique_ptr<DisplayWorkerLink> link = access.launch(sessionId, stop);
        attempted = true;
        if (link->send(activate ? "{\"type\":\"worker.native.activate\"}" : "{\"type\":\"worker.probe\"}")) {
            probe = probeWorkerDisplay(*link, stop, kWorkerProbeTimeoutMs, access.steadyMs);
            if (probe.desktopAvailable && access.desktopReached) access.desktopReached();
        }
        exited = link->end();
    } catch (const WindowsOperationError& error) {
        if (activate) failure = NativeActivationDiagnostic{"native_activation_worker_unavailable", error.code, attempted, false, {}};
    } catch (...) {
        // The probe goes on with what it has.
    }

    DisplayState& state = probe.state;
    if (activate) {
        const NativeActivationDiagnostic diagnostic =
            probe.diagnostic ? *probe.diagnostic
            : failure        ? *failure
                             : NativeActivationDiagnostic{"native_activation_worker_unavailable", 0,
                                                   attempted && !probe.activationReported, false, {}};
        if (access.recordActivation) access.recordActivation(generation, diagnostic);
        if (probe.diagnostic && probe.diagnostic->ccd && access.logActivationCheck)
            access.logActivationCheck(*probe.diagnostic->ccd);
        record.settle(marker, attempted,
                      probe.activationReported ? std::optional<bool>(probe.activationAttempted) : std::nullopt,
                      virtualDisplayReady(state));
    }
    if (!marker.empty() && record.pending(marker)) {
        if (access.requestRecovery) access.requestRecovery(generation, activate && exited);
        markRecoveryNeeded(state);
    }

    DisplayProbe result;
    const bool sessionKept = access.activeUnlockedSession && access.activeUnlockedSession(sessionId);
    result.catalogReady = virtualDisplayReady(state) && probe.desktopAvailable && probe.privileged &&
                          access.activeConsoleUserSession && access.activeConsoleUserSession(sessionId);
    if (result.catalogReady && activate && access.markStable && !probe.cancelled && !stop.load() && sessionKept) {
        result.stableConfirmed = access.markStable(generation);
        if (!result.stableConfirmed) markRecoveryNeeded(state);
    }
    result.publish = !probe.cancelled && !stop.load() && sessionKept;
    result.activated = activate;
    result.desktopAvailable = probe.desktopAvailable;
    result.state = std::move(state);
    return result;
}

ActivationProbeAccess serviceActivationProbeAccess(NativeDisplayService& native, DisplayWorkerLauncher launch) {
    ActivationProbeAccess a;
    a.launch = std::move(launch);
    a.steadyMs = [] { return steadyMilliseconds(); };
    a.nativeModeEnabled = [] { return nativeDisplayModeEnabled(); };
    a.readNativeState = [] {
        return readNativeDisplayStateFor(nativeServiceProcessId());
    };
    a.stateSignature = [](const Json& state) { return nativeDisplayStateSignature(state); };
    NativeDisplayService* service = &native;
    a.recordActivation = [service](std::uint32_t generation, const NativeActivationDiagnostic& diagnostic) {
        service->recordActivationCcd(generation, diagnostic);
    };
    a.requestRecovery = [service](std::uint32_t generation, bool urgent) { service->requestRecovery(generation, urgent); };
    a.markStable = [service](std::uint32_t generation) { return service->markStable(generation); };
    auto facts = std::make_shared<ProcessFactsAccess>(platformProcessFactsAccess());
    a.activeConsoleUserSession = [facts](std::uint32_t session) {
        return session != 0 && session != 0xFFFFFFFFu && facts->activeConsoleSessionId() == session &&
               activeUserSessionId(*facts) == session;
    };
    a.activeUnlockedSession = [facts](std::uint32_t session) {
        return activeUserSessionId(*facts) == session && isSessionUnlocked(session);
    };
    a.logActivationCheck = [](const NativeCcdIssue& check) {
        const OperationalEventValue values[] = {{"action", 265},         {"stage", check.stage},
                                                {"error", check.issue},  {"expected", check.index},
                                                {"width", check.expected}, {"height", check.observed},
                                                {"ok", 0}};
        appendOperationalEvent("hostAction", std::begin(values), std::end(values), false);
    };
    a.desktopReached = [] { startupTimeline().mark(StartupTimeline::sessionWorkerMs, machineTickMilliseconds()); };
    return a;
}

}  // namespace host
