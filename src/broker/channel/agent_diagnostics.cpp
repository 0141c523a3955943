// The agent's diagnostics task: when the broker accepted "host-diagnostics-v1", a report goes
// out right after the acceptance, then at most every 5000 ms while one is requested and every
// 30 000 ms otherwise. The same short-lived thread drains the stream observation log into the
// operational event log, so the sender never writes files itself.
#include <string>
#include <system_error>

#include "broker/channel/agent.h"
#include "foundation/diagnostics/diagnostics_report.h"
#include "foundation/platform/thread_start.h"

namespace host {

namespace {

constexpr std::int64_t kRequestedSpacingMs = 5000;
constexpr std::int64_t kRegularSpacingMs = 30000;

}  // namespace

void Agent::scheduleDiagnostics() {
    if (!bridge_ || diagnosticsRunning_.load()) return;
    const auto now = static_cast<std::int64_t>(platform_.tickMs());
    bool withReport = false;
    if (now >= 0 && diagnosticsAccepted_.load()) {
        const std::int64_t last = lastDiagnosticsTick_.load();
        const bool never = last < 0;
        const bool spaced = never || (now >= last && now - last >= kRequestedSpacingMs);
        const bool wanted = never || diagnosticsDue_.load() || (now >= last && now - last >= kRegularSpacingMs);
        if (spaced && wanted) {
            diagnosticsDue_ = false;
            lastDiagnosticsTick_ = now;
            withReport = true;
        }
    }
    if (!withReport && !(platform_.observationsPending && platform_.observationsPending())) return;

    joinDiagnosticsThread();
    diagnosticsRunning_ = true;
    try {
        diagnosticsThread_ = startThread(ThreadRole::diagnostics, [this, withReport] { runDiagnosticsTask(withReport); });
    } catch (const std::exception&) {
        // The next pass of the sender tries again.
        diagnosticsRunning_ = false;
    }
}

void Agent::runDiagnosticsTask(bool withReport) {
    if (platform_.drainObservations) {
        try {
            platform_.drainObservations();
        } catch (...) {
        }
    }
    if (withReport) {
        try {
            const std::string report = bridge_->diagnostics();
            // An oversized report waits for the next due time rather than going out cut.
            if (!report.empty() && report.size() <= kMaxDiagnosticsReportBytes) {
                sendText("{\"type\":\"host.diagnostics\",\"report\":" + report + "}");
            }
        } catch (...) {
        }
    }
    diagnosticsRunning_ = false;
}

void Agent::joinDiagnosticsThread() {
    if (diagnosticsThread_.joinable()) diagnosticsThread_.join();
}

}  // namespace host
