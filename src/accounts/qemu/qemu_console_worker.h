// The hand-off worker's side of a QEMU console hand-off: with the service's authority before
// every step, it makes the console the active display at the desktop origin with none of the
// host's own outputs still on, records the topology it replaces as a display v2 state first,
// settles the change and rolls a failed one back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "accounts/qemu/qemu_console_lease.h"
#include "display/v2/v2_access.h"
#include "display/v2/v2_settle.h"

namespace host {

inline constexpr std::uint32_t kSdcTopologySupplied = 0x10;
// SDC_TOPOLOGY_SUPPLIED | SDC_ALLOW_PATH_ORDER_CHANGES | SDC_VIRTUAL_MODE_AWARE: Windows picks the modes.
inline constexpr std::uint32_t kQemuActivationFlags = 0xA010;
// SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_VIRTUAL_MODE_AWARE.
inline constexpr std::uint32_t kQemuLayoutFlags = 0x8020;
inline constexpr std::uint64_t kQemuSettleMs = 2500;
inline constexpr std::size_t kQemuLeaseKeyMaxBytes = 2048;

struct QemuConsoleResult {
    bool ok = false;
    bool attempted = false;  // a display configuration was applied
    std::string reason = "qemu_console_unavailable";
};

struct QemuConsoleWorkerAccess {
    // queryCcd, configure, readTargets, store, continueCheck (the console session is still the
    // worker's: current, unlocked, its input desktop, an administrator), now and sleep.
    DisplayV2Access display;
    NativeConsoleModelProof proof;
    std::function<std::string()> machineUuid;
    std::function<bool()> remoteSession;
    NativeConsoleAdapterResolver adapterIdentity;
    std::function<bool()> authority;  // one authority exchange with the service
    std::uint64_t deadline = 0;       // in display.now's milliseconds
};

// Clock before the deadline, the console session current and the service's authority, in this
// order; false when any is false or throws.
bool qemuConsoleCanContinue(const QemuConsoleWorkerAccess& access);

// What every step of one hand-off checks again.
struct QemuConsoleCheck {
    const QemuConsoleWorkerAccess& access;
    QemuConsoleResult& result;
    std::vector<NativeDisplayTarget> targets;
    ExpectedConsoleOutput location;
    VerifiedConsoleOutput binding;
    std::vector<UnownedDisplayMode> expectedForeign;
    std::optional<std::string> expectedState;

    // On false the result's reason says why. Without compareForeign the displays of others are
    // not compared (the roll-back puts them back as they were).
    bool verify(bool checkState, bool requireReady, bool compareForeign = true);
    // Validates, then applies; sets attempted before the apply.
    bool apply(const NativeCcdData& topology, std::uint32_t flags);
    bool waitForTarget(std::uint32_t count);
};

// Never throws; the result says what happened.
QemuConsoleResult restoreQemuConsole(const QemuConsoleWorkerAccess& access);

// One "worker.qemu-console.authority" exchange over the worker pipe.
struct QemuAuthorityExchange {
    const std::atomic<bool>* stop = nullptr;
    std::function<bool()> serviceEnded;  // a zero-time wait on the service process
    std::function<std::int64_t()> now;   // the clock of the deadline
    std::int64_t deadline = 0;
    std::uint32_t servicePid = 0;
    std::string leaseKey;
    DisplayOperationCorrelation correlation;
    std::function<Json()> readNativeDisplayState;
    std::function<bool(const std::string& text)> send;
    // The next frame within timeoutMs: its text, or nothing for a failure, a time-out or a
    // binary frame.
    std::function<std::optional<std::string>(std::int64_t timeoutMs)> receive;
};
// True only when the service grants it; throws what the state reader throws.
bool requestQemuConsoleAuthority(const QemuAuthorityExchange& exchange);

}  // namespace host
