#include "host/bridge/session/session_worker.h"

#include <utility>

#include "foundation/diagnostics/startup_timeline.h"
#include "foundation/time/clocks.h"
#include "foundation/events/event_log.h"
#include "foundation/platform/process_facts.h"
#include "host/bridge/session/session_wake.h"
#include "host/bridge/reports/thumbnail_service.h"
#include "servicecontrol/service_control.h"

namespace host {
namespace {

class UserSessionWorker : public SessionWorker {
public:
    UserSessionWorker(const WorkerLaunchAccess& access, std::uint32_t sessionId, const std::atomic<bool>& stopFlag,
                      SessionWorkerSlots& slots)
        : access_(access),
          slots_(slots),
          worker_(access, sessionId, stopFlag, &slots.exited, &slots.launched, &slots.retained, &report_) {
        if (slots.boundGraceMs) worker_.setBoundGrace(*slots.boundGraceMs);
    }

    PipeHandle pipe() const override { return worker_.pipe(); }
    ProcessValue process() const override { return static_cast<ProcessValue>(worker_.process()); }
    std::uint32_t waitProcess(std::uint32_t& error) override {
        return access_.pollProcess(worker_.process(), error);
    }
    bool exitCode(std::uint32_t& code, std::uint32_t& error) override {
        return access_.queryExitCode(worker_.process(), code, error);
    }
    std::function<void(std::uint32_t exitCode)> jobTerminator(std::uint32_t& error) override {
        return worker_.jobTerminator(error);
    }
    void reap() override {
        worker_.reap();
        slots_.exitCodeKnown = report_.exitCodeKnown;
        slots_.exitedBeforeJobClose = report_.exitedBeforeJobClose;
        slots_.exitCode = report_.exitCode;
        slots_.runTimeMs = report_.runTimeMs;
    }

private:
    const WorkerLaunchAccess& access_;
    SessionWorkerSlots& slots_;
    WorkerExitReport report_;
    UserWorker worker_;
};

}  // namespace

SessionWorkerLauncher userWorkerLauncher(WorkerLaunchAccess access) {
    auto shared = std::make_shared<const WorkerLaunchAccess>(std::move(access));
    return [shared](std::uint32_t sessionId, const std::atomic<bool>& stopFlag,
                    SessionWorkerSlots& slots) -> std::unique_ptr<SessionWorker> {
        // The launcher outlives every worker it made: the bridge holds it until it is destroyed.
        return std::make_unique<UserSessionWorker>(*shared, sessionId, stopFlag, slots);
    };
}

BridgePlatform platformBridgePlatform() {
    BridgePlatform p;
    auto facts = std::make_shared<ProcessFactsAccess>(platformProcessFactsAccess());
    p.activeUserSessionId = [facts] { return activeUserSessionId(*facts); };
    p.isSessionUnlocked = [](std::uint32_t id) { return isSessionUnlocked(id); };
    p.isActiveConsoleUserSession = [facts](std::uint32_t id) {
        return id != 0 && id != kNoSessionId && facts->activeConsoleSessionId() == id &&
               activeUserSessionId(*facts) == id;
    };
    p.steadyNs = &steadyNanoseconds;
    p.markLogonMilestone = [] { startupTimeline().mark(StartupTimeline::logonMs, machineTickMilliseconds()); };
    p.runThumbnailHelper = [](std::uint32_t sessionId, std::uint32_t timeoutMs) {
        return runThumbnailHelper(sessionId, timeoutMs);
    };
    p.launchIdentity = platformLaunchIdentityAccess();
    p.pipeIo = platformPipeIoAccess();
    auto launch = std::make_shared<WorkerLaunchAccess>(platformWorkerLaunchAccess());
    p.launchWorker = userWorkerLauncher(*launch);
    p.processEnded = [launch](ProcessValue process) { return launch->waitProcess(process, 0); };
    p.closeProcess = [launch](ProcessValue process) { launch->closeProcess(process); };
    const std::shared_ptr<SessionWakeEvent> wake = createSessionWakeEvent();
    p.sessionWakeHandle = [wake] { return wake->handle(); };
    p.signalSessionWake = [wake] { wake->signal(); };
    p.takeSessionWake = [wake] { wake->take(); };
    p.hostAction = [](const std::vector<HostActionValue>& values) {
        std::vector<OperationalEventValue> kept;
        kept.reserve(values.size());
        for (const HostActionValue& v : values)
            if (v.value >= 0) kept.push_back({v.key, static_cast<std::uint64_t>(v.value)});
        appendOperationalEvent("hostAction", kept.data(), kept.data() + kept.size(), false);
    };
    return p;
}

}  // namespace host
