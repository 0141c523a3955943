// The session start's display requests: the viewport encoder limits, the console profile, the
// initial stream profile tracks and the initial viewport. A request the host cannot serve
// refuses the session before any worker is launched.
#include <stdexcept>

#include "host/bridge/service_bridge.h"
#include "host/worker/worker_bind.h"

namespace host {
namespace {

bool reservationHeld(const BridgeDisplayAccess& display) { return display.reservationHeld && display.reservationHeld(); }

}  // namespace

ViewportEncoderLimits ServiceBridge::appliedEncoderLimits() {
    std::lock_guard lock(displayStateMutex_);
    return sessionDisplay_.appliedLimits;
}

std::optional<NativeMaintenanceRecord> ServiceBridge::lastNativeMaintenanceRecord() {
    std::lock_guard lock(maintenanceRecordMutex_);
    return lastMaintenanceRecord_;
}

bool ServiceBridge::armViewportEncoderLimits(const Json& message, bool hasInitialViewport) {
    const StreamBridgeAccess& stream = neighbours_.stream;
    std::lock_guard lock(displayStateMutex_);
    try {
        if (stream.parseViewportEncoderLimits)
            sessionDisplay_.viewportLimits = stream.parseViewportEncoderLimits(message);
    } catch (...) {
        sessionDisplay_.viewportLimits = {};
        return false;
    }
    // Encoder limits only make sense for a session that starts with a viewport of its own.
    return !sessionDisplay_.viewportLimits.present || hasInitialViewport;
}

bool ServiceBridge::armDisplayRequests(const Json& message, const Json& snapshot, bool nativeMode, bool consoleProfile,
                                       bool hasInitialViewport, bool tracks, bool hasStreamProfileTracks) {
    const BridgeDisplayAccess& display = neighbours_.display;
    const StreamBridgeAccess& stream = neighbours_.stream;
    const std::uint32_t windowsSession = windowsSessionId_.load();
    const std::string deviceInstanceId = jsonString(&jsonMember(&snapshot, "deviceInstanceId"));
    try {
        if (consoleProfile) {
            if (!stream.parseConsoleProfileRequest) throw std::runtime_error("native_stream_profile_request_invalid");
            stream.parseConsoleProfileRequest(message);
            if (!display.hasNativeDisplayService || !nativeMode) throw std::runtime_error("native_stream_profile_pending");
        }
        if (hasStreamProfileTracks) {
            std::lock_guard lock(displayStateMutex_);
            const bool trial = display.streamProfileTrialEnabled && display.streamProfileTrialEnabled(tracks);
            const bool armed = consoleProfile && display.hasNativeDisplayService &&
                               platform_.isActiveConsoleUserSession(windowsSession) &&
                               sessionDisplay_.initialTracks.arm(message, trial, reservationHeld(display), stream);
            if (!armed) throw std::runtime_error("initial_profile_tracks_invalid");
            session_.deviceInstanceId = deviceInstanceId;
        }
        if (hasInitialViewport) {
            std::lock_guard lock(displayStateMutex_);
            const bool armed = display.hasNativeDisplayService && nativeMode && sessionDisplay_.resizeProtocolEpoch &&
                               !tracks && !reservationHeld(display) &&
                               platform_.isActiveConsoleUserSession(windowsSession) &&
                               sessionDisplay_.initialViewport.arm(message, consoleProfile, stream);
            if (!armed) throw std::runtime_error("initial_viewport_invalid");
            session_.deviceInstanceId = deviceInstanceId;
            sessionDisplay_.resizePending = true;
            sessionDisplay_.pendingIdentity = sessionDisplay_.initialViewport.identity;
            sessionDisplay_.displayTicket = displayCache_.ticket(windowsSession, {});
            workerDeadline_.arm(WorkerDeadlineKind::initialViewport, platform_.steadyNs() / 1000000);
        }
    } catch (...) {
        // The specific code stays inside: the client learns only that a virtual display is needed.
        return false;
    }
    return true;
}

}  // namespace host
