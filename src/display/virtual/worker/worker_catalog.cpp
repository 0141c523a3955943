#include "display/virtual/worker/worker_catalog.h"

#include <memory>

#include "display/virtual/exchange/display_operation.h"
#include "display/virtual/maintenance/catalog_outcome.h"
#include "display/virtual/worker/worker_console_check.h"
#include "foundation/platform/process_facts.h"

namespace host {

DisplayHelperOutput deferredCatalogOutput(const std::string& reason) {
    DisplayHelperOutput out;
    out.exitCode = 0;
    out.timedOut = false;
    out.output = parseControlJson(
        "{\"deferred\":true,\"readOnly\":true,\"modeCatalogReady\":false,\"catalogChanged\":false,"
        "\"deviceRestartAttempted\":false,\"reason\":" + jsonQuote(reason) + "}");
    return out;
}

namespace {

// The helper run when this session may run it, else the deferral that says why not.
DisplayHelperOutput catalogRun(const WorkerCatalogAccess& access, bool statusOnly) {
    if (!access.consoleReady()) return deferredCatalogOutput("interactive_console_required");
    if (!access.privileged()) return deferredCatalogOutput("administrator_required");
    return access.runHelper(statusOnly);
}

bool sendReply(const char* type, const DisplayOperationCorrelation& correlation, const DisplayHelperOutput& run,
               const WorkerCatalogAccess& access, const WorkerCatalogPipe& pipe) {
    const std::string text = std::string("{\"type\":") + jsonQuote(type) + "," + displayOperationCorrelationJson(correlation) +
                             ",\"interactive\":" + (access.consoleReady() ? "true" : "false") +
                             ",\"privileged\":" + (access.privileged() ? "true" : "false") +
                             ",\"exitCode\":" + std::to_string(run.exitCode) +
                             ",\"timedOut\":" + (run.timedOut ? "true" : "false") +
                             ",\"helper\":" + serializeJson(&run.output) + "}";
    return pipe.send(text);
}

}  // namespace

void handleCatalogPrepare(const Json& prepare, const WorkerCatalogAccess& access, const WorkerCatalogPipe& pipe) {
    const DisplayOperationCorrelation correlation = readDisplayOperationCorrelation(prepare);
    const DisplayHelperOutput status = catalogRun(access, true);
    if (!sendReply("worker.catalog.prepared", correlation, status, access, pipe) || pipe.stopped() ||
        !catalogUpdateNeeded(status))
        return;
    const std::optional<std::string> frame = pipe.receive(kCatalogDecisionWaitMs);
    if (!frame || frame->size() > kCatalogDecisionLimit) return;
    const Json decision = parseControlJson(*frame);
    // A cancel, or anything not of this operation, ends the exchange unanswered.
    if (!correlation.matches(decision) || jsonString(&jsonMember(&decision, "type")) != "worker.catalog.apply") return;
    sendReply("worker.catalog.result", correlation, catalogRun(access, false), access, pipe);
}

WorkerCatalogAccess nativeWorkerCatalogAccess(std::function<bool()> inputDesktopCurrent) {
    auto facts = std::make_shared<const WorkerConsoleAccess>(platformWorkerConsoleAccess(std::move(inputDesktopCurrent)));
    WorkerCatalogAccess a;
    a.runHelper = [](bool statusOnly) {
        return statusOnly ? runDisplayHelper(u"mode-catalog-status", 10000) : runDisplayHelper(u"mode-catalog", 85000);
    };
    a.consoleReady = [facts] { return workerConsoleCheck(*facts, false); };
    a.privileged = [] { return isProcessAdministrator(); };
    return a;
}

}  // namespace host
