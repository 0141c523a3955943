// The worker as the service sees it. Constructing a UserWorker starts ZorvaneHost "--worker" as
// the user of a Windows session inside a job that kills it when the job handle closes, waits for
// it on a private pipe that only it may have connected, and completes the bind; reap() ends it
// in a fixed order and reports how it ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipe/pipe_frame.h"
#include "host/worker/worker_bind.h"

namespace host {

inline constexpr char16_t kWorkerPipePrefix[] = u"\\\\.\\pipe\\ZorvaneHost.Worker.";
// Grace for a bound worker to end by itself before its job is closed. It covers the worker's own
// shutdown, whose display restore alone may take 12 000 ms, so that no worker is killed in the
// middle of giving the user's display back.
inline constexpr std::int64_t kBoundWorkerGraceMs = 15000;
inline constexpr std::int64_t kWorkerAfterJobWaitMs = 5000;
inline constexpr int kWorkerConnectSteps = 80;  // of kPipeWaitTickMs: 8 s
inline constexpr std::uint32_t kWorkerPipeOutBuffer = 65536;
inline constexpr std::uint32_t kWorkerPipeInBuffer = 4259840;  // 4 MiB + 64 KiB

struct WorkerExitReport {
    bool exitCodeKnown = false;
    bool exitedBeforeJobClose = false;
    std::uint32_t exitCode = 0;
    std::uint64_t runTimeMs = 0;
};

// A kernel object of the platform as a plain value (a HANDLE; a descriptor or record on Linux).
using KernelValue = std::uintptr_t;

// The user token a worker runs with; what it holds is the binding's.
using WorkerToken = std::shared_ptr<void>;

struct LaunchedWorker {
    KernelValue process = 0;
    KernelValue thread = 0;  // the suspended primary thread (Linux: the start gate)
    std::uint32_t processId = 0;
};

enum class PipeConnectStart { connected, pending, failed };

struct WorkerLaunchAccess {
    // WTSQueryUserToken ("Interactive user token") turned into the worker's primary token by
    // interactiveWorkerToken; throws with the step texts.
    std::function<WorkerToken(std::uint32_t sessionId)> workerToken;
    // The token user's SID as text; throws "Worker user identity" or "Worker SID".
    std::function<std::string(const WorkerToken& token)> userSidText;
    std::function<std::u16string()> randomToken;  // randomHexToken
    std::function<std::uint32_t()> currentProcessId;
    std::function<std::u16string()> executablePath;  // hostExecutablePath

    // CreateNamedPipeW as first and only instance with the descriptor of `sddl`; throws
    // "Worker pipe ACL" or "Worker pipe".
    std::function<PipeHandle(const std::u16string& name, const std::string& sddl)> createPipe;
    std::function<PipeConnectStart(const PipeHandle& pipe)> beginConnect;
    // Waits up to ms for the pending connection's event.
    std::function<bool(const PipeHandle& pipe, std::int64_t ms)> waitConnect;
    // GetOverlappedResult without waiting: true when the client is connected.
    std::function<bool(const PipeHandle& pipe)> finishConnect;
    std::function<void(const PipeHandle& pipe)> cancelConnect;
    std::function<std::optional<std::uint32_t>(const PipeHandle& pipe, std::uint32_t& error)> clientProcessId;

    // Kill-on-close job; throws "Owned worker job" or "Owned worker job limits".
    std::function<KernelValue()> createJob;
    // Environment block and CreateProcessAsUserW, suspended and windowless; throws "Worker
    // environment" or "Launch interactive worker".
    std::function<LaunchedWorker(const WorkerToken& token, const std::u16string& application,
                                 const std::u16string& commandLine, const std::u16string& directory)>
        launchSuspended;
    std::function<bool(KernelValue job, KernelValue process, std::uint32_t& error)> assignToJob;
    std::function<void(KernelValue process, std::uint32_t exitCode)> terminate;
    std::function<bool(KernelValue thread, std::uint32_t& error)> resume;
    // True when the process has ended within ms.
    std::function<bool(KernelValue process, std::int64_t ms)> waitProcess;
    // True when the handle was closed (the job's processes are killed).
    std::function<bool(KernelValue job)> closeJob;
    // Ends every process of the job with an exit code, from any thread, through its own handle
    // of the job (a duplicate with terminate access) that lives as long as the returned callable;
    // empty, with the Windows error, when that handle cannot be made. The callable's handle keeps
    // a kill-on-close job open: drop it before the worker is torn down.
    std::function<std::function<void(std::uint32_t exitCode)>(KernelValue job, std::uint32_t& error)> jobTerminator;
    std::function<void(KernelValue handle)> closeThread;
    std::function<void(KernelValue handle)> closeProcess;
    // A query handle on the process (SYNCHRONIZE and PROCESS_QUERY_LIMITED_INFORMATION).
    std::function<std::optional<KernelValue>(KernelValue process)> duplicateQuery;
    // The exit code when the process has ended and the code can be read.
    std::function<std::optional<std::uint32_t>(KernelValue process)> exitCode;
    // WaitForSingleObject(process, 0) as it answers: 0 ended, 258 still running, 0xFFFFFFFF
    // failed (GetLastError in `error`), or another result as given.
    std::function<std::uint32_t(KernelValue process, std::uint32_t& error)> pollProcess;
    // GetExitCodeProcess: false with GetLastError in `error`.
    std::function<bool(KernelValue process, std::uint32_t& code, std::uint32_t& error)> queryExitCode;
    // Exit time minus creation time; nothing when unknown.
    std::function<std::optional<std::uint64_t>(KernelValue process)> runTimeMs;
    // The operational "hostAction" record of a worker that crashed during its session.
    std::function<void(std::uint32_t exitCode, std::uint64_t runSeconds)> logWorkerCrash;

    ServiceBindAccess bind;
    PipeIoAccess io;
};

WorkerLaunchAccess platformWorkerLaunchAccess();

// Whether the process's image is the file at `path` (QueryFullProcessImageNameW in Win32 form,
// compared without regard to case); false when the image cannot be read.
bool processImageMatches(KernelValue process, const std::u16string& path);

// The "hostAction" record of a worker that crashed by itself (action 275, stage 3, cause 1).
void logWorkerCrashEvent(std::uint32_t exitCode, std::uint64_t runSeconds);

// "\\.\pipe\ZorvaneHost.Worker." + service pid + "." + 32 lower-case hex digits.
std::u16string workerPipeName(std::uint32_t servicePid, const std::u16string& randomHex);
// "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;<user SID>)".
std::string workerPipeSecurity(const std::string& userSid);
// "\"<exe>\" --worker --pipe <name> --service-pid <pid>".
std::u16string workerCommandLine(const std::u16string& executable, const std::u16string& pipeName,
                                 std::uint32_t servicePid);

class UserWorker {
public:
    // Every pointer is optional and owned by the caller: exitedFlag receives at teardown whether
    // the worker is gone; launchedFlag becomes true once the process exists; retainedHandle
    // receives a query handle of a worker that would not end; exitReport receives the report
    // instead of the crash logging. Throws with the step texts after tearing down whatever was
    // made; no worker process outlives a failed construction.
    UserWorker(std::uint32_t sessionId, const std::atomic<bool>& stopFlag, bool* exitedFlag = nullptr,
               std::atomic<bool>* launchedFlag = nullptr, KernelValue* retainedHandle = nullptr,
               WorkerExitReport* exitReport = nullptr);
    UserWorker(const WorkerLaunchAccess& access, std::uint32_t sessionId, const std::atomic<bool>& stopFlag,
               bool* exitedFlag = nullptr, std::atomic<bool>* launchedFlag = nullptr,
               KernelValue* retainedHandle = nullptr, WorkerExitReport* exitReport = nullptr);
    ~UserWorker();
    UserWorker(const UserWorker&) = delete;
    UserWorker& operator=(const UserWorker&) = delete;

    const PipeHandle& pipe() const { return pipe_; }
    KernelValue process() const { return process_; }
    KernelValue job() const { return job_; }
    std::uint32_t processId() const { return processId_; }

    // Breaks the pipe, gives a bound worker its grace, closes the job, waits 5 s more and
    // reports once. Safe to call again: later calls only wait and report nothing.
    void reap();
    // The launch access's terminator of this worker's job; empty, with the Windows error, when
    // there is no job or its handle cannot be made.
    std::function<void(std::uint32_t exitCode)> jobTerminator(std::uint32_t& error) const;
    // The grace reap() gives a bound worker; kBoundWorkerGraceMs unless set.
    void setBoundGrace(std::int64_t ms) { boundGraceMs_ = ms; }

private:
    OwnedServiceBinding construct(std::uint32_t sessionId, std::atomic<bool>* launchedFlag);
    void connect(const std::atomic<bool>& stopFlag);
    void bind(const OwnedServiceBinding& binding, const std::atomic<bool>& stopFlag);
    void release();

    WorkerLaunchAccess access_;
    PipeHandle pipe_;
    KernelValue process_ = 0;
    KernelValue thread_ = 0;
    KernelValue job_ = 0;
    std::uint32_t processId_ = 0;
    bool* exitedFlag_ = nullptr;
    KernelValue* retainedHandle_ = nullptr;
    std::function<void(const WorkerExitReport&)> exitObserver_;
    bool bound_ = false;
    std::int64_t boundGraceMs_ = kBoundWorkerGraceMs;
};

}  // namespace host
