#include "host/worker/worker_launch.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "foundation/events/event_log.h"
#include "foundation/platform/windows_error.h"

namespace host {
namespace {

std::u16string decimal16(std::uint32_t value) {
    const std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
}

}  // namespace

void logWorkerCrashEvent(std::uint32_t exitCode, std::uint64_t runSeconds) {
    appendOperationalEvent("hostAction", {{"action", 275},
                                          {"stage", 3},
                                          {"cause", 1},
                                          {"win32", exitCode},
                                          {"runSeconds", std::min<std::uint64_t>(runSeconds, 4294967295u)},
                                          {"ok", 0}});
}

std::u16string workerPipeName(std::uint32_t servicePid, const std::u16string& randomHex) {
    return std::u16string(kWorkerPipePrefix) + decimal16(servicePid) + u"." + randomHex;
}

std::string workerPipeSecurity(const std::string& userSid) {
    return "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;" + userSid + ")";
}

std::u16string workerCommandLine(const std::u16string& executable, const std::u16string& pipeName,
                                 std::uint32_t servicePid) {
    return u"\"" + executable + u"\" --worker --pipe " + pipeName + u" --service-pid " + decimal16(servicePid);
}

UserWorker::UserWorker(std::uint32_t sessionId, const std::atomic<bool>& stopFlag, bool* exitedFlag,
                       std::atomic<bool>* launchedFlag, KernelValue* retainedHandle, WorkerExitReport* exitReport)
    : UserWorker(platformWorkerLaunchAccess(), sessionId, stopFlag, exitedFlag, launchedFlag, retainedHandle,
                 exitReport) {}

UserWorker::UserWorker(const WorkerLaunchAccess& access, std::uint32_t sessionId, const std::atomic<bool>& stopFlag,
                       bool* exitedFlag, std::atomic<bool>* launchedFlag, KernelValue* retainedHandle,
                       WorkerExitReport* exitReport)
    : access_(access), exitedFlag_(exitedFlag), retainedHandle_(retainedHandle) {
    if (exitReport != nullptr) {
        exitObserver_ = [exitReport](const WorkerExitReport& report) { *exitReport = report; };
    } else {
        exitObserver_ = [log = access_.logWorkerCrash](const WorkerExitReport& report) {
            if (report.exitCodeKnown && report.exitedBeforeJobClose && report.exitCode >= 0xC0000000u && log) {
                log(report.exitCode, std::min<std::uint64_t>(report.runTimeMs / 1000, 4294967295u));
            }
        };
    }
    if (exitedFlag_ != nullptr) *exitedFlag_ = false;
    if (launchedFlag != nullptr) *launchedFlag = false;
    if (retainedHandle_ != nullptr) *retainedHandle_ = 0;
    try {
        const OwnedServiceBinding binding = construct(sessionId, launchedFlag);
        connect(stopFlag);
        bind(binding, stopFlag);
        bound_ = true;
        access_.closeThread(thread_);
        thread_ = 0;
    } catch (...) {
        reap();
        release();
        throw;
    }
}

OwnedServiceBinding UserWorker::construct(std::uint32_t sessionId, std::atomic<bool>* launchedFlag) {
    const WorkerToken token = access_.workerToken(sessionId);
    const std::string sddl = workerPipeSecurity(access_.userSidText(token));
    const std::uint32_t servicePid = access_.currentProcessId();
    const std::u16string pipeName = workerPipeName(servicePid, access_.randomToken());
    pipe_ = access_.createPipe(pipeName, sddl);
    job_ = access_.createJob();
    const std::u16string executable = access_.executablePath();
    const auto slash = executable.find_last_of(u"\\/");
    const std::u16string directory = slash == std::u16string::npos ? std::u16string() : executable.substr(0, slash);
    const LaunchedWorker launched =
        access_.launchSuspended(token, executable, workerCommandLine(executable, pipeName, servicePid), directory);
    process_ = launched.process;
    thread_ = launched.thread;
    processId_ = launched.processId;
    if (launchedFlag != nullptr) *launchedFlag = true;

    std::uint32_t error = 0;
    if (!access_.assignToJob(job_, process_, error)) {
        access_.terminate(process_, 1);
        throw WindowsOperationError("Isolate owned worker", error);
    }
    const OwnedServiceBinding binding = makeOwnedServiceBinding(access_.bind, process_);
    if (!access_.resume(thread_, error)) throw WindowsOperationError("Resume owned worker", error);
    return binding;
}

void UserWorker::connect(const std::atomic<bool>& stopFlag) {
    bool connected = false;
    switch (access_.beginConnect(pipe_)) {
    case PipeConnectStart::connected:
        connected = true;
        break;
    case PipeConnectStart::failed:
        throw std::runtime_error("Worker connection timeout");
    case PipeConnectStart::pending:
        for (int step = 0; step < kWorkerConnectSteps && !stopFlag.load(); ++step) {
            if (access_.waitConnect(pipe_, kPipeWaitTickMs)) break;
        }
        connected = access_.finishConnect(pipe_);
        if (!connected) {
            access_.cancelConnect(pipe_);
            throw std::runtime_error("Worker connection timeout");
        }
        break;
    }

    std::uint32_t error = 0;
    const std::optional<std::uint32_t> client = access_.clientProcessId(pipe_, error);
    if (!client) throw WindowsOperationError("Worker peer PID", error);
    if (*client != processId_) throw std::runtime_error("Worker process mismatch");
}

void UserWorker::bind(const OwnedServiceBinding& binding, const std::atomic<bool>& stopFlag) {
    std::mutex handshakeMutex;
    const std::string text = serviceBindMessage(binding);
    if (!writePipeMessage(access_.io, pipe_, true, std::vector<std::uint8_t>(text.begin(), text.end()), stopFlag,
                          handshakeMutex, nullptr)) {
        throw std::runtime_error("Worker service binding unavailable");
    }
    bool isText = false;
    std::vector<std::uint8_t> payload;
    if (!readPipeMessage(access_.io, pipe_, isText, payload, stopFlag, kBindReadTimeoutMs, nullptr, nullptr) ||
        !isText || payload.size() > kBindMessageMaxBytes) {
        throw std::runtime_error("Worker service binding not acknowledged");
    }
    const Json reply = parseControlJson(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!isServiceBoundReply(reply, binding)) throw std::runtime_error("Worker service binding not acknowledged");
}

void UserWorker::reap() {
    if (PipeHandle pipe = std::move(pipe_)) access_.io.cancelAndClose(pipe);

    const std::int64_t grace = bound_ ? boundGraceMs_ : 0;
    bool endedInGrace = false;
    if (process_ != 0) endedInGrace = access_.waitProcess(process_, grace);
    if (job_ != 0 && access_.closeJob(job_)) job_ = 0;
    const bool exited = process_ != 0 && (endedInGrace || access_.waitProcess(process_, kWorkerAfterJobWaitMs));
    if (exitedFlag_ != nullptr) *exitedFlag_ = exited;

    if (!exitObserver_) return;
    // A launch that failed before its process existed has nothing to retain (on Linux a copy of
    // "process 0" would be a copy of descriptor 0, made on every retry).
    if (retainedHandle_ != nullptr && !exited && process_ != 0) {
        const std::optional<KernelValue> copy = access_.duplicateQuery(process_);
        *retainedHandle_ = copy.value_or(0);
    }
    if (exited) {
        WorkerExitReport report;
        const std::optional<std::uint32_t> code = access_.exitCode(process_);
        report.exitCodeKnown = code.has_value();
        report.exitCode = code.value_or(0);
        report.exitedBeforeJobClose = endedInGrace;
        report.runTimeMs = access_.runTimeMs(process_).value_or(0);
        try {
            exitObserver_(report);
        } catch (...) {
        }
    }
    exitObserver_ = nullptr;
}

std::function<void(std::uint32_t exitCode)> UserWorker::jobTerminator(std::uint32_t& error) const {
    error = 0;
    if (job_ == 0 || !access_.jobTerminator) {
        error = 6;  // ERROR_INVALID_HANDLE
        return {};
    }
    std::function<void(std::uint32_t)> terminator = access_.jobTerminator(job_, error);
    if (!terminator && error == 0) error = 6;
    return terminator;
}

void UserWorker::release() {
    if (thread_ != 0) access_.closeThread(thread_);
    thread_ = 0;
    if (job_ != 0) access_.closeJob(job_);
    job_ = 0;
    if (process_ != 0) access_.closeProcess(process_);
    process_ = 0;
    pipe_.reset();
}

UserWorker::~UserWorker() {
    reap();
    release();
}

}  // namespace host
