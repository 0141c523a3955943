// The service's owner of the autologon start-up recovery: right after the service reports
// running it queues one task that starts the installed ZorvaneHostTool with
// "--windows-autologon-startup-recovery", proves the started process is that tool, and the
// service main loop polls the outcome without waiting. Nothing here throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/platform/service_event.h"

namespace host::autologon {

inline constexpr std::uint64_t kStartupRecoveryDeadlineMs = 30000;

// The platform calls of the launch; a handle is an owned process or file (closed when the last
// holder lets go).
struct StartupRecoveryAccess {
    using Handle = std::shared_ptr<void>;
    std::function<std::uint64_t()> tickMs;  // GetTickCount64
    // The installed tool (installedHostToolPath); throws when there is none to trust.
    std::function<std::filesystem::path()> toolPath;
    // Opens the tool for reading with read sharing only, without following a reparse point;
    // null when that fails or it is a directory or a reparse point.
    std::function<Handle(const std::filesystem::path&)> openToolFile;
    // CreateProcessW(tool, commandLine, no inherited handles, CREATE_NO_WINDOW |
    // BELOW_NORMAL_PRIORITY_CLASS, the tool's folder as current directory); null on failure.
    std::function<Handle(const std::filesystem::path& tool, const std::u16string& commandLine)> createProcess;
    std::function<std::uint32_t(const Handle&)> processId;      // GetProcessId
    std::function<std::uint64_t(const Handle&)> creationTime;   // processCreationTime
    // QueryFullProcessImageNameW (Win32 form, 32 768 units); no value on failure.
    std::function<std::optional<std::u16string>(const Handle&)> imagePath;
    // A 0 ms wait and GetExitCodeProcess: the exit code once the process has ended.
    std::function<std::optional<std::uint32_t>(const Handle&)> exitCode;
    // QueueUserWorkItem(WT_EXECUTEONLYONCE); false when queueing failed.
    std::function<bool(std::function<void()>)> queueWork;
    // A SYNCHRONIZE-only duplicate of the stop event; null on failure.
    std::function<ServiceEventPtr(ServiceEvent&)> duplicateEvent;
    // 0 valid and not signalled, 1 signalled, 2 no event or the wait failed.
    std::function<int(const ServiceEventPtr&)> signalState;
};

StartupRecoveryAccess windowsStartupRecoveryAccess();
StartupRecoveryAccess linuxStartupRecoveryAccess();
// The build's binding; toolPath stays empty for the caller to set.
StartupRecoveryAccess platformStartupRecoveryAccess();

struct StartupRecoveryRun {
    StartupRecoveryAccess::Handle process;
    StartupRecoveryAccess::Handle toolFile;
    std::uint32_t processId = 0;
    std::uint64_t creationTime = 0;
    bool identityVerified = false;
    std::filesystem::path toolPath;
    bool launched = false;
    bool pending = false;
    bool timedOut = false;
    std::uint64_t deadline = 0;
    std::string outcome;  // "", "launch_failed", "completed", "repair_required", "identity_unverified", "outcome_unknown"
    std::uint32_t exitCode = 0;

    void poll(const StartupRecoveryAccess& access);
};

// True when the process is the one started from the path: same id and creation time, and an
// image path equal to it after lexical normalisation, case ignored.
bool processIdentityMatches(const StartupRecoveryAccess& access, const StartupRecoveryAccess::Handle& process,
                            std::uint32_t processId, std::uint64_t creationTime, const std::filesystem::path& path);

class WindowsAutologonStartupOwner {
public:
    struct State {
        std::atomic<bool> cancelled{false};
        std::atomic<bool> finished{false};
        std::uint64_t queuedAt = 0;
        ServiceEventPtr stopEvent;
        StartupRecoveryRun run;
    };

    // toolPath: where the installed tool is (installedHostToolPath).
    explicit WindowsAutologonStartupOwner(std::function<std::filesystem::path()> toolPath);
    explicit WindowsAutologonStartupOwner(StartupRecoveryAccess access);

    // Once per owner and only while not stopping: queues the recovery with its own duplicate of
    // the service's stop event.
    void start(ServiceEvent& stopEvent);
    // Once the task has finished and while not stopping: records the outcome without waiting.
    void poll();
    // The service's stop: afterwards the owner starts nothing and is not polled.
    void setStopFlags();

    bool started() const { return started_; }
    bool stopping() const { return stopping_; }
    // For tests and diagnostics: the state once the task has finished, else null.
    std::shared_ptr<State> finishedState() const;

private:
    StartupRecoveryAccess access_;
    std::shared_ptr<State> state_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stopping_{false};
};

// The queued task and the launch.
void runStartupRecoveryTask(const StartupRecoveryAccess& access, const std::shared_ptr<WindowsAutologonStartupOwner::State>& state);
void launchStartupRecovery(const StartupRecoveryAccess& access, StartupRecoveryRun& run,
                           WindowsAutologonStartupOwner::State& state);

}  // namespace host::autologon
