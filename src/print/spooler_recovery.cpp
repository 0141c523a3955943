#include "print/spooler_recovery.h"

#include <mutex>

#include "foundation/platform/process_facts.h"
#include "servicecontrol/service_events.h"
#include "print/print_action.h"
#include "print/print_default.h"
#include "print/print_job_capture.h"
#include "print/print_redirection.h"

namespace host {

std::atomic<bool> printReadinessRefresh{false};

void runSpoolerRecovery(const SpoolerRecoveryAccess& access) {
    try {
        bool running = false;
        for (int attempt = 0; attempt < 45 && !running; ++attempt) {
            running = access.spoolerProcessId() != 0;
            if (!running && access.waitStop(2000)) return;
        }
        if (access.spoolerProcessId() == 0) return;
        SessionPrinter printer(access.spooler);
        const std::uint32_t jobs = access.removeStaleJobs ? access.removeStaleJobs(access.spoolDirectory) : 0;
        std::lock_guard<std::recursive_mutex> lock(printSpoolerLock());
        const std::uint32_t printers = printer.removeStale();
        const std::uint32_t session = access.activeConsoleSessionId ? access.activeConsoleSessionId() : 0xFFFFFFFFu;
        // A session that set its printer up meanwhile has run its own "recover" before its claim;
        // another one here would take the fresh claim back.
        if (session != 0 && session != 0xFFFFFFFFu && access.defaultPrinterHelper && !sessionPrintersLiveLocked())
            logDefaultPrinterResult(access.defaultPrinterHelper(session, "recover"));
        if (jobs + printers > 0) logPrintAction(9, true, 0, jobs + printers);
    } catch (...) {
    }
}

void spoolerRecoveryThread(ServiceEventPtr stopEvent) {
    SpoolerRecoveryAccess access;
    const ServiceEventAccess events = platformServiceEventAccess();
    access.waitStop = [&](std::uint32_t timeoutMs) { return !stopEvent || events.wait(*stopEvent, timeoutMs); };
    access.spoolerProcessId = [] { return spoolerProcessId(); };
    access.spooler = nativePrintSpoolerAccess();
    access.removeStaleJobs = [](const std::filesystem::path& directory) { return removeStalePrintJobs(directory, true); };
    try {
        access.spoolDirectory = printSpoolDirectory();
    } catch (...) {
        return;
    }
    access.activeConsoleSessionId = [] { return platformProcessFactsAccess().activeConsoleSessionId(); };
    access.defaultPrinterHelper = [](std::uint32_t session, const char* operation) {
        return runDefaultPrinterHelper(session, operation);
    };
    runSpoolerRecovery(access);
}

}  // namespace host
