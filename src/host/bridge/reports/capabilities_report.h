// What the host can do right now, as the JSON object of "host.capabilities", the heartbeat and
// the display replies: the protocol versions it speaks and the features usable at this moment
// for the active console user session. ServiceBridge::capabilities builds it on every call;
// the state it reads that costs a probe lives in the caches and records declared here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accounts/console_readiness.h"
#include "display/journals/machine_file_stamp.h"
#include "display/virtual/exchange/activation_probe.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/events/event_log.h"
#include "foundation/text/json.h"
#include "stream/session/console_identity_cache.h"

namespace host {

// The active user session the report is computed for.
struct CapabilitySessionView {
    std::uint32_t sessionId = 0xFFFFFFFFu;  // none
    bool unlocked = false;                  // never for 0xFFFFFFFF
    friend bool operator==(const CapabilitySessionView&, const CapabilitySessionView&) = default;
};

// The session view, reused for 30 s while no session change and no invalidation came. Thread
// rules: its own mutex, never held while the view is computed.
class CapabilitySessionCache {
public:
    static constexpr std::int64_t kTimeToLiveNs = 30'000'000'000;

    // Both must be set before the first get.
    void setSources(std::function<std::uint64_t()> sessionChangeGeneration,
                    std::function<CapabilitySessionView()> compute);
    CapabilitySessionView get(std::int64_t nowNs);
    // Drops the view; one computed across this call is answered once but not kept.
    void invalidate();

private:
    std::function<std::uint64_t()> generation_;
    std::function<CapabilitySessionView()> compute_;
    std::mutex mutex_;
    std::uint64_t invalidations_ = 0;
    bool hasValue_ = false;
    CapabilitySessionView view_;
    std::uint64_t storedGeneration_ = 0;
    std::int64_t storedAtNs_ = 0;
};

// The bridge's capability caches and the signal that drops them on display and session changes.
struct DisplayChangeSignal {
    CapabilitySessionCache sessionViews;
    ConsoleIdentityCache consoleIdentities;
    std::atomic<std::uint64_t> generation{0};

    // Drops both cached values (a value being computed now is not kept), then generation + 1.
    void raise();
};

// True when the session is neither 0 nor 0xFFFFFFFF and is the console's session.
bool isActiveConsoleSession(std::uint32_t sessionId, std::uint32_t activeConsoleSessionId);

// The inputs of the report that other subsystems provide. An empty member gets this build's
// own (see withCapabilityDefaults); tests set their own.
struct CapabilitySources {
    std::function<std::uint64_t()> sessionChangeGeneration;  // the service's SESSIONCHANGE count
    std::function<std::uint32_t()> activeConsoleSessionId;   // 0xFFFFFFFF when none
    std::function<std::uint32_t()> processId;
    // settings.json; throws when untrusted, which fails the report, or DamagedMachineSettings,
    // with which the report goes out on the settings' defaults and logs the damage.
    std::function<Json()> readMachineSettings;
    // Appends one operational event, skipped when it equals the last one of its name.
    std::function<void(const char* event, const std::vector<OperationalEventValue>& values)> appendEvent;
    std::function<std::string()> printField;
    std::function<std::string()> usbField;
    std::function<bool()> driveAvailable;
    std::function<bool()> driveFileSystem;
    std::function<bool(const DisplayState& state, const Json& configuration, bool nativeMode, bool dynamicResolution,
                       bool profileSessionRunning)>
        streamProfileCapable;
    std::function<bool(const DisplayState& state, const Json& configuration, bool nativeMode, bool dynamicResolution,
                       bool sessionRunning, const Json& nativeState, std::uint32_t ownProcessId)>
        streamProfileTracksEligible;
    std::function<ConsoleDisplayStatus(const ConsoleIdentityFunction& identityLookup)> consoleDisplayStatus;
    std::function<WindowsSessionReadiness(const ConsoleDisplayStatus& status)> sessionReadiness;
    // The uncached console identity, and the rest of its cache key (the stamp of the stored
    // Remote Desktop credentials).
    ConsoleIdentityFunction consoleIdentity;
    std::function<std::optional<MachineFileStamp>()> consoleIdentityExtraKey;
    // Offers the deferred console-profile recovery a chance to start (session, unlocked).
    std::function<void(std::uint32_t sessionId, bool unlocked)> startProfileRecoveryIfDue;
    // 32 lower-case hexadecimal digits for the thumbnail privacy token.
    std::function<std::string()> thumbnailToken;
};

CapabilitySources withCapabilityDefaults(CapabilitySources sources);

// "hostAction" 285: settings.json is there and trusted but does not parse; "stage" 1 for text
// that is not JSON, 2 for text beyond the parser's bounds; "ok" false.
inline constexpr std::uint32_t kMachineSettingsDamagedAction = 285;
std::vector<OperationalEventValue> machineSettingsDamageEvent(bool beyondBounds);

}  // namespace host
