// The display status probe: a short-lived worker in the interactive session reports the display
// as it sees it ("worker.probe"), or first activates the native provider's monitors there
// ("worker.native.activate"); the answer records the activation's outcome with the native display
// service, marks the display stable or asks for its recovery, and becomes the cached state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "display/topology/topology_verification.h"
#include "display/virtual/exchange/host_display_exchange.h"
#include "foundation/diagnostics/display_state.h"

namespace host {

// The record of a native display activation: the key "<session>:<state signature>" of the last
// activation asked for and whether it is still pending, so that each state is activated once a
// session and a failed activation asks for recovery until the state changes.
class NativeActivationRecord {
public:
    void record(std::string key, bool pending);
    // True when the key is non-empty and the record holds another key or its flag is clear.
    bool accepts(const std::string& key);
    // A new non-empty key is stored as pending: true, the probe activates.
    bool begin(const std::string& key);
    // What one probe of `key` learnt: whether its request went out, whether the answer said if
    // it activated (and what), and whether the display is ready. Nothing changes once the record
    // moved to another key.
    void settle(const std::string& key, bool attempted, std::optional<bool> activationAttempted, bool ready);
    // The key is still the record's and its activation pending.
    bool pending(const std::string& key);

private:
    std::mutex mutex_;
    std::string key_;
    bool pending_ = false;
};

// What one display status probe of a session found, and what its publication should do.
struct DisplayProbe {
    DisplayState state;
    bool desktopAvailable = false;  // the session's desktop was reachable
    bool stableConfirmed = false;   // the probe marked the native display stable
    bool publish = true;            // the state may go into the cache (not cancelled, session kept)
    bool activated = false;         // the probe asked the worker to activate
    bool catalogReady = false;      // the display is ready for the mode catalog
};

struct WorkerDisplayProbe {
    DisplayState state;
    bool desktopAvailable = false;
    bool privileged = false;
    bool cancelled = false;
    bool activationReported = false;
    bool activationAttempted = false;
    std::optional<NativeActivationDiagnostic> diagnostic;
};

// The worker's "worker.display" within timeoutMs (1 to 15000, else throws "Invalid worker probe
// timeout"). The state starts as a display that is not ready; its error tells a time-out
// ("viewport_probe_timeout") from a failed or malformed answer ("viewport_probe_failed").
WorkerDisplayProbe probeWorkerDisplay(DisplayWorkerLink& link, const std::atomic<bool>& stop, std::uint32_t timeoutMs,
                                      const std::function<std::int64_t()>& steadyMs);

inline constexpr std::uint32_t kWorkerProbeTimeoutMs = 15000;

struct ActivationProbeAccess {
    DisplayWorkerLauncher launch;
    std::function<std::int64_t()> steadyMs;
    std::function<bool()> nativeModeEnabled;
    std::function<Json()> readNativeState;  // throws when it cannot be read
    std::function<std::string(const Json& state)> stateSignature;
    // The native display service; all empty without one.
    std::function<void(std::uint32_t generation, const NativeActivationDiagnostic& diagnostic)> recordActivation;
    std::function<void(std::uint32_t generation, bool urgent)> requestRecovery;
    std::function<bool(std::uint32_t generation)> markStable;
    // The session is the active console user's; it is the active user session and unlocked.
    std::function<bool(std::uint32_t sessionId)> activeConsoleUserSession;
    std::function<bool(std::uint32_t sessionId)> activeUnlockedSession;
    // "hostAction" 265 of an activation's display configuration check; may be empty.
    std::function<void(const NativeCcdIssue& check)> logActivationCheck;
    // The worker found the desktop: the start-up's sessionWorkerMs milestone; may be empty.
    std::function<void()> desktopReached;
};

// Never throws for the worker's launch, request or answer; the other steps' exceptions reach
// the caller, which ends its thread on them.
DisplayProbe runActivationProbe(std::uint32_t sessionId, const std::atomic<bool>& stop, NativeActivationRecord& record,
                                const ActivationProbeAccess& access);

// The service's binding: this machine's sessions, the native provider's state and the native
// display service's records, and the start-up milestone.
class NativeDisplayService;
ActivationProbeAccess serviceActivationProbeAccess(NativeDisplayService& native, DisplayWorkerLauncher launch);

}  // namespace host
