// The print redirection's service-side pieces: the spooler recovery thread started with the
// service, which removes what an earlier run left (session printers and ports, job files) and
// gives the console user's default printer back, and the flag that makes the next print
// availability check re-read the spooler.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "foundation/platform/service_event.h"
#include "print/spooler_access.h"

namespace host {

// Set by the host check (user control 129); consumed by the next availability check.
extern std::atomic<bool> printReadinessRefresh;

struct SpoolerRecoveryAccess {
    // Waits on the stop event; true when it was signalled within the time.
    std::function<bool(std::uint32_t timeoutMs)> waitStop;
    std::function<std::uint32_t()> spoolerProcessId;
    PrintSpoolerAccess spooler;
    std::function<std::uint32_t(const std::filesystem::path& directory)> removeStaleJobs;
    std::filesystem::path spoolDirectory;
    std::function<std::uint32_t()> activeConsoleSessionId;
    // The default-printer helper runner: (session, operation) -> code.
    std::function<std::uint32_t(std::uint32_t sessionId, const char* operation)> defaultPrinterHelper;
};

// Waits at most 45 times 2 s for the Spooler to run (returning at once when stop is signalled),
// then removes stale job files and session printers, runs "recover" in the console session and
// records stage 9 with the count. A session printer of this process that is live meanwhile is
// neither removed nor has its claim undone. Never throws.
void runSpoolerRecovery(const SpoolerRecoveryAccess& access);

// The service's thread body over the real spooler, job folder and helper.
void spoolerRecoveryThread(ServiceEventPtr stopEvent);

}  // namespace host
