// The service's look at the interactive desktop: a short-lived worker in the session answers
// "worker.probe" or, once per session and native display state, "worker.native.activate" with
// its display state; the activation's outcome marks the native display stable or asks for its
// recovery. The bridge's display status refresh runs one probe at a time and caches the state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display/topology/topology_verification.h"
#include "display/virtual/bridge_display_access.h"
#include "foundation/diagnostics/display_state.h"
#include "host/bridge/service_bridge.h"
#include "pipe/pipe_frame.h"

namespace host {

inline constexpr std::int64_t kWorkerProbeTimeoutMs = 15000;

struct WorkerDisplayProbe {
    DisplayState state = [] {
        DisplayState d;
        d.foreignDeviceCount = 1;
        return d;
    }();
    bool desktopAvailable = false;
    bool privileged = false;
    bool cancelled = false;
    bool activationReported = false;  // the reply carried "nativeActivationAttempted"
    bool activationAttempted = false;
    std::optional<NativeActivationDiagnostic> diagnostic;
};

// The worker's "worker.display" reply read from one frame (nothing: none came). The state's error
// is "viewport_probe_failed" for a reply that is not one; the error is mapped to its failure code.
WorkerDisplayProbe readWorkerDisplayReply(const std::optional<std::pair<bool, std::vector<std::uint8_t>>>& frame);

// Reads the reply within timeoutMs (1 to 15000, else "Invalid worker probe timeout"); ends early,
// cancelled, once `cancelled` answers true.
WorkerDisplayProbe probeWorkerDisplay(const PipeIoAccess& io, const PipeHandle& pipe, std::int64_t timeoutMs,
                                      const std::function<bool()>& cancelled);

struct NativeActivationProbeAccess {
    SessionWorkerLauncher launchWorker;
    PipeIoAccess io;
    std::function<bool()> nativeEnabled;
    std::function<Json()> readState;  // the published native display state; throws
    std::function<void(std::uint32_t generation, const NativeActivationDiagnostic& diagnostic)> recordActivation;
    std::function<bool(std::uint32_t generation)> markStable;
    std::function<void(std::uint32_t generation, bool urgent)> requestRecovery;
    std::function<bool(std::uint32_t sessionId)> activeConsoleUser;
    std::function<std::uint32_t()> activeUserSessionId;
    std::function<bool(std::uint32_t sessionId)> unlocked;
    HostActionLog hostAction;
};

// One probe after another for a bridge: the activation marker (the session and the native
// display state it last activated) is kept between them.
class NativeActivationProbe {
public:
    explicit NativeActivationProbe(NativeActivationProbeAccess access) : access_(std::move(access)) {}
    // Throws when the session no longer qualifies for publication (nothing is to be cached).
    DisplayProbe run(std::uint32_t sessionId, const std::function<bool()>& cancelled);

private:
    NativeActivationProbeAccess access_;
    std::mutex mutex_;
    std::string marker_;
    bool pending_ = false;
};

// The bridge's probe hook over a shared probe.
std::function<DisplayProbe(std::uint32_t, const std::function<bool()>&)> nativeActivationProbeHook(
    NativeActivationProbeAccess access);

}  // namespace host
