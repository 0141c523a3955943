#include "host/bridge/reports/capabilities_report.h"

#include <utility>

#include "broker/channel/console_identity_lookup.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/display_failure_codes.h"
#include "drive/drive_capability.h"
#include "foundation/platform/process_facts.h"
#include "foundation/platform/quietly.h"
#include "foundation/text/text.h"
#include "host/bridge/reports/console_reasons.h"
#include "host/bridge/service_bridge.h"
#include "servicecontrol/service_events.h"
#include "host/service/service_main_loop.h"
#include "media/capture/thumbnail/thumbnail_fields.h"
#include "print/print_capability.h"
#include "stream/session/stream_profile_capability.h"
#include "settings/machine_settings.h"
#include "usb/usb_capability.h"

namespace host {
namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

// The members that never change, up to "caretProtocol".
constexpr const char* kFixedHead =
    "{\"observabilityProtocol\":\"stream-observability-v1\",\"streamSizeProtocol\":\"stream-size-v1\","
    "\"streamSizeProtocols\":[\"stream-size-v1\",\"stream-size-v2\"],\"sessionStopProtocol\":\"stop-v1\","
    "\"keyFrameProtocol\":\"keyframe-v1\",\"hostResumeProtocol\":\"host-resume-v1\","
    "\"udpMediaProtocol\":\"udp-media-v1\",\"audioCodecProtocol\":\"audio-opus-v1\","
    "\"audioCodecTracksProtocol\":\"audio-opus-tracks-v1\",\"trackResumeProtocol\":\"tracks-resume-v1\","
    "\"bitrateProtocol\":\"bitrate-adaptive-v1\",\"maxBitrate\":100000000,"
    "\"inputLatencyProtocol\":\"input-latency-v1\",\"cursorProtocol\":\"cursor-v1\","
    "\"cursorTracksProtocol\":\"cursor-tracks-v1\",\"cursorEchoProtocol\":\"cursor-echo-v1\","
    "\"cursorComposeProtocol\":\"cursor-compose-v1\",\"textInputProtocol\":\"text-input-v1\","
    "\"displayScaleProtocol\":\"display-scale-v1\",\"displayScaleOutputsProtocol\":\"display-scale-outputs-v1\","
    "\"touchInputProtocol\":\"touch-input-v1\",\"relativeMouseProtocol\":\"relative-mouse-v1\","
    "\"relativeMouseTracksProtocol\":\"relative-mouse-tracks-v1\",\"caretProtocol\":\"caret-v1\"";

std::string monitorsArray(const DisplayState& state, bool dynamicResolution) {
    std::string text = ",\"monitors\":[";
    bool first = true;
    for (const DisplayMonitor& m : state.monitors) {
        if (!first) text += ',';
        first = false;
        text += "{\"id\":" + jsonQuote(m.id) + ",\"width\":" + std::to_string(m.width) +
                ",\"height\":" + std::to_string(m.height) + ",\"primary\":" + flag(m.primary);
        if (dynamicResolution) text += monitorModesJson(m.width, m.height);
        text += '}';
    }
    return text + ']';
}

}  // namespace

// ---- caches and records ----

void CapabilitySessionCache::setSources(std::function<std::uint64_t()> sessionChangeGeneration,
                                        std::function<CapabilitySessionView()> compute) {
    std::lock_guard lock(mutex_);
    generation_ = std::move(sessionChangeGeneration);
    compute_ = std::move(compute);
}

CapabilitySessionView CapabilitySessionCache::get(std::int64_t nowNs) {
    std::function<CapabilitySessionView()> compute;
    std::uint64_t noted = 0;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = generation_();
        if (hasValue_ && generation == storedGeneration_ && nowNs >= storedAtNs_ &&
            static_cast<std::uint64_t>(nowNs) - static_cast<std::uint64_t>(storedAtNs_) <
                static_cast<std::uint64_t>(kTimeToLiveNs))
            return view_;
        noted = invalidations_;
        compute = compute_;
    }
    const CapabilitySessionView fresh = compute();
    std::lock_guard lock(mutex_);
    if (invalidations_ == noted) {
        view_ = fresh;
        storedGeneration_ = generation;
        storedAtNs_ = nowNs;
        hasValue_ = true;
    }
    return fresh;
}

void CapabilitySessionCache::invalidate() {
    std::lock_guard lock(mutex_);
    ++invalidations_;
    hasValue_ = false;
    view_ = {};
}

void DisplayChangeSignal::raise() {
    sessionViews.invalidate();
    consoleIdentities.invalidate();
    generation.fetch_add(1);
}

bool isActiveConsoleSession(std::uint32_t sessionId, std::uint32_t activeConsoleSessionId) {
    return sessionId != 0 && sessionId != 0xFFFFFFFFu && sessionId == activeConsoleSessionId;
}

CapabilitySources withCapabilityDefaults(CapabilitySources s) {
    if (!s.sessionChangeGeneration) s.sessionChangeGeneration = [] { return hostChangeCounters().sessionChanges; };
    if (!s.activeConsoleSessionId) {
        auto facts = std::make_shared<ProcessFactsAccess>(platformProcessFactsAccess());
        s.activeConsoleSessionId = [facts] { return facts->activeConsoleSessionId(); };
    }
    if (!s.processId) s.processId = platformServiceEventAccess().processId;
    if (!s.readMachineSettings) s.readMachineSettings = [] { return readMachineSettings(); };
    if (!s.appendEvent)
        s.appendEvent = [](const char* event, const std::vector<OperationalEventValue>& values) {
            appendOperationalEvent(event, values.data(), values.data() + values.size(), true);
        };
    if (!s.printField) s.printField = &printCapabilityField;
    if (!s.usbField) s.usbField = &usbCapabilityField;
    if (!s.driveAvailable) s.driveAvailable = &driveRedirectionAvailable;
    if (!s.driveFileSystem) s.driveFileSystem = &driveFileSystemAvailable;
    if (!s.streamProfileCapable) s.streamProfileCapable = &streamProfileCapable;
    if (!s.streamProfileTracksEligible) s.streamProfileTracksEligible = &streamProfileTracksEligible;
    if (!s.consoleDisplayStatus) s.consoleDisplayStatus = &consoleDisplayStatus;
    if (!s.sessionReadiness) s.sessionReadiness = &windowsSessionReadiness;
    if (!s.consoleIdentity) s.consoleIdentity = [](std::uint32_t console) { return lookupStreamConsoleIdentity(console); };
    if (!s.consoleIdentityExtraKey)
        s.consoleIdentityExtraKey = [] { return readMachineFileStamp(rdpCredentialsPath().u16string()); };
    if (!s.thumbnailToken)
        s.thumbnailToken = [] {
            const std::u16string wide = randomHexToken();
            return std::string(wide.begin(), wide.end());  // ASCII hexadecimal digits
        };
    return s;
}

std::vector<OperationalEventValue> machineSettingsDamageEvent(bool beyondBounds) {
    return {{"action", kMachineSettingsDamagedAction}, {"stage", beyondBounds ? 2u : 1u}, {"ok", 0u}};
}

// ---- the report ----

void ServiceBridge::setNativeMaintenanceRecord(std::optional<NativeMaintenanceRecord> record) {
    std::lock_guard lock(maintenanceRecordMutex_);
    lastMaintenanceRecord_ = std::move(record);
}

bool ServiceBridge::matchOrClearNativeMaintenance(std::uint32_t windowsSessionId, const std::string& signature) {
    std::lock_guard lock(maintenanceRecordMutex_);
    if (lastMaintenanceRecord_ && lastMaintenanceRecord_->windowsSessionId == windowsSessionId &&
        lastMaintenanceRecord_->stateSignature == signature)
        return true;
    lastMaintenanceRecord_.reset();
    return false;
}

void ServiceBridge::initCapabilities() {
    neighbours_.capabilities = withCapabilityDefaults(std::move(neighbours_.capabilities));
    const CapabilitySources& sources = neighbours_.capabilities;
    capabilityCaches_.sessionViews.setSources(sources.sessionChangeGeneration, [this] {
        CapabilitySessionView view;
        view.sessionId = platform_.activeUserSessionId();
        view.unlocked = view.sessionId != 0xFFFFFFFFu && platform_.isSessionUnlocked(view.sessionId);
        return view;
    });
    thumbnailEpoch_.provider = sources.thumbnailToken;
    thumbnailEpoch_.advance();
}

ThumbnailPrivacySnapshot ServiceBridge::thumbnailPrivacy() {
    const ThumbnailPrivacyEpoch::Snapshot epoch = thumbnailEpoch_.snapshot();
    const CapabilitySessionView view = capabilityCaches_.sessionViews.get(platform_.steadyNs());
    const bool console = isActiveConsoleSession(view.sessionId, neighbours_.capabilities.activeConsoleSessionId());
    const bool allowed = view.sessionId != 0xFFFFFFFFu && view.unlocked && console;
    const ThumbnailPrivacyEpoch::View privacy = thumbnailEpoch_.capabilityView(epoch, allowed);
    return {privacy.epoch, privacy.allowed};
}

std::string ServiceBridge::capabilities() {
    const CapabilitySources& src = neighbours_.capabilities;
    const BridgeDisplayAccess& display = neighbours_.display;

    const ThumbnailPrivacyEpoch::Snapshot epoch = thumbnailEpoch_.snapshot();
    const CapabilitySessionView view = capabilityCaches_.sessionViews.get(platform_.steadyNs());
    const std::uint32_t S = view.sessionId;
    const bool U = view.unlocked;

    if (src.startProfileRecoveryIfDue) quietly([&] { src.startProfileRecoveryIfDue(S, U); });
    quietly([&] { startWorkerProfileRecoveryIfDue(); });
    quietly([&] { scheduleDisplayStatusRefresh(S, U); });

    bool D = false;
    bool O = false;
    DisplayState state = displayCache_.snapshot(S, U, &D, &O);

    // Read only for its verdict: untrusted settings fail the report. A damaged file is read as
    // its defaults (the report uses none of its members), so that the host stays reachable
    // while an administrator's save replaces it; the damage is logged once for the diagnostics.
    try {
        (void)src.readMachineSettings();
        settingsDamageLogged_ = false;
    } catch (const DamagedMachineSettings& damage) {
        if (!settingsDamageLogged_.exchange(true))
            quietly([&] { src.appendEvent("hostAction", machineSettingsDamageEvent(damage.beyondBounds)); });
    }

    bool nativeMode = false;
    try {
        nativeMode = display.nativeDisplayModeEnabled && display.nativeDisplayModeEnabled();
    } catch (...) {
        nativeMode = true;  // as its reader answers when the configuration cannot be read
    }
    bool launchMatch = false;
    Json nativeState;
    if (nativeMode) {
        std::string signature;
        bool accepted = false;
        try {
            nativeState = display.readNativeDisplayState ? display.readNativeDisplayState() : Json();
            signature = display.nativeDisplayStateSignature ? display.nativeDisplayStateSignature(nativeState) : "";
            accepted = display.nativeDisplayStateReady && display.nativeDisplayStateReady(nativeState) &&
                       nativeActivation_.accepts(std::to_string(S) + ":" + signature);
        } catch (...) {
            accepted = false;
        }
        if (!accepted) {
            state.activeDisplay = 0;
            state.viewportProvisioning = 0;
            state.monitorControlSupported = 0;
            state.configurationPending = 1;
            if (state.error.empty()) state.error = "native_display_activation_pending";
        }
        // A state that could not be read has no signature and matches any held launch.
        launchMatch = lastNativeMaintenanceRecord().has_value() &&
                      (signature.empty() || matchOrClearNativeMaintenance(S, signature));
    }

    const bool profileSession = profileLaunchPending_.load() && !sessionEnded_.load() && sessionActive_.load();
    if (display.hasNativeDisplayService && display.profileHeldOrPending) {
        bool held = true;
        try {
            held = display.profileHeldOrPending();
        } catch (...) {
            held = true;
        }
        if (held) {
            state.monitorControlSupported = 0;
            if (!profileSession) {
                state.viewportProvisioning = 0;
                state.recoveryRequired = 1;
                state.activeDisplay = 0;
                state.configurationPending = 1;
                state.error = "native_topology_recovery_required";
            }
        }
    }

    bool catalogRunning = false;
    if (display.catalogOperationRunning) {
        try {
            catalogRunning = display.catalogOperationRunning();
        } catch (...) {
            catalogRunning = true;
        }
    }
    const bool Mt = maintenanceRunning_.load() || catalogRunning;

    const bool VR = virtualDisplayReady(state);
    if (O) {
        quietly([&] {
            src.appendEvent("displayObserved", {{"installed", state.installed ? 1u : 0u},
                                                {"started", state.deviceReady ? 1u : 0u},
                                                {"active", state.activeDisplay ? 1u : 0u},
                                                {"owned", state.owned ? 1u : 0u},
                                                {"pending", state.configurationPending ? 1u : 0u},
                                                {"recovery", state.recoveryRequired ? 1u : 0u},
                                                {"reboot", state.rebootRequired ? 1u : 0u},
                                                {"remote", state.remoteSession ? 1u : 0u},
                                                {"monitors", state.monitors.size()},
                                                {"ok", VR ? 1u : 0u},
                                                {"running", 1u}});
        });
    }

    const bool C = isActiveConsoleSession(S, src.activeConsoleSessionId());
    const bool DR = !launchMatch && !Mt && U && D && C && VR && state.viewportProvisioning;

    Json configuration;
    bool P = false;
    bool T = false;
    try {
        configuration = display.readNativeDisplayConfig ? display.readNativeDisplayConfig() : Json();
        P = src.streamProfileCapable(state, configuration, nativeMode, DR, profileSession);
    } catch (...) {
        P = false;
    }
    try {
        const bool sessionRunning = (profileLaunchPending_.load() || displayV2Active_.load()) &&
                                    !sessionEnded_.load() && sessionActive_.load();
        T = src.streamProfileTracksEligible(state, configuration, nativeMode, DR, sessionRunning, nativeState,
                                            src.processId());
    } catch (...) {
        T = false;
    }

    std::string maintenanceText;
    if (maintenanceRunning_.load()) {
        maintenanceText = "host_maintenance";
    } else if (display.catalogStatusText) {
        try {
            maintenanceText = display.catalogStatusText();
        } catch (...) {
            maintenanceText = "host_maintenance";
        }
    }
    const std::string viewportFailure =
        maintenanceText.empty() ? viewportBlockingReason(state, U, D, C) : displayFailureCode(maintenanceText);

    bool consoleSupported = false;
    WindowsSessionReadiness readiness;
    try {
        const ConsoleIdentitySources identitySources{platform_.steadyNs, src.sessionChangeGeneration,
                                                     src.consoleIdentityExtraKey, src.consoleIdentity};
        const ConsoleDisplayStatus status = src.consoleDisplayStatus([&](std::uint32_t sessionId) {
            return consoleIdentityLookup(capabilityCaches_.consoleIdentities, identitySources, sessionId);
        });
        consoleSupported = status.nativeProviderEnabled;
        readiness = src.sessionReadiness(status);
    } catch (...) {
        consoleSupported = false;
        readiness = WindowsSessionReadiness{};
    }
    // The console-operation flag stands for a QEMU hand-off or lease as well.
    const bool consoleAvailable = !Mt && !consoleActivityBusy() && readiness.eligible;
    const std::string consoleReason = readiness.ready ? "console_ready" : knownConsoleReason(readiness.reason);
    const bool qemu = nativeMode && hasQemuConsole();

    const bool thumbnailsAllowed = S != 0xFFFFFFFFu && U && C;
    const ThumbnailPrivacyEpoch::View privacy = thumbnailEpoch_.capabilityView(epoch, thumbnailsAllowed);

    std::string text = kFixedHead;
    text += src.printField();
    text += src.usbField();
    if (U) {
        if (src.driveAvailable()) {
            text += ",\"driveProtocol\":\"drive-v1\"";
            if (src.driveFileSystem()) text += ",\"driveFs\":true";
        } else {
            text += ",\"driveUnavailableReason\":\"drive_webclient_unavailable\"";
        }
    }
    text += ",\"diagnosticsSupported\":true,\"service\":true";
    text += std::string(",\"interactiveSession\":") + flag(U);
    text += std::string(",\"streaming\":") + flag(!Mt && U && VR && D);
    text += ",\"rdpSupported\":false,\"rdpEnabled\":false";
    text += std::string(",\"virtualDisplayReady\":") + flag(!Mt && VR);
    const bool clipboard = !Mt && U && D && VR && state.clipboardSupported;
    text += std::string(",\"clipboard\":") + flag(clipboard);
    text += std::string(",\"clipboardSync\":") + flag(clipboard);
    text += std::string(",\"virtualMonitorControl\":") + flag(!Mt && U && D && C && VR && state.monitorControlSupported);
    text += std::string(",\"dynamicResolution\":") + flag(DR);
    text += std::string(",\"viewportProvisioning\":") + flag(DR);
    text += ",\"viewportFailureReason\":" + jsonQuote(viewportFailure);
    if (DR) text += ",\"resizeProtocol\":\"epoch-v1\"";
    text += std::string(",\"consoleRecoverySupported\":") + flag(consoleSupported);
    text += std::string(",\"consoleRecoveryAvailable\":") + flag(consoleAvailable);
    text += ",\"consoleRecoveryReason\":" + jsonQuote(consoleReason);
    text += consoleProfileCapabilityFields(P);
    text += profileTracksCapabilityFields(T, P);
    if (qemu) text += ",\"qemuConsoleProtocol\":\"qemu-console-v2\"";
    text += thumbnailPrivacyField(privacy.epoch, privacy.allowed);
    text += thumbnailCaptureField();
    text += monitorsArray(state, DR);
    text += '}';
    return text;
}

}  // namespace host
